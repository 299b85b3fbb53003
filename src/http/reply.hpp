// Reply: the reply under construction that a handler fills in. A handler sets
// headers and status and writes its body; the session sends the reply after
// the handler returns, applying the reply defaults (framing.hpp). A body may
// also be a file streamed from disk after the handler returns (FileBody),
// so large files never sit in memory. One request owns its reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace lista::http {

// An open file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A body streamed after the handler returns: a sequence of literal text
// (multipart separators) and byte ranges of one open file.
struct FileBody {
  struct Part {
    std::string literal;      // sent first
    std::int64_t offset = 0;  // then `length` bytes of the file from `offset`
    std::int64_t length = 0;
  };
  std::shared_ptr<UniqueFd> file;  // shared so the session can keep it while streaming
  std::vector<Part> parts;

  std::int64_t size() const;
};

class Reply {
 public:
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Sets the status; only the first call counts (later ones are ignored).
  void set_status(int code);
  // The status sent: the one set, or 200.
  int status() const { return status_ ? status_ : 200; }
  bool status_set() const { return status_ != 0; }

  // Appends to the body (and fixes the status at 200 when none was set).
  void write(std::string_view bytes);
  // The same, taking over `bytes` when nothing was written before (a large
  // body rendered in memory is then not copied).
  void write(std::string&& bytes);
  void write(const char* text) { write(std::string_view(text)); }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }

  // Replaces the body by a file streamed after the handler returns. The
  // handler sets Content-Length (and Content-Type) itself.
  void send_file(FileBody body);
  const std::optional<FileBody>& file_body() const { return file_; }
  std::optional<FileBody>& mutable_file_body() { return file_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  std::optional<FileBody> file_;
};

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", the
// status, and the body `message` + LF. Other headers stay.
void error_reply(Reply& reply, int status, std::string_view message);

// Standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view status_text(int code);

}  // namespace lista::http
