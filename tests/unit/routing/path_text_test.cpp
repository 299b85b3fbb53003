// Path cleaning and the escapings used by the router and the static files.
#include <gtest/gtest.h>

#include "routing/clean_path.hpp"
#include "routing/escaping.hpp"

namespace lista::routing {
namespace {

// clean_path returns a path starting with "/", collapses repeated slashes, drops "." segments and
// resolves ".." without rising above the root. A trailing slash in the input is kept. Names such
// as "..." and "..b" are not dot segments, and percent escapes are left untouched.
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

// Bytes outside a safe set become uppercase %XX escapes. A name whose first segment holds a colon
// gets a "./" prefix so the colon cannot be read as a URL scheme.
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
