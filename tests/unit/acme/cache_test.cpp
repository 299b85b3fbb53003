/*
 * Tests DirCache against a real temporary directory. It covers the modes given to created
 * directories and entry files, which names are refused, and replacement and removal. It also
 * checks that a failed or concurrent write never leaves a temporary file or a partly written entry
 * visible to get.
 */
#include "acme/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "temp_dir.hpp"

namespace lista::acme {
namespace {

using testing::list_dir;
using testing::TempDir;

// Keeps only the permission bits, so modes compare as 0700 or 0600. A failed stat is reported as a
// test failure, and the zeroed struct then yields mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DirCache, CreatesMissingParentsOwnerOnlyAndEntries0600) {
  TempDir tmp;
  mode_t old = ::umask(0);  // the modes must not depend on a lenient umask
  DirCache cache(tmp.str("a/b/certs"));
  auto put = cache.put("compras.example.org", "data");
  ::umask(old);
  ASSERT_TRUE(put.ok()) << put.error();
  // The intermediate parent is created owner-only as well, not just the cache directory itself.
  EXPECT_EQ(mode_of(tmp.str("a")), 0700u);
  EXPECT_EQ(mode_of(tmp.str("a/b/certs")), 0700u);
  EXPECT_EQ(mode_of(tmp.str("a/b/certs/compras.example.org")), 0600u);
  // Only the entry is listed, so put left no temporary file behind.
  EXPECT_EQ(list_dir(tmp.path() / "a/b/certs"), std::vector<std::string>{"compras.example.org"});
  EXPECT_EQ(*cache.get("compras.example.org"), "data");
}

TEST(DirCache, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  // Created with 0750 and then chmodded, so the starting mode does not depend on the umask.
  ASSERT_EQ(::mkdir(tmp.str("certs").c_str(), 0750), 0);
  ::chmod(tmp.str("certs").c_str(), 0750);
  DirCache cache(tmp.str("certs"));
  ASSERT_TRUE(cache.put("x", "1").ok());
  EXPECT_EQ(mode_of(tmp.str("certs")), 0750u);
}

TEST(DirCache, MissingEntriesAndBadNames) {
  TempDir tmp;
  DirCache cache(tmp.str("certs"));
  auto miss = cache.get("nothing");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().missing);
  // The error text quotes the requested name.
  EXPECT_NE(miss.error().text.find("\"nothing\""), std::string::npos);
  EXPECT_TRUE(cache.remove("nothing").ok()) << "removing a missing entry is no error";
  // Names that would leave the directory are never files of the cache.
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    auto r = cache.get(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Each bad name reads as a plain miss and cannot be written.
    EXPECT_TRUE(r.error().missing) << bad;
    EXPECT_FALSE(cache.put(bad, "x").ok()) << bad;
  }
  // A put of "../x" must not have created a file beside the cache directory.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x"));
}

TEST(DirCache, ReplaceAndRemove) {
  TempDir tmp;
  DirCache cache(tmp.str("certs"));
  ASSERT_TRUE(cache.put("e", "first").ok());
  ASSERT_TRUE(cache.put("e", "second").ok());
  EXPECT_EQ(*cache.get("e"), "second");
  // Replacing an existing name still leaves exactly one file.
  EXPECT_EQ(list_dir(tmp.path() / "certs"), std::vector<std::string>{"e"});
  ASSERT_TRUE(cache.remove("e").ok());
  // After removal, get reports a miss rather than another kind of error.
  EXPECT_TRUE(cache.get("e").error().missing);
}

TEST(DirCache, FailedWriteLeavesNoTemporaryFileAndOldEntry) {
  TempDir tmp;
  DirCache cache(tmp.str("certs"));
  ASSERT_TRUE(cache.put("e", "old").ok());
  // A deadline already past: written, then abandoned before the rename.
  auto late = cache.put("e", "new", std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(late.ok());
  // The old content stays readable, and the listing shows the abandoned write left no temporary
  // file.
  EXPECT_EQ(*cache.get("e"), "old");
  EXPECT_EQ(list_dir(tmp.path() / "certs"), std::vector<std::string>{"e"});

  if (::geteuid() != 0) {  // root ignores directory permissions
    ::chmod(tmp.str("certs").c_str(), 0500);
    // With the directory read-only, put fails; the listing below checks for leftovers after write
    // permission is restored.
    EXPECT_FALSE(cache.put("f", "x").ok());
    ::chmod(tmp.str("certs").c_str(), 0700);
    EXPECT_EQ(list_dir(tmp.path() / "certs"), std::vector<std::string>{"e"});
  }
}

TEST(DirCache, ReadersNeverSeeAPartialEntry) {
  TempDir tmp;
  DirCache cache(tmp.str("certs"));
  // Large values make each write last long enough for the reader to overlap it.
  const std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(cache.put("e", a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto r = cache.get("e");
      // Any failed read, or any content other than all 'a' or all 'b', counts as torn.
      if (!r.ok() || (*r != a && *r != b)) ++torn;
    }
  });
  // Alternates between b and a thirty times, starting with b at i = 0.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(cache.put("e", i % 2 ? a : b).ok());
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(list_dir(tmp.path() / "certs"), std::vector<std::string>{"e"});
}

}  // namespace
}  // namespace lista::acme
