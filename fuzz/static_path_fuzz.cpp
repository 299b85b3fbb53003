// Request path -> what the static file handler opens. A small tree is built
// once in a temporary directory:
//
//   base/root/        served root: a.txt, sub/{b.txt,index.html}, certs/{key.pem,deep/x},
//                     inlink -> sub, outlink -> ../outside, loop -> loop
//   base/outside/o.txt   reachable only through outlink
//   base/private.txt     reachable through nothing
//
// Properties checked for every input, whatever the method and query:
//   - no file under root/certs is ever handed out, and no listing shows its
//     entries or contents;
//   - every file handed out lies under root/, or under outside/ (through the
//     link inside the root), never anywhere else;
//   - the status is one the handler documents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "routing/static_files.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string base;     // the temporary directory, removed at exit
  std::string root;     // real path of the served root
  std::string outside;  // real path of the directory behind outlink
  std::string certs;    // real path of root/certs
  ~Tree() {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }
};

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

const Tree& tree() {
  static const Tree t = [] {  // NOLINT: built once, removed at exit
    char tmpl[] = "/tmp/static_path_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const fs::path base = tmpl;
    const fs::path root = base / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "certs" / "deep");
    fs::create_directories(base / "outside");
    put(root / "a.txt", "a\n");
    put(root / "sub" / "b.txt", "b\n");
    put(root / "sub" / "index.html", "<p>sub</p>");
    put(root / "certs" / "key.pem", "CERT-SECRET\n");
    put(root / "certs" / "deep" / "x", "CERT-SECRET\n");
    put(base / "outside" / "o.txt", "o\n");
    put(base / "private.txt", "PRIVATE\n");
    fs::create_directory_symlink("sub", root / "inlink");
    fs::create_directory_symlink("../outside", root / "outlink");
    fs::create_symlink("loop", root / "loop");
    Tree out;
    out.base = base.string();
    out.root = fs::canonical(root).string();
    out.outside = fs::canonical(base / "outside").string();
    out.certs = out.root + "/certs";
    return out;
  }();
  return t;
}

bool under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Tree& t = tree();
  static lista::routing::StaticFiles files(t.root);

  // First byte picks the method; the rest is the request-target.
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  lista::http::Request request;
  request.method = kMethods[data[0] % 4];
  request.set_target(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  lista::http::Reply reply;
  files.serve(reply, request);

  switch (reply.status()) {
    case 200:
    case 206:
    case 301:
    case 304:
    case 403:
    case 404:
    case 412:
    case 416:
    case 500:
      break;
    default:
      std::fprintf(stderr, "unexpected status %d\n", reply.status());
      std::abort();
  }

  if (reply.file_body()) {
    const int fd = reply.file_body()->file->get();
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) std::abort();
    const std::string_view opened(target, static_cast<std::size_t>(n));
    if (opened == t.certs || under(opened, t.certs)) {
      std::fprintf(stderr, "opened inside certs: %.*s\n", static_cast<int>(n), target);
      std::abort();
    }
    if (!under(opened, t.root) && !under(opened, t.outside)) {
      std::fprintf(stderr, "opened outside the root: %.*s\n", static_cast<int>(n), target);
      std::abort();
    }
  }
  const std::string& body = reply.body();
  if (contains(body, "CERT-SECRET") || contains(body, "key.pem") || contains(body, "deep") ||
      contains(body, "PRIVATE") || contains(body, "href=\"certs")) {
    std::fprintf(stderr, "certificate cache leaked in a listing or body\n");
    std::abort();
  }
  return 0;
}
