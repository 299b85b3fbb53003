/*
 * Keeps certificate cache entries as files in one directory, each entry named by a single path
 * component. get reads an entry, up to 1 MiB, and flags a missing entry (first CacheError field
 * true) apart from a read failure. put writes a uniquely named temporary file next to the entry,
 * syncs and closes it, then renames it over the entry and syncs the directory. Because of the
 * rename, a reader sees either the old contents or the complete new ones. remove deletes an entry
 * and treats one that is already absent as done.
 */
#include "acme/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "http/reply.hpp"

namespace lista::acme {
namespace {

// 1 << 20 is 1048576 bytes. get gives up as soon as the data read so far exceeds it.
constexpr std::size_t kMaxEntrySize = 1 << 20;

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Appended to the entry's path to name the temporary file. The value is below 10^10, so it has up
// to ten digits with no padding. thread_local gives each thread its own generator state.
std::string random_digits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

// Rejects names that would reach outside the directory or that C string calls would cut short:
// empty, ".", "..", or any name holding "/" or NUL.
bool DirCache::valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::string, CacheError> DirCache::get(std::string_view name) const {
  if (!valid_name(name)) {
    return fail(CacheError{true, "certificate cache has no entry \"" + std::string(name) + "\""});
  }
  http::UniqueFd fd(::open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // ENOTDIR counts as missing too; it arises when a component of the path is not a directory,
    // for example when dir_ is a plain file. All other errors are reported with the flag false.
    if (errno == ENOENT || errno == ENOTDIR) {
      return fail(CacheError{true, "certificate cache has no entry \"" + std::string(name) + "\""});
    }
    return fail(CacheError{false, sys_error("certificate cache: cannot read \"" + std::string(name) + "\"")});
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(
          CacheError{false, sys_error("certificate cache: cannot read \"" + std::string(name) + "\"")});
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxEntrySize) {
      return fail(CacheError{false, "certificate cache: entry \"" + std::string(name) + "\" is too large"});
    }
  }
  return data;
}

Result<Ok, std::string> DirCache::make_dir() const {
  struct stat st {};
  // An existing directory is accepted as it is; anything else at that path is an error and is
  // never replaced.
  if (::stat(dir_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok{};
    return fail("certificate cache: \"" + dir_ + "\" is not a directory");
  }
  // Create each missing component in turn, like mkdir -p.
  for (std::size_t pos = 1; pos <= dir_.size(); ++pos) {
    // pos starts at 1 so the leading "/" of an absolute path is never tried as an empty prefix.
    // Each prefix that ends before a "/" is created, then the whole path: "/var/c" tries "/var"
    // and then "/var/c". EEXIST is ignored so parents that already exist pass.
    if (pos != dir_.size() && dir_[pos] != '/') continue;
    std::string part = dir_.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(sys_error("certificate cache: cannot create \"" + part + "\""));
    }
  }
  return Ok{};
}

Result<Ok, std::string> DirCache::put(std::string_view name, std::string_view data,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (!valid_name(name)) return fail("certificate cache: invalid entry name \"" + std::string(name) + "\"");
  if (auto made = make_dir(); !made) return made;

  std::string temp;
  http::UniqueFd fd;
  // Tries at most 16 names. O_EXCL makes an existing file fail with EEXIST, and only that error
  // leads to another name; any other error stops the loop at once.
  for (int tries = 0; tries < 16 && !fd; ++tries) {
    temp = path_of(name) + random_digits();
    fd = http::UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return fail(sys_error("certificate cache: cannot create a temporary file"));

  // Every failure after the temporary file exists goes through here and unlinks it, so a failed
  // put leaves the entry as it was.
  auto abandon = [&](std::string why) -> Result<Ok, std::string> {
    ::unlink(temp.c_str());
    return fail(std::move(why));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sys_error("certificate cache: cannot write \"" + std::string(name) + "\""));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return abandon(sys_error("certificate cache: cannot sync \"" + std::string(name) + "\""));
  }
  // release hands the descriptor over so UniqueFd does not close it a second time, and an error
  // from close can still be reported.
  int closed = ::close(fd.release());
  if (closed != 0) {
    return abandon(sys_error("certificate cache: cannot close \"" + std::string(name) + "\""));
  }
  // The deadline is checked after the data is synced and before the rename, so a write that runs
  // late never replaces the entry.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return abandon("certificate cache: time ran out writing \"" + std::string(name) + "\"");
  }
  if (::rename(temp.c_str(), path_of(name).c_str()) != 0) {
    return abandon(sys_error("certificate cache: cannot replace \"" + std::string(name) + "\""));
  }
  // Make the rename itself durable.
  http::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result of the directory fsync is ignored; put reports success once the rename has
  // succeeded.
  if (dir) ::fsync(dir.get());
  return Ok{};
}

Result<Ok, std::string> DirCache::remove(std::string_view name) const {
  // No entry can exist under an invalid name, so there is nothing to remove. ENOENT and ENOTDIR
  // from unlink likewise count as already removed.
  if (!valid_name(name)) return Ok{};
  if (::unlink(path_of(name).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return fail(sys_error("certificate cache: cannot remove \"" + std::string(name) + "\""));
  }
  return Ok{};
}

}  // namespace lista::acme
