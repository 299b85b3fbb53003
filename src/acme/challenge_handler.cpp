/*
 * Serves port 80. A request whose decoded path starts with the challenge prefix gets its key
 * authorization from the Http01Source after an allow-list check. Other GET or HEAD requests are
 * redirected to the same path and query over HTTPS. may_block() marks only challenge requests,
 * since only they may read the cache.
 */
#include "acme/challenge_handler.hpp"

#include "acme/encoding.hpp"
#include "http/escaping.hpp"
#include "http/reply.hpp"

namespace lista::acme {
namespace {

constexpr std::string_view kUseHttps = "Use HTTPS";

// The request path after percent-decoding (as sent when it cannot be decoded).
std::string decoded_path(const http::Request& request) {
  auto decoded = http::percent_decode(request.path);
  return decoded ? std::move(*decoded) : request.path;
}

// Matching the decoded path means a percent-encoded prefix also counts as a challenge.
bool is_challenge(const http::Request& request) {
  return decoded_path(request).starts_with(kChallengePrefix);
}

// Host value with any port replaced by 443. A value without a port (or one
// that is not host:port, such as a bare IPv6 address) stays as it is.
std::string https_host(std::string_view host) {
  // "[::1]:8080" becomes "[::1]:443" and "example.com:80" becomes "example.com:443"; "::1" has two
  // colons and stays as it is.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      return std::string(host.substr(0, close + 1)) + ":443";
    }
    return std::string(host);
  }
  auto colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    return std::string(host);
  }
  return std::string(host.substr(0, colon)) + ":443";
}

// Bytes above 0x7F become lowercase %xx so the Location value stays ASCII; for example, byte 0xC3
// becomes "%c3".
std::string escape_high_bytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string https_target(const http::Request& request) {
  std::string_view target = request.target;
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // An absolute-form target carries its own scheme and authority: keep the path.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  std::string_view path = target;
  std::string_view query;
  bool has_query = false;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
    has_query = true;
  }
  // The authority always comes from the Host value, never from an absolute target.
  std::string url = "https://" + https_host(request.host);
  url += path.empty() ? std::string_view("/") : path;
  if (has_query) {
    url += '?';
    url += query;
  }
  return url;
}

bool ChallengeHandler::may_block(const http::Request& request) const { return is_challenge(request); }

void ChallengeHandler::serve(http::Reply& reply, const http::Request& request) {
  if (is_challenge(request)) {
    // The Host value is checked as sent. A refused host gets 403 and a token without an answer
    // gets 404.
    if (auto allowed = source_->check_host(request.host); !allowed) {
      http::error_reply(reply, 403, allowed.error());
      return;
    }
    std::string token = decoded_path(request).substr(kChallengePrefix.size());
    auto answer = source_->http01_response(token);
    if (!answer) {
      http::error_reply(reply, 404, answer.error());
      return;
    }
    reply.set_status(200);
    reply.write(*answer);
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    http::error_reply(reply, 400, kUseHttps);
    return;
  }
  std::string target = https_target(request);
  reply.headers().set("Location", escape_high_bytes(target));
  reply.headers().set("Content-Type", "text/html; charset=utf-8");
  reply.set_status(302);
  // HEAD gets the same status and headers without the link body.
  if (request.method == "GET") {
    reply.write("<a href=\"" + http::html_escape(target) + "\">" + std::string(http::status_text(302)) +
                "</a>.\n\n");
  }
}

}  // namespace lista::acme
