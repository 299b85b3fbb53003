// Helpers shared by the routing tests: building requests and reading back
// a reply's body, file bodies included.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace lista::routing::testing {

inline http::Request make_request(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.set_target(std::move(target));
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// The bytes the session would send: the in-memory body, or the file body's
// literals and file ranges read back with pread.
inline std::string body_of(const http::Reply& reply) {
  if (!reply.file_body()) return reply.body();
  const http::FileBody& fb = *reply.file_body();
  std::string out;
  for (const auto& part : fb.parts) {
    out += part.literal;
    std::string chunk(static_cast<std::size_t>(part.length), '\0');
    ssize_t n = ::pread(fb.file->get(), chunk.data(), chunk.size(), part.offset);
    if (n < 0) n = 0;
    chunk.resize(static_cast<std::size_t>(n));
    out += chunk;
  }
  return out;
}

inline std::string header_or_empty(const http::Reply& reply, std::string_view name) {
  const std::string* v = reply.headers().find(name);
  return v ? *v : std::string();
}

}  // namespace lista::routing::testing
