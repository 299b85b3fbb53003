/*
 * Tests StaticFiles, which serves a directory tree with listings, index.html in place of a
 * directory, and streamed files with type, length and date headers. It also covers byte ranges,
 * conditional requests, local redirects and errno-based error replies. A certs directory at the
 * root always answers 404. SetUpTestSuite builds one temporary tree shared by every test, holding
 * odd names, an empty file, a file dated at time zero, a directory symlink and a symlink loop.
 * Each test sends one request through get into a fresh Reply and reads bodies with body_of, which
 * also returns file-backed bodies.
 */
#include "routing/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "routing/open_error.hpp"
#include "test_support.hpp"

namespace lista::routing {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::header_or_empty;
using testing::make_request;

// Sun, 09 Mar 2025 16:05:03 GMT; files get half a second more, which the
// handler must cut off before comparing with header dates.
constexpr std::int64_t kMtime = 1741536303;
// The header form of kMtime; kBeforeText is exactly one second earlier, so date conditions can be
// made to pass or fail by one second.
constexpr const char* kMtimeText = "Sun, 09 Mar 2025 16:05:03 GMT";
constexpr const char* kBeforeText = "Sun, 09 Mar 2025 16:05:02 GMT";

// Sets both access and modification time. AT_SYMLINK_NOFOLLOW acts on a link itself rather than
// its target. An ASSERT inside this void helper only returns from the helper, not from the test.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Binary mode keeps embedded NULs. The temporary stream is flushed and closed at the end of the
// full expression, before set_mtime runs, so the write cannot move the time again.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  set_mtime(p, kMtime, 500'000'000);
}

// Counts entries in /proc/self/fd. The iterator's own descriptor is included, but it is the same
// in both counts taken by ClosesEveryDescriptor.
int count_open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. mkdtemp replaces the X characters in place, so tmpl ends up
  // holding the created directory's path.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/static_files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const fs::path r = root_;
    write_file(r / "a b&c.txt", "hola\n");
    write_file(r / "a.txt", "texto\n");
    write_file(r / "10:30.txt", "x");
    write_file(r / ".h", "hidden");
    write_file(r / "q\"<'>.txt", "q");
    write_file(r / "ten.bin", "0123456789");
    write_file(r / "app.js", "let x = 1;\n");
    // Explicit lengths here and for binario keep the NUL bytes at which a C string would otherwise
    // end.
    write_file(r / "LOGO.PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    write_file(r / "plain", "solo texto\n");
    write_file(r / "binario", std::string("\0\1\2\3", 4));
    write_file(r / "page", "<html><body>hola");
    write_file(r / "empty", "");
    write_file(r / "zero.txt", "cero\n");
    // zero.txt is reset to time 0, which the handler treats as having no usable modification time.
    set_mtime(r / "zero.txt", 0, 0);
    fs::create_directory(r / "img");
    write_file(r / "img" / "x.txt", "x\n");
    write_file(r / "img" / "certs", "not the cache\n");
    fs::create_directory(r / "docs");
    write_file(r / "docs" / "index.html", "<p>docs</p>");
    fs::create_directory(r / "certs");
    write_file(r / "certs" / "key.pem", "SECRET KEY\n");
    // link points at img through a relative target, and loop1 and loop2 point at each other, so
    // opening either fails with ELOOP.
    fs::create_directory_symlink("img", r / "link");
    fs::create_symlink("loop2", r / "loop1");
    fs::create_symlink("loop1", r / "loop2");
    // Directory times are set last, because creating entries inside a directory would move its
    // modification time. The empty name stands for the root itself.
    for (const char* d : {"img", "docs", "certs", ""}) set_mtime(r / d, kMtime, 250'000'000);
  }
  // std::filesystem::remove_all deletes symlinks without following them, so only the temporary
  // tree is removed.
  static void TearDownTestSuite() { fs::remove_all(root_); }

  http::Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                  const std::string& method = "GET") {
    http::Reply reply;
    files_.serve(reply, make_request(method, target, std::move(headers)));
    return reply;
  }

  // root_ is static, so SetUpTestSuite fills it before any fixture instance constructs files_ from
  // it.
  static inline std::string root_;
  StaticFiles files_{root_};
};

