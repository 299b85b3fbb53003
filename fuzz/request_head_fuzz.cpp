// Request heads as the HTTP/1.1 session parses them: the parser with the
// session's limits, then the target split and the router's path cleaning.
// Properties: no crash, no leak; a cleaned path always starts with "/" and
// never holds "//", "/./" or "/../".
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.hpp"
#include "routing/clean_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (!parser.is_header_done()) return 0;
  lista::http::Request req;
  req.method = std::string(parser.get().method_string());
  req.set_target(std::string(parser.get().target()));
  for (const auto& f : parser.get()) req.headers.add(f.name_string(), f.value());
  std::string clean = lista::routing::clean_path(req.path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos) {
    std::abort();
  }
  return 0;
}
