/*
 * Performs HTTPS GET, HEAD and JOSE POST requests through one reused libcurl easy handle and
 * returns status, headers and body. Each request resets the handle and installs callbacks that
 * write into a per-call Transfer record. It caps the body at 1 MiB and the time at the caller's
 * deadline or 30 seconds, whichever is sooner. The progress callback polls the stop signal so a
 * transfer can be aborted. Retry-After values are turned into a delay by a separate function.
 */
#include "acme/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>

#include "http/headers.hpp"

namespace lista::acme {
namespace {

// Bodies are limited to 1 MiB; a larger reply fails rather than being truncated.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr auto kMaxTransfer = std::chrono::seconds(30);

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Per-request state that the libcurl callbacks reach through their user pointer. It lives on
// perform's stack while curl_easy_perform runs.
struct Transfer {
  HttpResponse response;
  const StopSignal* stop = nullptr;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // Returning a count other than len makes libcurl abort with a write error. too_large lets
  // perform report the size instead of that generic error.
  if (t->response.body.size() + len > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

// Called once for each raw header line, including the status line and the blank line that ends the
// block. Lines without a colon are skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 or a proxy CONNECT)
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Names keep their received case, and HttpResponse::header matches them case-insensitively.
  // Repeated names stay as separate entries in arrival order.
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
  return t->stop != nullptr && t->stop->stop_requested() ? 1 : 0;
}

// Adds OpenSSL's default verify locations (which follow SSL_CERT_FILE and
// SSL_CERT_DIR) to the trust libcurl set up.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// curl_global_init is not thread-safe, so call_once runs it exactly once, before the first handle
// is created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return &v;
  }
  return nullptr;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  // A value of only digits is delta-seconds, so "120" gives 120 s. More than 9 digits saturate to
  // 999999999 so that stol cannot overflow.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  // Anything else is read as an HTTP date. A date already past yields zero rather than a negative
  // delay.
  time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when < 0) return std::nullopt;
  auto delta = std::chrono::system_clock::from_time_t(when) - now;
  if (delta < std::chrono::seconds(0)) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(delta);
}

struct HttpClient::Impl {
  std::unique_ptr<CURL, CurlDeleter> curl;
  const StopSignal* stop;
  std::string user_agent;
};

HttpClient::HttpClient(const StopSignal* stop, std::string user_agent) {
  global_init();
  impl_ = std::make_unique<Impl>(
      Impl{std::unique_ptr<CURL, CurlDeleter>(curl_easy_init()), stop, std::move(user_agent)});
}

HttpClient::~HttpClient() = default;

Result<HttpResponse, std::string> HttpClient::get(const std::string& url, Deadline deadline,
                                                  std::string_view accept) {
  return perform(Method::kGet, url, {}, deadline, accept);
}

Result<HttpResponse, std::string> HttpClient::head(const std::string& url, Deadline deadline) {
  return perform(Method::kHead, url, {}, deadline, {});
}

Result<HttpResponse, std::string> HttpClient::post_jose(const std::string& url, std::string_view body,
                                                        Deadline deadline, std::string_view accept) {
  return perform(Method::kPost, url, body, deadline, accept);
}

Result<HttpResponse, std::string> HttpClient::perform(Method method, const std::string& url,
                                                      std::string_view body, Deadline deadline,
                                                      std::string_view accept) {
  CURL* c = impl_->curl.get();
  if (c == nullptr) return fail(std::string("http: cannot start a transfer"));
  // Time left is measured on the steady clock, rounded down to milliseconds and capped at 30 s.
  // For example, a deadline 45 s away gives 30000 ms, and the connect phase is further limited to
  // 10 s.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return fail(std::string("http: time limit reached"));
  left = std::min<std::chrono::milliseconds>(left, kMaxTransfer);

  Transfer t;
  t.stop = impl_->stop;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& h) {
    // Takes ownership of the head that curl_slist_append returns, which can differ from the
    // pointer passed in.
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  if (!accept.empty()) add_header("Accept: " + std::string(accept));

  // The handle is reused across calls, so every option from the previous request is cleared first.
  // The reset keeps libcurl's cached connections.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only https is allowed, and redirects are not followed, so a redirect reply is returned to the
  // caller as it is.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, impl_->user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long>(left.count(), 10000)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  switch (method) {
    case Method::kGet:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case Method::kHead:
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      break;
    case Method::kPost:
      add_header("Content-Type: application/jose+json");
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // POSTFIELDS does not copy the data, so body must stay valid until curl_easy_perform
      // returns, which happens within this call.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      break;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // Detaches the header list, which is freed when headers goes out of scope, so the handle keeps
  // no pointer to freed memory.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // Checked before rc because the size abort also shows up as a write error.
  if (t.too_large) return fail("http: reply from " + url + " is too large");
  if (rc != CURLE_OK) return fail("http: " + url + ": " + curl_easy_strerror(rc));
  // The status is read only after a successful transfer. For HEAD the body stays empty.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace lista::acme
