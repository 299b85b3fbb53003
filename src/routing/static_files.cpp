/*
 * Serves files and directory listings below a root directory. serve() decodes and cleans the
 * request path, refuses the certificate cache and NUL bytes, and redirects "index.html" and slash
 * mismatches. It then opens the target relative to the root and dispatches on its type. Regular
 * files go through serve_file, which evaluates preconditions, takes the content type from the name
 * or the first bytes, and answers 200 or 206 with a streamed FileBody. Directories serve their
 * index.html when it is a regular file, otherwise a generated listing.
 */
#include "routing/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "common/console.hpp"
#include "http/http_date.hpp"
#include "http/sniff.hpp"
#include "routing/byte_ranges.hpp"
#include "routing/clean_path.hpp"
#include "routing/directory_listing.hpp"
#include "routing/escaping.hpp"
#include "routing/mime_types.hpp"
#include "routing/multipart_ranges.hpp"
#include "routing/open_error.hpp"
#include "routing/preconditions.hpp"

namespace lista::routing {
namespace {

constexpr std::string_view kCacheDir = "/certs";
// O_NONBLOCK keeps opening a FIFO from waiting for a writer. O_NOCTTY keeps a terminal device from
// becoming the controlling terminal.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_certificate_cache(std::string_view clean) {
  // Both the bare "/certs" and anything under "/certs/" match; "/certsx" does not.
  return clean == kCacheDir || (clean.substr(0, kCacheDir.size() + 1) == "/certs/");
}

// The last segment of a path, trailing slashes ignored ("/a/b/" -> "b").
std::string_view last_segment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop keeps at least one character, so "/" stays "/" and yields the empty text after its
  // slash.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The modification time in whole seconds, or nullopt for the zero time.
std::optional<std::int64_t> modified_seconds(const struct stat& st) {
  // A zero timestamp is treated as unknown, which turns off the date conditions and the
  // Last-Modified header.
  if (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Error replies drop the headers that described the content they replace.
void fail_with(http::Reply& reply, int status, std::string_view message) {
  // serve_file sets Last-Modified before it can fail, so that header is among the ones removed
  // here.
  for (const char* name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    reply.headers().erase(name);
  }
  http::error_reply(reply, status, message);
}

void fail_with_errno(http::Reply& reply, int err) {
  const ErrorReply e = reply_for_errno(err);
  fail_with(reply, e.status, e.message);
}

void not_found(http::Reply& reply) { fail_with(reply, 404, kNotFound); }

// 301 to a reference relative to the request's own address. Control bytes,
// which a decoded name may hold, are escaped so the header stays one line.
void local_redirect(http::Reply& reply, const http::Request& request, std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string location;
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes 0x00 to 0x1F and DEL become "%XX": a newline in a decoded name gives "%0A".
    if (c < 0x20 || c == 0x7F) {
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 15];
    } else {
      location += ch;
    }
  }
  // The request's query is carried over unchanged.
  if (!request.raw_query.empty()) {
    location += '?';
    location += request.raw_query;
  }
  reply.headers().set("Location", location);
  reply.set_status(301);
}

void set_last_modified(http::Reply& reply, std::optional<std::int64_t> modified) {
  if (modified) reply.headers().set("Last-Modified", http::format_http_date(*modified));
}

// The type from the name, else from the first bytes of the file.
std::optional<std::string> content_type_of(int fd, std::string_view name) {
  // extension_of returns "" for a name without a dot, and type_by_extension rejects that, so such
  // names fall through to sniffing.
  if (auto t = type_by_extension(extension_of(name))) return t;
  char buf[http::kSniffLength];
  ssize_t n;
  do {
    // pread reads at offset 0 without moving the descriptor's file offset. A short read, including
    // zero bytes for an empty file, is sniffed as it is.
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(http::sniff_content_type(std::string_view(buf, static_cast<std::size_t>(n))));
}

void serve_file(http::Reply& reply, const http::Request& request, http::UniqueFd fd, const struct stat& st,
                std::string_view name) {
  const std::optional<std::int64_t> modified = modified_seconds(st);
  // Last-Modified is set before the precondition check, so 304 and 412 answers also carry it.
  set_last_modified(reply, modified);
  switch (evaluate_preconditions(request, modified)) {
    case Precondition::kNotModified:
      reply.set_status(304);
      return;
    case Precondition::kFailed:
      reply.set_status(412);
      return;
    case Precondition::kProceed:
      break;
  }

  const auto type = content_type_of(fd.get(), name);
  if (!type) {
    fail_with(reply, 500, kInternalError);
    return;
  }
  reply.headers().set("Content-Type", *type);

  const std::int64_t size = st.st_size;
  std::vector<ByteRange> ranges;
  const std::string* range_header = request.headers.find("Range");
  // An If-Range that does not allow the range leaves ranges empty, and the whole file is sent with
  // 200.
  if (range_header && if_range_allows(request, modified)) {
    auto parsed = parse_byte_ranges(*range_header, size);
    if (!parsed) {
      if (parsed.error() == RangeError::kMalformed) {
        fail_with(reply, 416, "invalid range");
        return;
      }
      if (size > 0) {
        reply.headers().set("Content-Range", "bytes */" + std::to_string(size));
        fail_with(reply, 416, "invalid range: failed to overlap");
        return;
      }
      // An empty file has no bytes to overlap: the whole (empty) file is sent.
    } else {
      ranges = std::move(*parsed);
    }
    // A request for more bytes than the file holds is served whole rather
    // than as a larger multipart body (RFC 9110 14.2 permits ignoring Range).
    if (total_length(ranges) > size) ranges.clear();
  }

  http::FileBody body;
  // The descriptor moves into a shared owner held by the body, so it stays open while the reply
  // streams.
  body.file = std::make_shared<http::UniqueFd>(std::move(fd));
  int status = 200;
  if (ranges.size() == 1) {
    status = 206;
    reply.headers().set("Content-Range", ranges[0].content_range(size));
    // A single range is one part with an empty literal; the file's own Content-Type is kept.
    body.parts.push_back({{}, ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string boundary = random_boundary();
    // With several ranges, each part repeats the file's type, and the reply's type becomes
    // multipart with the fresh boundary.
    body.parts = multipart_byteranges(ranges, *type, size, boundary);
    reply.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    // When no range is used, one part covers the whole file, which is 0 bytes for an empty file.
    body.parts.push_back({{}, 0, size});
  }
  reply.headers().set("Accept-Ranges", "bytes");
  // Content-Length is the size of the whole body, multipart literals included, not the size of the
  // file.
  reply.headers().set("Content-Length", std::to_string(body.size()));
  reply.set_status(status);
  reply.send_file(std::move(body));
}

void serve_listing(http::Reply& reply, const http::Request& request, http::UniqueFd dir,
                   const struct stat& st, bool at_root) {
  const std::optional<std::int64_t> modified = modified_seconds(st);
  // Only If-Modified-Since applies to a listing, compared with the directory's own modification
  // time.
  if (not_modified_since(request, modified)) {
    set_last_modified(reply, modified);
    reply.set_status(304);
    return;
  }
  auto entries = read_directory(std::move(dir));
  if (!entries) {
    console::logLine("http: error reading directory: " + std::string(std::strerror(entries.error())));
    http::error_reply(reply, 500, "Error reading directory");
    return;
  }
  if (at_root) {
    // The "certs" entry is hidden only in the root listing, matching the 404 served for that path.
    std::erase_if(*entries, [](const DirEntry& e) { return e.name == kCacheDir.substr(1); });
  }
  set_last_modified(reply, modified);
  reply.headers().set("Content-Type", "text/html; charset=utf-8");
  reply.set_status(200);
  reply.write(render_listing(std::move(*entries)));
}

}  // namespace

void StaticFiles::serve(http::Reply& reply, const http::Request& request) {
  // The whole path is decoded before cleaning, so "%2e%2e" becomes ".." here and clean_path
  // removes it. A path that cannot be decoded is answered as missing.
  auto decoded = percent_decode(request.path);
  if (!decoded) {
    not_found(reply);
    return;
  }
  std::string p;
  p.reserve(decoded->size() + 1);
  // A leading "/" is ensured so clean_path sees an absolute path. p keeps the decoded form,
  // repeated slashes included.
  if (decoded->empty() || decoded->front() != '/') p.push_back('/');
  p.append(*decoded);
  const std::string clean = clean_path(p);

  // The certificate cache holds private keys: it is missing, whatever else.
  if (is_certificate_cache(clean)) {
    not_found(reply);
    return;
  }
  // This test is on p, before cleaning: "/a/index.html" redirects to "./", which resolves to
  // "/a/".
  if (ends_with(p, "/index.html")) {
    local_redirect(reply, request, "./");
    return;
  }
  // A NUL byte, which decoding produces from "%00", would end the name early at the system call.
  if (clean.find('\0') != std::string::npos) {
    not_found(reply);
    return;
  }

  // The clean path has no "." or ".." segments, so the name stays below the
  // root except through symbolic links inside it.
  std::string_view rel = std::string_view(clean).substr(1);
  if (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // The root itself is opened as ".", relative to the root descriptor or the working directory.
  const std::string name = rel.empty() ? std::string(".") : std::string(rel);

  // The working directory needs no descriptor of its own.
  http::UniqueFd root;
  if (root_ != ".") {
    // O_PATH gives a descriptor used here only as the base for openat.
    root = http::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      fail_with_errno(reply, errno);
      return;
    }
  }
  // The target is opened before it is inspected, so the fstat below describes the very file that
  // gets served.
  http::UniqueFd fd(::openat(root ? root.get() : AT_FDCWD, name.c_str(), kOpenFlags));
  if (!fd) {
    fail_with_errno(reply, errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    fail_with_errno(reply, errno);
    return;
  }

  // p is never empty, since a "/" was ensured above.
  const bool slash_at_end = p.back() == '/';
  if (S_ISDIR(st.st_mode)) {
    if (!slash_at_end) {
      // This is a relative redirect to the last segment plus "/": "/docs" gets "docs/", which
      // resolves to "/docs/".
      local_redirect(reply, request, std::string(last_segment(p)) + "/");
      return;
    }
    http::UniqueFd index(::openat(fd.get(), "index.html", kOpenFlags));
    struct stat ist {};
    // index.html is used only when it opens, stats and is a regular file. Anything else, such as a
    // directory of that name, falls back to the listing.
    if (index && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      serve_file(reply, request, std::move(index), ist, "index.html");
      return;
    }
    // rel.empty() marks the root listing, where the certificate cache is hidden.
    serve_listing(reply, request, std::move(fd), st, rel.empty());
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // Devices, pipes and sockets are not content to serve.
    not_found(reply);
    return;
  }
  if (slash_at_end) {
    // A file addressed with a trailing slash is sent back one level: "/a/f.txt/" gets "../f.txt",
    // which resolves to "/a/f.txt".
    local_redirect(reply, request, "../" + std::string(last_segment(p)));
    return;
  }
  // The last segment of the clean path names the file for the extension lookup.
  serve_file(reply, request, std::move(fd), st, last_segment(clean));
}

}  // namespace lista::routing
