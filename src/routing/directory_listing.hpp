// Directory listings: reading a directory's entries and the HTML page that
// lists them. Each call works on its own descriptor; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "http/reply.hpp"

namespace lista::routing {

struct DirEntry {
  std::string name;
  bool is_directory = false;  // a symbolic link is never one, wherever it leads
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// Every entry of the open directory `dir` except "." and "..", hidden names
// included, in the order the file system gives them. `dir` is consumed and
// closed. Fails with the errno of the failed call.
Result<std::vector<DirEntry>, int> read_directory(http::UniqueFd dir);

// The listing page: entries sorted by name (byte order), directories with a
// "/" appended, each as a link with an escaped relative href and
// HTML-escaped text.
std::string render_listing(std::vector<DirEntry> entries);

}  // namespace lista::routing
