#pragma once
// The program's log facility: records of level Info and above, to standard output and to
// "tolvrane-drive.log" in the log folder, one line each: "[date][time][target][LEVEL] message".

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error.h"

namespace tolvrane::app {

inline constexpr std::uint64_t kLogSizeLimit = 40000;

// "[2026-12-16][05:35:08][tolvrane_drive_lib::config][WARN] message\n", date and time in UTC.
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// Appends `text` with every control character escaped: line feed, carriage return and tab as
// "\n", "\r" and "\t", the other C0 controls, NUL and DEL as "\xNN", the C1 controls as "\u00NN".
// Messages carry names from the drive and the disk: so escaped, a record stays one line, no text
// can pass for a record of its own, and none drives the terminal that shows the log.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest);

// The level name of a record ("ERROR", "WARN", "INFO", ...).
const char* level_name(spdlog::level::level_enum level);

// A log file that keeps only itself: when a record would carry the file past the limit, the
// file is deleted and begun anew, and the record goes into the new file. No older copy remains.
class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  KeepOneFileSink(std::filesystem::path path, std::uint64_t limit = kLogSizeLimit);
  ~KeepOneFileSink() override;
  const std::filesystem::path& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open_file(bool truncate);
  std::filesystem::path path_;
  std::uint64_t limit_;
  std::uint64_t size_ = 0;
  std::FILE* file_ = nullptr;
};

// Installs the two outputs for every logger. When the log folder cannot be made, records still go
// to standard output and the reason is returned.
Status install_log_facility();
Status install_log_facility(const std::filesystem::path& dir);

}  // namespace tolvrane::app
