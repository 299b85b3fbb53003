// Router: the request multiplexer in front of every handler of the HTTPS
// listener. Patterns are exact paths ("/productos") or subtrees ending in "/"
// ("/" catches everything); an exact match wins over a subtree, and a longer
// subtree over a shorter one, whatever the order of registration. Patterns
// name no method and no host.
//
// Before choosing, the escaped request path is cleaned lexically; a path that
// is not already clean gets a 307 redirect to its clean form and no handler
// runs. Paths are compared segment by segment after percent-decoding each
// segment, so "/producto%73" reaches "/productos".
//
// Built once with handle() before serving starts, then read-only: serve() and
// may_block() may be called from any number of threads at once, handle() not
// concurrently with them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace lista::routing {

class Router final : public http::Handler {
 public:
  // Registers `handler` for `pattern` (which starts with "/"). A pattern
  // registered again replaces the earlier handler.
  void handle(std::string pattern, std::shared_ptr<http::Handler> handler);

  void serve(http::Reply& reply, const http::Request& request) override;
  // The chosen handler's answer; false for a redirect or when nothing matches.
  bool may_block(const http::Request& request) const override;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // decoded, without the trailing "" of a subtree
    bool subtree = false;
    std::shared_ptr<http::Handler> handler;
  };

  // The handler for a clean path, or nullptr when no pattern matches.
  http::Handler* match(const std::string& clean) const;

  std::vector<Route> routes_;
};

}  // namespace lista::routing
