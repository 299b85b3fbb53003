/*
 * Reads a directory's entries through a DIR stream built on a descriptor from the caller, and
 * renders them as a plain HTML page of links. read_directory takes ownership of the descriptor and
 * hands it to the stream, whose deleter closes it. render_listing sorts its own copy of the
 * entries and escapes each shown name twice: once for the href and once for the link text.
 */
#include "routing/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "routing/escaping.hpp"

namespace lista::routing {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Result<std::vector<DirEntry>, int> read_directory(http::UniqueFd dir) {
  DirPtr d(::fdopendir(dir.get()));
  if (!d) return fail(errno);
  // It is released only after fdopendir succeeds. On failure the UniqueFd still closes it; on
  // success closedir does, so it is closed once either way.
  dir.release();  // now owned by the DIR stream
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end of the directory and on error. Clearing errno first is
    // how the two are told apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return fail(errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // When the file system reports no type, fstatat without following links decides. A link to a
    // directory then stays a non-directory, and a failed stat counts as not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  return entries;
}

std::string render_listing(std::vector<DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string page =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const auto& e : entries) {
    // The href also gets the "/", so a directory link points at its slash-terminated address.
    const std::string shown = e.is_directory ? e.name + "/" : e.name;
    page += "<a href=\"";
    page += escape_relative_href(shown);
    page += "\">";
    page += html_escape(shown);
    page += "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

}  // namespace lista::routing
