// StaticFiles: serves the files and directories under a root directory (the
// working directory, "."). Paths are resolved against the root on every
// request, so the reply reflects the tree as it is at that moment.
//
// The certificate cache "certs" at the root, and everything below it, answers
// as missing however the path is written; symbolic links elsewhere in the tree
// are followed. Files are not read into memory: the reply carries the open
// file and the byte ranges to send, and the session streams them.
//
// Keeps no state between requests; serve() may be called from any number of
// threads at once. Every descriptor it opens is owned by RAII objects and
// closed when the request's handling ends (the file body's when it is sent).
#pragma once

#include <string>

#include "http/handler.hpp"

namespace lista::routing {

class StaticFiles final : public http::Handler {
 public:
  explicit StaticFiles(std::string root = ".") : root_(std::move(root)) {}

  void serve(http::Reply& reply, const http::Request& request) override;
  // File metadata and a 512-byte read for content detection are quick.
  bool may_block(const http::Request&) const override { return false; }

 private:
  std::string root_;
};

}  // namespace lista::routing
