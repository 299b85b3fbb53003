// DirCache: the certificate manager's files, one entry per file in a single
// directory. Safe for concurrent use (each call stands alone; writers never
// leave a partial entry). Calls block on the file system: never call them on
// an event loop thread.
//
// Entries written by the manager:
//   "<host>"              ECDSA P-256 key and chain for host (certificate.hpp format)
//   "<host>+rsa"          RSA key and chain for host
//   "acme_account+key"    the ACME account key, PEM
//   "<token>+http-01"     a pending http-01 key authorization (only during an attempt)
//   "<host>+tls-alpn-01"  a pending tls-alpn-01 challenge certificate (idem)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lista::acme {

struct CacheError {
  bool missing = false;  // the entry does not exist (or its name cannot exist)
  std::string text;
};

class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  Result<std::string, CacheError> get(std::string_view name) const;

  // Writes `data` atomically: a new 0600 file "<name><digits>" created
  // exclusively, written, synced, renamed over the entry, then the directory
  // synced. Creates the directory (0700, with parents) when missing. The
  // temporary file is removed on failure, and when `deadline` has passed
  // before the rename (the entry is then unchanged).
  Result<Ok, std::string> put(
      std::string_view name, std::string_view data,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

  // Removing an entry that does not exist succeeds.
  Result<Ok, std::string> remove(std::string_view name) const;

  // True for names that can be entries: non-empty, no '/', no NUL, not "." or "..".
  static bool valid_name(std::string_view name);

 private:
  std::string path_of(std::string_view name) const { return dir_ + "/" + std::string(name); }
  Result<Ok, std::string> make_dir() const;

  std::string dir_;
};

}  // namespace lista::acme
