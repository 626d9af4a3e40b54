/*
 * Sets up logging. Each record becomes one line with a UTC timestamp, the logger name and the
 * level, and its text is escaped so it cannot break lines or drive a terminal. Records at info and
 * above go to standard output. When the log folder can be made private, they also go to a single
 * file that is removed and started again once a record would push it past its limit.
 */
#include "app/log_setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "files.h"
#include "log.h"

namespace tolvrane::app {

// Critical folds into ERROR; any other level (off or unknown) shows as INFO.
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "INFO";
  }
}

// tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 for a four-digit year and a
// one-based month.
void RecordFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                 std::string_view(msg.logger_name.data(), msg.logger_name.size()), level_name(msg.level));
  append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  dest.push_back('\n');
}

void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      dest.append(std::string_view("\\n"));
    } else if (c == '\r') {
      dest.append(std::string_view("\\r"));
    } else if (c == '\t') {
      dest.append(std::string_view("\\t"));
    } else if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(dest), "\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: the C1 controls (NEL breaks lines, CSI drives terminals).
      fmt::format_to(std::back_inserter(dest), "\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      dest.push_back(static_cast<char>(c));
    }
  }
}

std::unique_ptr<spdlog::formatter> RecordFormatter::clone() const { return std::make_unique<RecordFormatter>(); }

KeepOneFileSink::KeepOneFileSink(std::filesystem::path path, std::uint64_t limit)
    : path_(std::move(path)), limit_(limit) {
  set_formatter_(std::make_unique<RecordFormatter>());
  open_file(false);
}

KeepOneFileSink::~KeepOneFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

// With truncate the file starts empty; otherwise size_ is the file's current size, or 0 when that
// cannot be read. If opening fails, file_ stays null and records are dropped until a later open
// succeeds.
void KeepOneFileSink::open_file(bool truncate) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // The log names the user's files: it is theirs alone, whatever the umask or an older file's mode.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                        files::kPrivateFileMode);
  if (fd >= 0) {
    struct stat st {};
    // The mode given to open applies only when the file is created, so an existing regular file is
    // corrected here.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != files::kPrivateFileMode) {
      (void)::fchmod(fd, files::kPrivateFileMode);
    }
    file_ = ::fdopen(fd, "ab");
    if (file_ == nullptr) ::close(fd);
  }
  size_ = 0;
  if (file_ != nullptr && !truncate) {
    std::error_code ec;
    auto existing = std::filesystem::file_size(path_, ec);
    if (!ec) size_ = existing;
  }
}

void KeepOneFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // The size_ > 0 test lets a single record longer than the limit still be written to an empty
  // file. With limit 100 and size 90, a 20-byte line gives 110 > 100, so the file is replaced and
  // the line opens the new one.
  if (size_ + line.size() > limit_ && size_ > 0) {
    // Keep one: the old file goes, the record starts the new one.
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    open_file(true);
  }
  if (file_ == nullptr) {
    open_file(false);  // the folder may have come back
    if (file_ == nullptr) return;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) {
    size_ += line.size();
  } else {
    // A short write leaves the size unknown: count it as full so the next record starts afresh.
    size_ = limit_;
  }
  // Flushed after each record so the file holds every line written so far.
  std::fflush(file_);
}

void KeepOneFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

// Standard output is set up first, so if the folder cannot be made private, records still go there
// and the caller gets the error.
Status install_log_facility(const std::filesystem::path& dir) {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(std::make_unique<RecordFormatter>());
  out->set_level(spdlog::level::info);
  Status made = files::make_private_folder(dir);
  if (!made.ok()) {
    logging::set_sinks({out});
    return made;
  }
  auto file = std::make_shared<KeepOneFileSink>(dir / "tolvrane-drive.log");
  file->set_level(spdlog::level::info);
  logging::set_sinks({out, file});
  return {};
}

Status install_log_facility() {
  auto dir = files::log_dir();
  if (!dir.ok()) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(std::make_unique<RecordFormatter>());
    out->set_level(spdlog::level::info);
    logging::set_sinks({out});
    return dir.error();
  }
  return install_log_facility(*dir);
}

}  // namespace tolvrane::app
