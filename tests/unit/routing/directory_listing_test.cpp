/*
 * Tests render_listing, which turns (name, is-directory) entries into a fixed HTML page inside a
 * pre element. It also tests read_directory, which reads entries from an open descriptor and
 * reports failure as an errno value. Directories get a trailing slash in both href and text, and
 * non-ASCII bytes are percent-escaped only in the href.
 */
#include "routing/directory_listing.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace lista::routing {
namespace {

TEST(RenderListing, SortsByBytesNotByLocale) {
  // "Z" < "a" < "z" < "é" (0xC3) in byte order; a case-insensitive or
  // locale-aware sort would order them differently.
  const std::string page =
      render_listing({{"\xC3\xA9t\xC3\xA9", false}, {"zeta", true}, {"alfa", false}, {"Zulu", false}});
  EXPECT_EQ(page,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"Zulu\">Zulu</a>\n"
            "<a href=\"alfa\">alfa</a>\n"
            "<a href=\"zeta/\">zeta/</a>\n"
            "<a href=\"%C3%A9t%C3%A9\">\xC3\xA9t\xC3\xA9</a>\n"
            "</pre>\n");
}

TEST(RenderListing, EmptyDirectory) {
  EXPECT_EQ(render_listing({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
}

TEST(ReadDirectory, FailsWithErrnoOnANonDirectory) {
  // Any regular file will do; the /proc fallback covers hosts without /etc/hostname, and the test
  // fails if neither opens.
  http::UniqueFd fd(::open("/etc/hostname", O_RDONLY | O_CLOEXEC));
  if (!fd) fd = http::UniqueFd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto entries = read_directory(std::move(fd));
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error(), ENOTDIR);
}

}  // namespace
}  // namespace lista::routing
