/*
 * Keeps a reply's status, body and file body consistent. Whichever of set_status, write or
 * send_file runs first fixes the status, since later calls only act while it is unset. send_file
 * discards text written so far. The file also holds the descriptor owner, the plain-text error
 * reply and the reason phrases.
 */
#include "http/reply.hpp"

#include <unistd.h>

#include <utility>

namespace lista::http {

// Closes the old descriptor before taking over o's, so none leaks. The self-check keeps a
// self-move from closing the descriptor it would keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Bytes the body sends: every literal plus every range length; a 10-byte separator and a 100-byte
// range give 110.
std::int64_t FileBody::size() const {
  std::int64_t n = 0;
  for (const auto& p : parts) n += static_cast<std::int64_t>(p.literal.size()) + p.length;
  return n;
}

void Reply::set_status(int code) {
  if (status_ == 0) status_ = code;
}

void Reply::write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
}

void Reply::write(std::string&& bytes) {
  if (status_ == 0) status_ = 200;
  // Nothing written yet, so the string is moved in rather than copied.
  if (body_.empty()) {
    body_ = std::move(bytes);
  } else {
    body_.append(bytes);
  }
}

void Reply::send_file(FileBody body) {
  if (status_ == 0) status_ = 200;
  body_.clear();
  file_ = std::move(body);
}

void error_reply(Reply& reply, int status, std::string_view message) {
  reply.headers().erase("Content-Length");
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.headers().set("X-Content-Type-Options", "nosniff");
  // Ignored when a status or write already fixed the status, so the earlier one stays.
  reply.set_status(status);
  reply.write(message);
  reply.write("\n");
}

std::string_view status_text(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace lista::http
