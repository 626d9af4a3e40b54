#pragma once
#include <filesystem>
#include <string>

namespace tolvrane::test {

// Root of the source tree (fixtures, server launchers).
std::filesystem::path source_dir();
// Root of the build tree.
std::filesystem::path binary_dir();

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tolvrane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvrane::test