TEST_F(StaticFilesTest, RootListingByteForByte) {
  http::Reply reply = get("/");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/html; charset=utf-8");
  // The listing's Last-Modified is the root directory's own time, fixed at the end of
  // SetUpTestSuite.
  EXPECT_EQ(header_or_empty(reply, "Last-Modified"), kMtimeText);
  // Sorted by bytes, hidden names shown, certs left out at the root only,
  // "/" after directories but not after the link to one.
  EXPECT_EQ(body_of(reply),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".h\">.h</a>\n"
            "<a href=\"./10:30.txt\">10:30.txt</a>\n"
            "<a href=\"LOGO.PNG\">LOGO.PNG</a>\n"
            "<a href=\"a%20b&c.txt\">a b&amp;c.txt</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"app.js\">app.js</a>\n"
            "<a href=\"binario\">binario</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"empty\">empty</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"loop1\">loop1</a>\n"
            "<a href=\"loop2\">loop2</a>\n"
            "<a href=\"page\">page</a>\n"
            "<a href=\"plain\">plain</a>\n"
            "<a href=\"q%22%3C%27%3E.txt\">q&#34;&lt;&#39;&gt;.txt</a>\n"
            "<a href=\"ten.bin\">ten.bin</a>\n"
            "<a href=\"zero.txt\">zero.txt</a>\n"
            "</pre>\n");
}

TEST_F(StaticFilesTest, SubdirectoryListingKeepsAnEntryNamedCerts) {
  // /link/ resolves through the symlink to img, so both list the same entries; a file named certs
  // below the root is listed and served normally.
  for (const char* target : {"/img/", "/link/"}) {
    http::Reply reply = get(target);
    EXPECT_EQ(reply.status(), 200) << target;
    EXPECT_EQ(body_of(reply),
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"certs\">certs</a>\n"
              "<a href=\"x.txt\">x.txt</a>\n"
              "</pre>\n")
        << target;
  }
  EXPECT_EQ(body_of(get("/img/certs")), "not the cache\n");
}

TEST_F(StaticFilesTest, DirectoryNotModified) {
  // A date equal to the directory time after cutting to seconds gives 304 with no body, but
  // Last-Modified is kept. An earlier or unparseable date, or a method other than GET or HEAD,
  // gives the full listing.
  http::Reply same = get("/", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(same.status(), 304);
  EXPECT_EQ(body_of(same), "");
  EXPECT_EQ(header_or_empty(same, "Last-Modified"), kMtimeText);
  EXPECT_EQ(get("/", {{"If-Modified-Since", kMtimeText}}, "HEAD").status(), 304);
  EXPECT_EQ(get("/", {{"If-Modified-Since", kBeforeText}}).status(), 200);
  EXPECT_EQ(get("/", {{"If-Modified-Since", "ayer"}}).status(), 200);
  EXPECT_EQ(get("/", {{"If-Modified-Since", kMtimeText}}, "POST").status(), 200);
}

TEST_F(StaticFilesTest, CertificateCacheIsAlwaysMissing) {
  // The targets reach certs by plain path, an escaped letter, escaped slashes, escaped dots, a
  // trailing slash and a query, and each must give the identical 404.
  for (const char* target :
       {"/certs", "/certs/", "/certs/key.pem", "/%63erts/key.pem", "/x%2F..%2Fcerts%2Fkey.pem",
        "/certs/index.html", "/certs/nada", "/certs%2F", "/%2e%2e/certs/key.pem", "/certs?x=1"}) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      http::Reply reply;
      // Headers describing some other content must not survive the error.
      reply.headers().set("Cache-Control", "max-age=60");
      reply.headers().set("Etag", "\"e\"");
      reply.headers().set("Last-Modified", kMtimeText);
      reply.headers().set("Content-Encoding", "gzip");
      reply.headers().set("X-Keep", "1");
      files_.serve(reply, make_request(method, target));
      EXPECT_EQ(reply.status(), 404) << method << " " << target;
      EXPECT_EQ(body_of(reply), "404 page not found\n") << target;
      EXPECT_FALSE(reply.headers().contains("Location")) << target;
      // No file stays attached, so the error text is the whole body.
      EXPECT_FALSE(reply.file_body().has_value()) << target;
      EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header_or_empty(reply, "X-Content-Type-Options"), "nosniff");
      for (const char* gone : {"Cache-Control", "Etag", "Last-Modified", "Content-Encoding"}) {
        EXPECT_FALSE(reply.headers().contains(gone)) << gone << " " << target;
      }
      EXPECT_EQ(header_or_empty(reply, "X-Keep"), "1");
    }
  }
}

