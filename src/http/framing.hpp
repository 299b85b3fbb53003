// The reply defaults, applied in one place after a handler returns and before
// a session sends the reply: Date on every reply, Content-Type by sniffing
// when the handler set none, Content-Length when the whole body is in hand
// and fits the session's reply buffer (or the handler set one), otherwise
// chunked over HTTP/1.1, and no body for HEAD or bodiless statuses.
#pragma once

#include <cstddef>
#include <string>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace lista::http {

// The reply buffer: a body longer than this goes out as it is written
// (chunked over HTTP/1.1) unless the handler set Content-Length.
inline constexpr std::size_t kHttp1ReplyBuffer = 2048;
inline constexpr std::size_t kHttp2ReplyBuffer = 4096;

struct Framing {
  bool send_body = true;  // false for HEAD, 1xx, 204 and 304
  bool chunked = false;   // HTTP/1.1 chunked transfer coding
};

// Completes the reply's headers for sending. `buffer` is the session's reply
// buffer size. Over HTTP/2 `chunked` is never set.
Framing finalize_reply(Reply& reply, const Request& request, std::size_t buffer, bool http2);

// "Sun, 09 Mar 2025 16:05:03 GMT" for the current second (cached per thread).
const std::string& current_http_date();

// Serialises the HTTP/1.1 status line and header block, ending in CRLF CRLF.
void append_http1_head(std::string& out, const Reply& reply);

}  // namespace lista::http
