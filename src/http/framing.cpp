/*
 * Implements the reply defaults and the HTTP/1.1 head. finalize_reply reads the finished reply's
 * status, headers and body, fills in Date, Content-Type and either Content-Length or chunked
 * coding, and returns the Framing the session follows. append_http1_head then serialises the
 * completed headers. The Date text comes from a per-thread cache that is reformatted at most once
 * per second.
 */
#include "http/framing.hpp"

#include <ctime>

#include "http/http_date.hpp"
#include "http/sniff.hpp"

namespace lista::http {
namespace {

bool bodyless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

const std::string& current_http_date() {
  // -1 marks that nothing has been formatted yet on this thread, so the first call formats.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = format_http_date(now);
    cached_second = now;
  }
  // The reference stays valid for the thread's life, but its text changes once the second changes.
  return cached;
}

Framing finalize_reply(Reply& reply, const Request& request, std::size_t buffer, bool http2) {
  Framing f;
  Headers& h = reply.headers();
  const int status = reply.status();
  const bool head = request.method == "HEAD";
  const bool no_body_status = bodyless_status(status);
  f.send_body = !head && !no_body_status;

  if (!h.contains("Date")) h.add("Date", current_http_date());  // absent: no scan to replace

  const auto& file = reply.file_body();
  if (file) {
    // The handler sets Content-Length and Content-Type for files itself.
    if (!h.contains("Content-Length") && !no_body_status) h.add("Content-Length", std::to_string(file->size()));
    // A file reply skips sniffing, the bodiless-status cleanup and chunking.
    return f;
  }

  const std::string& body = reply.body();
  if (!h.contains("Content-Type") && !body.empty() && !no_body_status) {
    h.add("Content-Type", sniff_content_type(std::string_view(body).substr(0, 512)));
  }
  if (no_body_status) {
    h.erase("Content-Length");
    h.erase("Transfer-Encoding");
    return f;
  }
  if (h.contains("Content-Length")) return f;
  // With the HTTP/1.1 buffer of 2048, a 1500-byte body gets Content-Length: 1500. A 3000-byte body
  // gets chunked over HTTP/1.1 and neither header over HTTP/1.0 or HTTP/2.
  if (body.size() <= buffer) {
    h.add("Content-Length", std::to_string(body.size()));
  } else if (!http2) {
    // The body outgrew the reply buffer before the handler finished.
    f.chunked = request.version >= 11;
    if (f.chunked) h.set("Transfer-Encoding", "chunked");
  }
  return f;
}

void append_http1_head(std::string& out, const Reply& reply) {
  const int status = reply.status();
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  std::string_view text = status_text(status);
  // An unknown code still gets a reason phrase, so the status line keeps its three parts.
  if (text.empty()) text = "status code";
  out.append(text);
  out.append("\r\n");
  for (const auto& [name, value] : reply.headers()) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace lista::http