TEST_F(StaticFilesTest, LocalRedirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  // Redirects are relative to the request. index.html goes to "./", and a directory without a
  // slash gets its last segment plus "/". A file followed by a slash goes up with "../". The query
  // is carried over unless it is empty. "/nada/index.html" redirects even though nada does not
  // exist.
  const Case cases[] = {
      {"/index.html", "./"},          {"/index.html?v=2", "./?v=2"}, {"/docs/index.html", "./"},
      {"/nada/index.html", "./"},     {"/%69ndex.html", "./"},       {"/docs", "docs/"},
      {"/docs?x=1&y", "docs/?x=1&y"}, {"/docs?", "docs/"},           {"/link", "link/"},
      {"/a.txt/", "../a.txt"},        {"/img/x.txt/", "../x.txt"},   {"/a.txt/?q", "../a.txt?q"},
  };
  for (const auto& c : cases) {
    http::Reply reply = get(c.target);
    EXPECT_EQ(reply.status(), 301) << c.target;
    EXPECT_EQ(header_or_empty(reply, "Location"), c.location) << c.target;
    // A redirect carries Location but neither Content-Type nor body.
    EXPECT_FALSE(reply.headers().contains("Content-Type")) << c.target;
    EXPECT_EQ(body_of(reply), "") << c.target;
  }
}

TEST_F(StaticFilesTest, IndexHtmlServedInPlaceOfDirectory) {
  http::Reply reply = get("/docs/");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/html; charset=utf-8");
  // 11 is the byte count of "<p>docs</p>", the served index file.
  EXPECT_EQ(header_or_empty(reply, "Content-Length"), "11");
  EXPECT_EQ(header_or_empty(reply, "Last-Modified"), kMtimeText);
  EXPECT_EQ(body_of(reply), "<p>docs</p>");
}

TEST_F(StaticFilesTest, ServesFilesStreamedWithHeaders) {
  // Files are served whatever the method, and the body is attached as a file rather than copied,
  // which is why reply.body() stays empty.
  for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
    http::Reply reply = get("/a.txt", {}, method);
    EXPECT_EQ(reply.status(), 200) << method;
    ASSERT_TRUE(reply.file_body().has_value()) << "files are streamed, not copied";
    EXPECT_EQ(reply.body(), "");
    EXPECT_EQ(body_of(reply), "texto\n") << method;
    EXPECT_EQ(header_or_empty(reply, "Content-Length"), "6");
    EXPECT_EQ(header_or_empty(reply, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header_or_empty(reply, "Last-Modified"), kMtimeText);
  }
  // "%20" in the target decodes to the space in the file name.
  EXPECT_EQ(body_of(get("/a%20b&c.txt")), "hola\n");
  EXPECT_EQ(body_of(get("/img/x.txt")), "x\n");
  EXPECT_EQ(body_of(get("/link/x.txt")), "x\n") << "links inside the root are followed";
}

TEST_F(StaticFilesTest, ContentTypes) {
  struct Case {
    const char* target;
    const char* type;
  };
  // The extension decides first, so ten.bin is octet-stream despite holding only digits. Files
  // without an extension are sniffed: text gives text/plain, control bytes give octet-stream, a
  // leading HTML tag gives text/html, and an empty file counts as text.
  const Case cases[] = {
      {"/app.js", "text/javascript; charset=utf-8"}, {"/LOGO.PNG", "image/png"},
      {"/plain", "text/plain; charset=utf-8"},       {"/empty", "text/plain; charset=utf-8"},
      {"/binario", "application/octet-stream"},      {"/page", "text/html; charset=utf-8"},
      {"/ten.bin", "application/octet-stream"},      {"/10:30.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    http::Reply reply = get(c.target);
    EXPECT_EQ(reply.status(), 200) << c.target;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), c.type) << c.target;
  }
}

