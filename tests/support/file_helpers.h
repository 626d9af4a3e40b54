#pragma once
// Whole-file reads and writes for test set-ups and checks.

#include <filesystem>
#include <string>

namespace tolvrane::test {

// The file's bytes; throws std::runtime_error when it cannot be read (a missing file is a fault
// of the test, not an empty text).
std::string read_file(const std::filesystem::path& path);
// Creates the parent folders, then writes `content` over the file; throws when it cannot.
void write_file(const std::filesystem::path& path, const std::string& content);
// The permission bits of a file or folder (a link: of what it points to); throws when there is none.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace tolvrane::test
