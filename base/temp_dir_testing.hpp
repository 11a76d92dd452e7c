#pragma once
// A fresh directory for a test, removed with everything in it when the object goes.
//
//   base::TempDir dir("identity_test");
//   write_private_file(dir.path() / "identity", bytes);

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

class TempDir {
 public:
  // Creates "<system temp>/<prefix>.XXXXXX"; throws when the directory cannot be made.
  explicit TempDir(std::string_view prefix = "corvanta") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace base
