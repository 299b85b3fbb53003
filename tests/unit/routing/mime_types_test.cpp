/*
 * Tests the extension-to-type lookup chain. extension_of takes the suffix of a path, builtin_type
 * answers from a fixed table, and MimeDatabase parses text in mime.types format. type_by_extension
 * combines them, with built-in rows taking precedence. Extension matching ignores case, and text
 * types gain a charset=utf-8 parameter. The last test reads the host's /etc/mime.types and is
 * skipped when that yields nothing.
 */
#include "routing/mime_types.hpp"

#include <gtest/gtest.h>

namespace lista::routing {
namespace {

// The extension starts at the last dot of the last path segment, keeps its case and includes the
// dot. A dot in a directory name does not count, a leading dot does, and a trailing dot yields
// ".".
TEST(ExtensionOf, LastSegmentFromLastDot) {
  EXPECT_EQ(extension_of("app.min.js"), ".js");
  EXPECT_EQ(extension_of("/docs/LOGO.PNG"), ".PNG");
  EXPECT_EQ(extension_of("plain"), "");
  EXPECT_EQ(extension_of("/a.d/plain"), "");
  EXPECT_EQ(extension_of(".h"), ".h");
  EXPECT_EQ(extension_of("x."), ".");
}

// The array is the full built-in list; the .woff2 check shows an extension outside it is not built
// in, and an empty extension finds nothing.
TEST(BuiltinType, CoversTheWholeTable) {
  const char* all[] = {
      ".ai",    ".apk",  ".apng", ".avif",  ".bin",   ".bmp",  ".com", ".css",  ".csv",  ".doc",  ".docx",
      ".ehtml", ".eml",  ".eps",  ".exe",   ".flac",  ".gif",  ".gz",  ".htm",  ".html", ".ico",  ".ics",
      ".jfif",  ".jpeg", ".jpg",  ".js",    ".json",  ".m4a",  ".mjs", ".mp3",  ".mp4",  ".oga",  ".ogg",
      ".ogv",   ".opus", ".pdf",  ".pjp",   ".pjpeg", ".png",  ".ppt", ".pptx", ".ps",   ".rdf",  ".rtf",
      ".shtml", ".svg",  ".text", ".tif",   ".tiff",  ".txt",  ".vtt", ".wasm", ".wav",  ".webm", ".webp",
      ".xbl",   ".xbm",  ".xht",  ".xhtml", ".xls",   ".xlsx", ".xml", ".xsl",  ".zip",
  };
  for (const char* ext : all) EXPECT_TRUE(builtin_type(ext).has_value()) << ext;
  EXPECT_FALSE(builtin_type(".woff2").has_value());
  EXPECT_FALSE(builtin_type("").has_value());
}

TEST(BuiltinType, FrontEndRows) {
  struct Case {
    const char* ext;
    const char* type;
  };
  // Each row fixes the exact string, including the charset parameter on text types; the upper-case
  // rows check that matching ignores case.
  const Case cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTM", "text/html; charset=utf-8"},
      {".shtml", "text/html; charset=utf-8"},
      {".ehtml", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".xbl", "text/xml; charset=utf-8"},
      {".PNG", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jfif", "image/jpeg"},
      {".pjp", "image/jpeg"},
      {".pjpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".bin", "application/octet-stream"},
      {".com", "application/octet-stream"},
      {".exe", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto t = builtin_type(c.ext);
    ASSERT_TRUE(t.has_value()) << c.ext;
    EXPECT_EQ(*t, c.type) << c.ext;
  }
}

TEST(MimeDatabase, ParsesMimeTypesFormat) {
  // The input mixes tab and space separators, a trailing comment, a CRLF ending, a type with its
  // own parameter, a duplicated extension and a type with no extensions.
  const MimeDatabase db = MimeDatabase::parse(
      "# comment line\n"
      "application/javascript\t\tjs mjs\n"
      "font/woff2\t\t\t\twoff2 # trailing comment\n"
      "text/markdown md markdown\r\n"
      "text/x-foo; charset=latin1 foo\n"
      "application/x-first  dup\n"
      "application/x-second dup\n"
      "application/no-extensions\n");
  EXPECT_EQ(db.find(".woff2"), "font/woff2");
  EXPECT_EQ(db.find(".WOFF2"), "font/woff2");
  // The file gives text/markdown without a parameter, yet lookups return it with charset=utf-8
  // added.
  EXPECT_EQ(db.find(".md"), "text/markdown; charset=utf-8");
  EXPECT_EQ(db.find(".markdown"), "text/markdown; charset=utf-8");
  // When two lines name the same extension, the first line wins.
  EXPECT_EQ(db.find(".dup"), "application/x-first");
  // Words after # are comment text, so "comment" never becomes an extension.
  EXPECT_FALSE(db.find(".comment").has_value());
  // Built-in rows win over the host's database.
  EXPECT_EQ(type_by_extension(".js", db), "text/javascript; charset=utf-8");
  // woff2 exists only in the parsed database, so the lookup falls through the built-in table to
  // it.
  EXPECT_EQ(type_by_extension(".woff2", db), "font/woff2");
  EXPECT_FALSE(type_by_extension("", db).has_value());
  EXPECT_FALSE(type_by_extension(".nothing", db).has_value());
}

// A file that cannot be opened gives an empty database rather than an error.
TEST(MimeDatabase, MissingFileIsEmpty) { EXPECT_TRUE(MimeDatabase::load("/nonexistent/mime.types").empty()); }

TEST(MimeDatabase, HostDatabaseCompletesTheTable) {
  const MimeDatabase host = MimeDatabase::load("/etc/mime.types");
  if (host.empty()) GTEST_SKIP() << "no /etc/mime.types on this host";
  // .woff2 is not built in; Debian's media-types lists it.
  EXPECT_EQ(type_by_extension(".woff2"), host.find(".woff2"));
  // The one-argument type_by_extension must agree with the loaded host file and actually find
  // .woff2.
  EXPECT_TRUE(type_by_extension(".woff2").has_value());
}

}  // namespace
}  // namespace lista::routing
