// A fresh directory under the system temporary directory, removed with its
// contents when the test ends.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace lista::acme::testing {

// Each instance names its directory from two random_device draws, so tests running at once get
// separate directories.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("lista-acme-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back to the top directory first, since remove_all cannot clear a
    // directory it may not read. Both calls take an error_code, so the destructor cannot throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& sub = "") const { return (path_ / sub).string(); }

 private:
  std::filesystem::path path_;
};

// Names are returned sorted, so tests need not depend on directory order. A missing directory
// yields an empty list through the error_code.
inline std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lista::acme::testing
