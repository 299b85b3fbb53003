// Path cleaning and the escapings used by the router and the static files.
#include <gtest/gtest.h>

#include "routing/clean_path.hpp"
#include "routing/escaping.hpp"

namespace lista::routing {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//productos", "/productos"},
      {"/a//b///c", "/a/b/c"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/x/../productos", "/productos"},
      {"/a/b/../../c", "/c"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/", "/a/b/"},
      {"/...", "/..."},
      {"/%2e%2e/a", "/%2e%2e/a"},  // escapes are names, not dots
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << '"' << c.in << '"';
}

TEST(PercentDecode, DecodesAndRejectsBrokenEscapes) {
  EXPECT_EQ(percent_decode("/producto%73"), "/productos");
  EXPECT_EQ(percent_decode("/a%20b%2Fc%2fd+e"), "/a b/c/d+e");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("/a%2"));
  EXPECT_FALSE(percent_decode("/a%zz"));
  EXPECT_FALSE(percent_decode("/a%g0"));
}

TEST(HtmlEscape, FiveCharacters) {
  EXPECT_EQ(html_escape("a b&c<d>e\"f'g/h"), "a b&amp;c&lt;d&gt;e&#34;f&#39;g/h");
}

TEST(EscapeRelativeHref, Table) {
  struct Case {
    const char* name;
    const char* href;
  };
  const Case cases[] = {
      {"a b&c.txt", "a%20b&c.txt"},
      {"img/", "img/"},
      {"10:30.txt", "./10:30.txt"},
      {"dir:x/", "./dir:x/"},
      {"Az09-._~$&+,/:;=@", "Az09-._~$&+,/:;=@"},  // colon only after the first "/"
      {"q\"<'>?#%.txt", "q%22%3C%27%3E%3F%23%25.txt"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\x01\x7F", "%01%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_relative_href(c.name), c.href) << c.name;
}

}  // namespace
}  // namespace lista::routing
