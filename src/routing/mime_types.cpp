/*
 * Maps file-name extensions to content types in two layers. The first is a sorted compile-time
 * table searched by halves; the second is a hash map parsed from a mime.types-style file.
 * type_by_extension checks the table first, so its entries take precedence over the host file. The
 * overload without a database loads the host file once into a function-local static. Both lookups
 * fold ASCII upper case to lower, so ".PNG" and ".png" resolve alike.
 */
#include "routing/mime_types.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "http/reply.hpp"

namespace lista::routing {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kJpeg = "image/jpeg";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kPostscript = "application/postscript";

// Keys must stay in byte order. The static_assert below rejects a misplaced entry at compile time;
// otherwise lower_bound could miss it without any sign.
constexpr std::array<std::pair<std::string_view, std::string_view>, 64> kBuiltin = {{
    {".ai", kPostscript},
    {".apk", "application/vnd.android.package-archive"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bin", kBinary},
    {".bmp", "image/bmp"},
    {".com", kBinary},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ehtml", kHtml},
    {".eml", "message/rfc822"},
    {".eps", kPostscript},
    {".exe", kBinary},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", kHtml},
    {".html", kHtml},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jfif", kJpeg},
    {".jpeg", kJpeg},
    {".jpg", kJpeg},
    {".js", kJs},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", kJs},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".pjp", kJpeg},
    {".pjpeg", kJpeg},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", kPostscript},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".shtml", kHtml},
    {".svg", "image/svg+xml"},
    {".text", kText},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", kText},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xbl", kXml},
    {".xbm", "image/x-xbitmap"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", kXml},
    {".xsl", kXml},
    {".zip", "application/zip"},
}};

// Only ASCII letters are folded; every other byte, including UTF-8, passes through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "\n" is not listed because parse has already split lines on it. "\r" counts as space, so files
// with CRLF line ends parse the same way.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line into whitespace-separated words.
template <class F>
void for_each_word(std::string_view line, F&& f) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    // This skips the empty word left when a line ends in spaces, since i then reaches the end with
    // j equal to i.
    if (j > i) f(line.substr(i, j - i));
    i = j;
  }
}

}  // namespace

// Only the last path segment is searched, so "/a.b/c" has no extension. "archive.tar.gz" gives
// ".gz", and a dotfile such as ".bashrc" gives the whole name.
std::string_view extension_of(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
}

static_assert(std::is_sorted(kBuiltin.begin(), kBuiltin.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }),
              "the built-in table is searched by halves");

std::optional<std::string_view> builtin_type(std::string_view extension) {
  // A small stack buffer avoids an allocation on each lookup; the folded copy is built in it byte
  // by byte.
  char buf[16];
  if (extension.size() > sizeof buf) return std::nullopt;  // longer than any entry
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(buf, extension.size());
  // lower_bound finds the first key not less than the folded one, and the equality test below
  // turns that into an exact lookup.
  auto it = std::lower_bound(kBuiltin.begin(), kBuiltin.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it != kBuiltin.end() && it->first == key) return it->second;
  return std::nullopt;
}

// After a "#" comment is cut off, the first word of a line is the type and each later word is an
// extension. A line with only a type adds nothing. emplace leaves an existing key untouched, which
// is why the earliest line naming an extension wins.
MimeDatabase MimeDatabase::parse(std::string_view text) {
  MimeDatabase db;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without "\n" is still parsed; text then becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::string type;
    for_each_word(line, [&](std::string_view word) {
      if (type.empty()) {
        type = lower(word);
        // rfind(..., 0) is a prefix test: "text/css" becomes "text/css; charset=utf-8", while
        // "image/png" is left as it is.
        if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) {
          type += "; charset=utf-8";
        }
        return;
      }
      // Keys are stored with a leading "." so they compare directly with what extension_of
      // returns.
      std::string extension(1, '.');
      extension.append(lower(word));
      db.types_.emplace(std::move(extension), type);
    });
  }
  return db;
}

MimeDatabase MimeDatabase::load(const char* path) {
  http::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  // A missing or unreadable file gives an empty database rather than an error, so only the
  // built-in table answers.
  if (!fd) return {};
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried. End of file or any other error ends the loop, and
    // the text read so far is parsed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parse(text);
}

std::optional<std::string_view> MimeDatabase::find(std::string_view extension) const {
  // Case is folded here the same way parse folded the keys, so ".TXT" finds ".txt".
  auto it = types_.find(lower(extension));
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> type_by_extension(std::string_view extension, const MimeDatabase& system) {
  // A name without a "." has an empty extension and gets no type here. static_files then falls
  // back to sniffing the content.
  if (extension.empty()) return std::nullopt;
  if (auto t = builtin_type(extension)) return std::string(*t);
  if (auto t = system.find(extension)) return std::string(*t);
  return std::nullopt;
}

std::optional<std::string> type_by_extension(std::string_view extension) {
  // Loaded once, on first use; C++ guarantees the initialisation is thread-safe.
  static const MimeDatabase system = MimeDatabase::load("/etc/mime.types");
  return type_by_extension(extension, system);
}

}  // namespace lista::routing