TEST_F(StaticFilesTest, EpochModificationTimeHasNoLastModified) {
  // With time zero treated as unknown, neither If-Modified-Since nor If-Unmodified-Since can
  // change the status, and no Last-Modified is sent.
  http::Reply reply = get("/zero.txt", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(reply.status(), 200) << "date conditions need a known time";
  EXPECT_FALSE(reply.headers().contains("Last-Modified"));
  EXPECT_EQ(get("/zero.txt", {{"If-Unmodified-Since", kBeforeText}}).status(), 200);
}

TEST_F(StaticFilesTest, SingleRangeAndRangeErrors) {
  // Bytes 0 to 4 of "0123456789" give "01234" and Content-Length 5, keeping the file's own type
  // rather than a multipart type.
  http::Reply part = get("/ten.bin", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(header_or_empty(part, "Content-Range"), "bytes 0-4/10");
  EXPECT_EQ(header_or_empty(part, "Content-Length"), "5");
  EXPECT_EQ(header_or_empty(part, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(body_of(part), "01234");

  EXPECT_EQ(body_of(get("/ten.bin", {{"Range", "bytes=-3"}})), "789");

  http::Reply past = get("/ten.bin", {{"Range", "bytes=20-"}});
  EXPECT_EQ(past.status(), 416);
  EXPECT_EQ(header_or_empty(past, "Content-Range"), "bytes */10");
  EXPECT_EQ(body_of(past), "invalid range: failed to overlap\n");
  EXPECT_EQ(header_or_empty(past, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(past.headers().contains("Last-Modified"));
  EXPECT_FALSE(past.headers().contains("Content-Length"));

  for (const char* bad : {"bytes=5-4", "items=0-1", "bytes=x", "bytes="}) {
    http::Reply reply = get("/ten.bin", {{"Range", bad}});
    EXPECT_EQ(reply.status(), 416) << bad;
    EXPECT_EQ(body_of(reply), "invalid range\n") << bad;
    EXPECT_FALSE(reply.headers().contains("Content-Range")) << bad;
  }

  // The two full ranges total 20 bytes, more than the 10-byte file, so ranges are ignored and the
  // whole file comes back with 200.
  http::Reply twice = get("/ten.bin", {{"Range", "bytes=0-9,0-9"}});
  EXPECT_EQ(twice.status(), 200) << "more bytes than the file: whole file";
  EXPECT_EQ(body_of(twice), "0123456789");
  EXPECT_EQ(header_or_empty(twice, "Content-Length"), "10");
  EXPECT_FALSE(twice.headers().contains("Content-Range"));

  // "bytes=0-" overlaps nothing in an empty file, yet the reply is a plain 200 of length 0 instead
  // of 416.
  http::Reply empty = get("/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status(), 200) << "an empty file has nothing to overlap";
  EXPECT_EQ(header_or_empty(empty, "Content-Length"), "0");
}

// Splits a multipart/byteranges body into (Content-Range, Content-Type, data).
struct Part {
  std::string content_range, content_type, data;
};
// Walks the body delimiter by delimiter. Each part is "--boundary" CRLF, header lines, a blank
// line, the data, and then CRLF before the next delimiter; "--boundary--" CRLF closes the body. A
// structural problem is recorded with ADD_FAILURE and stops the walk, returning the parts read so
// far.
std::vector<Part> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  EXPECT_EQ(pos, 0u) << "body starts with the first delimiter";
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "nothing after the closing delimiter";
      break;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) {
      ADD_FAILURE() << "part without header end";
      break;
    }
    Part p;
    std::string head = body.substr(pos, head_end - pos);
    std::size_t line = 0;
    // Header lines split on CRLF; the last line has no terminator, so npos takes the rest and ends
    // the loop.
    while (line <= head.size()) {
      std::size_t eol = head.find("\r\n", line);
      std::string h = head.substr(line, eol == std::string::npos ? eol : eol - line);
      // 15 and 14 are the lengths of the "Content-Range: " and "Content-Type: " prefixes.
      if (h.rfind("Content-Range: ", 0) == 0) p.content_range = h.substr(15);
      if (h.rfind("Content-Type: ", 0) == 0) p.content_type = h.substr(14);
      if (eol == std::string::npos) break;
      line = eol + 2;
    }
    const std::size_t data_start = head_end + 4;
    const std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part without following delimiter";
      break;
    }
    p.data = body.substr(data_start, next - data_start);
    parts.push_back(p);
    // pos lands on the next delimiter itself, so the next iteration again skips delim.size()
    // characters to reach what follows.
    pos = next + 2;
  }
  return parts;
}

TEST_F(StaticFilesTest, SeveralRangesAsMultipartInRequestOrder) {
  const std::string file = "0123456789";
  // Parts must keep request order; the suffix "-2" on ten bytes becomes bytes 8 to 9, the third
  // expected pair.
  http::Reply reply = get("/ten.bin", {{"Range", "bytes=6-7, 0-1,-2"}});
  EXPECT_EQ(reply.status(), 206);
  const std::string type = header_or_empty(reply, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string boundary = type.substr(prefix.size());
  ASSERT_GE(boundary.size(), 30u);
  const std::string body = body_of(reply);
  // Content-Length covers the whole multipart body, and no top-level Content-Range appears because
  // each part carries its own.
  EXPECT_EQ(header_or_empty(reply, "Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(reply.headers().contains("Content-Range"));

  const auto parts = parse_multipart(body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  const std::pair<int, int> expected[] = {{6, 7}, {0, 1}, {8, 9}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto [a, b] = expected[i];
    EXPECT_EQ(parts[i].content_range, "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/10");
    EXPECT_EQ(parts[i].content_type, "application/octet-stream");
    EXPECT_EQ(parts[i].data, file.substr(a, b - a + 1));
    // No part's data may contain the boundary, or a reader would split the part there.
    EXPECT_EQ(parts[i].data.find(boundary), std::string::npos);
  }
  // A new boundary each time.
  EXPECT_NE(header_or_empty(get("/ten.bin", {{"Range", "bytes=0-0,2-2"}}), "Content-Type"), type);
}

TEST_F(StaticFilesTest, Preconditions) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* method;
    int status;
    const char* why;
  };
  // If-Match is checked first, and when present If-Unmodified-Since is not consulted;
  // If-None-Match likewise shadows If-Modified-Since. No entity tags exist, so any listed tag
  // fails If-Match and never matches If-None-Match, while "*" matches the existing file. Date
  // conditions compare whole seconds and accept the three HTTP date forms.
  const Case cases[] = {
      {{{"If-Modified-Since", kMtimeText}}, "GET", 304, "equal date, mtime cut to seconds"},
      {{{"If-Modified-Since", kMtimeText}}, "HEAD", 304, "HEAD like GET"},
      {{{"If-Modified-Since", "Sunday, 09-Mar-25 16:05:03 GMT"}}, "GET", 304, "RFC 850 form"},
      {{{"If-Modified-Since", "Sun Mar  9 16:05:03 2025"}}, "GET", 304, "asctime form"},
      {{{"If-Modified-Since", "Mon, 10 Mar 2025 00:00:00 GMT"}}, "GET", 304, "later date"},
      {{{"If-Modified-Since", kBeforeText}}, "GET", 200, "file is newer"},
      {{{"If-Modified-Since", "not a date"}}, "GET", 200, "invalid date ignored"},
      {{{"If-Modified-Since", kMtimeText}}, "POST", 200, "only GET and HEAD"},
      {{{"If-Match", "\"x\""}}, "GET", 412, "no entity tags: any tag fails"},
      {{{"If-Match", "*"}}, "GET", 200, "star passes"},
      {{{"If-Match", "\"x\", *"}}, "GET", 200, "star in a list"},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", kBeforeText}},
       "GET",
       200,
       "If-Unmodified-Since ignored under If-Match"},
      {{{"If-Unmodified-Since", kBeforeText}}, "GET", 412, "modified since"},
      {{{"If-Unmodified-Since", kMtimeText}}, "GET", 200, "not modified since"},
      {{{"If-Unmodified-Since", "garbage"}}, "POST", 200, "invalid date ignored"},
      {{{"If-None-Match", "*"}}, "GET", 304, "star matches an existing file"},
      {{{"If-None-Match", "*"}}, "HEAD", 304, "HEAD like GET"},
      {{{"If-None-Match", "*"}}, "POST", 412, "other methods fail"},
      {{{"If-None-Match", "\"x\""}}, "GET", 200, "tag never matches"},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", kMtimeText}},
       "GET",
       200,
       "If-Modified-Since ignored under If-None-Match"},
      {{{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, "GET", 412, "If-Match first"},
  };
  for (const auto& c : cases) {
    http::Reply reply = get("/a.txt", c.headers, c.method);
    EXPECT_EQ(reply.status(), c.status) << c.why;
    // Every non-200 result here, 304 or 412, must carry neither body text nor an attached file.
    if (c.status != 200) {
      EXPECT_EQ(body_of(reply), "") << c.why;
      EXPECT_FALSE(reply.file_body().has_value()) << c.why;
    }
  }
}

TEST_F(StaticFilesTest, IfRangeOnlyMatchesTheExactDate) {
  struct Case {
    const char* if_range;
    int status;
  };
  // A date in If-Range honours the range only when it equals the file time exactly; a later date,
  // any entity tag or garbage sends the whole file with 200.
  const Case cases[] = {
      {kMtimeText, 206}, {kBeforeText, 200},  {"Mon, 10 Mar 2025 00:00:00 GMT", 200},
      {"\"etag\"", 200}, {"W/\"etag\"", 200}, {"garbage", 200},
  };
  for (const auto& c : cases) {
    http::Reply reply = get("/ten.bin", {{"Range", "bytes=0-4"}, {"If-Range", c.if_range}});
    EXPECT_EQ(reply.status(), c.status) << c.if_range;
    EXPECT_EQ(body_of(reply), c.status == 206 ? "01234" : "0123456789") << c.if_range;
  }
  // Without Range, If-Range changes nothing.
  EXPECT_EQ(get("/ten.bin", {{"If-Range", kBeforeText}}).status(), 200);
}

TEST_F(StaticFilesTest, OpenFailures) {
  struct Case {
    std::string target;
    int status;
    const char* body;
  };
  // "/productos/" is 404 because the tree has no such entry. An escaped NUL or a broken escape
  // also ends in 404. The symlink loop and a 300-byte name give errors that map to 500.
  const Case cases[] = {
      {"/nada", 404, "404 page not found\n"},
      {"/productos/", 404, "404 page not found\n"},
      {"/a.txt/b", 404, "404 page not found\n"},                          // ENOTDIR
      {"/a%00b", 404, "404 page not found\n"},                            // not a valid local path
      {"/a%zz", 404, "404 page not found\n"},                             // broken escape
      {"/loop1", 500, "500 Internal Server Error\n"},                     // ELOOP
      {"/" + std::string(300, 'n'), 500, "500 Internal Server Error\n"},  // ENAMETOOLONG
  };
  for (const auto& c : cases) {
    http::Reply reply = get(c.target);
    // substr keeps the 300-character name out of the failure message.
    EXPECT_EQ(reply.status(), c.status) << c.target.substr(0, 40);
    EXPECT_EQ(body_of(reply), c.body) << c.target.substr(0, 40);
    // Every error reply sets nosniff, so clients keep the plain-text type as sent.
    EXPECT_EQ(header_or_empty(reply, "X-Content-Type-Options"), "nosniff");
  }
}

// reply_for_errno groups causes: missing paths are 404, permission errors 403, and the rest listed
// here, including descriptor exhaustion and I/O errors, 500. These messages lack the trailing
// newline that the bodies above end with.
TEST(ReplyForErrno, MapsCauses) {
  struct Case {
    int err;
    int status;
    std::string_view message;
  };
  const Case cases[] = {
      {ENOENT, 404, "404 page not found"},
      {ENOTDIR, 404, "404 page not found"},
      {EACCES, 403, "403 Forbidden"},
      {EPERM, 403, "403 Forbidden"},
      {ELOOP, 500, "500 Internal Server Error"},
      {ENAMETOOLONG, 500, "500 Internal Server Error"},
      {EMFILE, 500, "500 Internal Server Error"},
      {EIO, 500, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    const ErrorReply e = reply_for_errno(c.err);
    EXPECT_EQ(e.status, c.status) << c.err;
    EXPECT_EQ(e.message, c.message) << c.err;
  }
}

// Permission checks need a user the kernel holds to them; root reads anything.
TEST_F(StaticFilesTest, UnreadableFileIsForbidden) {
  // An effective user id of 0 bypasses permission checks, so EACCES could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: EACCES cannot happen";
  const fs::path p = fs::path(root_) / "secreto.txt";
  write_file(p, "no\n");
  // perms::none takes away every permission bit. The file is removed right after the request, so
  // listings in other tests never see it.
  fs::permissions(p, fs::perms::none);
  http::Reply reply = get("/secreto.txt");
  fs::remove(p);
  EXPECT_EQ(reply.status(), 403);
  EXPECT_EQ(body_of(reply), "403 Forbidden\n");
}

TEST_F(StaticFilesTest, ClosesEveryDescriptor) {
  const int before = count_open_fds();
  // Covers listings, index pages, redirects, open errors and the hidden cache; body_of reads each
  // body before its Reply is destroyed.
  for (const char* target : {"/", "/img/", "/docs/", "/docs", "/a.txt", "/a.txt/", "/a.txt/b", "/loop1",
                             "/nada", "/certs/key.pem", "/index.html"}) {
    http::Reply reply = get(target);
    body_of(reply);
  }
  { http::Reply r = get("/ten.bin", {{"Range", "bytes=20-"}}); }
  { http::Reply r = get("/ten.bin", {{"Range", "bytes=0-1,3-4"}}); }
  { http::Reply r = get("/a.txt", {{"If-Match", "\"x\""}}); }
  { http::Reply r = get("/", {{"If-Modified-Since", kMtimeText}}); }
  // Equal counts mean no request path, successful or failing, left a descriptor open.
  EXPECT_EQ(count_open_fds(), before);
}

}  // namespace
}  // namespace lista::routing
