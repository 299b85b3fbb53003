// The port-80 handler: answers http-01 challenge requests under
// "/.well-known/acme-challenge/" and sends every other GET or HEAD to HTTPS
// with a 302; other methods get 400 "Use HTTPS". Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/handler.hpp"

namespace lista::acme {

inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// What the handler needs from the certificate manager.
class Http01Source {
 public:
  virtual ~Http01Source() = default;
  // The allow-list check of a Host value, taken as it is.
  virtual Result<Ok, std::string> check_host(std::string_view host) const = 0;
  // The key authorization for `token`: pending responses first, then the
  // cache. May read a file.
  virtual Result<std::string, std::string> http01_response(const std::string& token) const = 0;
};

class ChallengeHandler final : public http::Handler {
 public:
  // `source` must outlive the handler.
  explicit ChallengeHandler(const Http01Source* source) : source_(source) {}

  void serve(http::Reply& reply, const http::Request& request) override;
  // Only challenge requests may read the cache; redirects are immediate.
  bool may_block(const http::Request& request) const override;

 private:
  const Http01Source* source_;
};

// The HTTPS URL a port-80 request is redirected to, before escaping.
std::string https_target(const http::Request& request);

}  // namespace lista::acme
