/*
 * Gives the source and build roots from macros set at build time, and makes unique temporary
 * folders with mkdtemp that are removed with their contents on destruction.
 */
#include "paths.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tolvrane::test {

std::filesystem::path source_dir() { return TOLVRANE_SOURCE_DIR; }
std::filesystem::path binary_dir() { return TOLVRANE_BINARY_DIR; }

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + templ);
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tolvrane::test
