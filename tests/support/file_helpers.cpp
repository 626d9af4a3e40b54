/*
 * Throwing wrappers for whole-file reads and writes and for permission bits, used by test set-ups:
 * each reports failure with a std::runtime_error naming the path instead of returning a flag.
 */
#include "file_helpers.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tolvrane::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Reads in binary mode to the end of the stream, so the bytes come back unchanged.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing before the stream check makes a failed write show up here rather than unnoticed at
  // close.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // Keeps the permission, setuid, setgid and sticky bits and drops the type bits: a regular file
  // with 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace tolvrane::test
