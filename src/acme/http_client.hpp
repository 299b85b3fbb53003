// HttpClient: outgoing HTTPS for the ACME client, over libcurl. One instance
// per thread (it owns one connection cache). Honours the usual proxy
// variables through libcurl, and trusts OpenSSL's default verify paths in
// addition to the system bundle. Only https URLs are followed; redirects are
// not.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/stop_signal.hpp"
#include "common/result.hpp"

namespace lista::acme {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;

  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// The delay a Retry-After value asks for: delta-seconds or an HTTP date
// (relative to `now`); nullopt when absent or unreadable.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

class HttpClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // `stop` (may be null) aborts transfers in progress when signalled.
  HttpClient(const StopSignal* stop, std::string user_agent);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse, std::string> get(const std::string& url, Deadline deadline,
                                        std::string_view accept = {});
  Result<HttpResponse, std::string> head(const std::string& url, Deadline deadline);
  // POST with Content-Type application/jose+json.
  Result<HttpResponse, std::string> post_jose(const std::string& url, std::string_view body,
                                              Deadline deadline, std::string_view accept = {});

 private:
  enum class Method { kGet, kHead, kPost };
  Result<HttpResponse, std::string> perform(Method method, const std::string& url, std::string_view body,
                                            Deadline deadline, std::string_view accept);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lista::acme
