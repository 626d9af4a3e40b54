/*
 * Tests the log output. RecordFormatter writes a record as one line: bracketed date, time, target
 * and level, then the text with every control character escaped. KeepOneFileSink appends to a
 * single file and starts it over when a line would take it past its limit. install_log_facility
 * sends info and above both to standard output and to that file, and keeps the folders and file
 * private. Records are built by hand with a fixed time so lines can be compared exactly. Standard
 * output is captured by pointing descriptor 1 at a file for the duration of the call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>

#include "app/log_setup.h"
#include "env.h"
#include "file_helpers.h"
#include "log.h"
#include "paths.h"

using namespace tolvrane::app;
namespace fs = std::filesystem;
using tolvrane::test::read_file;

namespace {

// A record with its texts kept alive (log_msg only views them).
struct Record {
  // Declared before msg so they are built first; msg is constructed from views into these two
  // strings.
  std::string target, text;
  spdlog::details::log_msg msg;
  Record(std::string t, spdlog::level::level_enum level, std::string x, std::int64_t unix_seconds)
      : target(std::move(t)), text(std::move(x)), msg(target, level, text) {
    // The record's time is replaced by the given second, so its formatted date and time are fixed.
    msg.time = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  }
  // Copying is refused because a copy's msg would still view the original's strings; record()
  // hands out a unique_ptr so the object never moves either.
  Record(const Record&) = delete;
  operator const spdlog::details::log_msg&() const { return msg; }
};

constexpr std::int64_t kAt = 1797399308;  // 2026-12-16 05:35:08 UTC

std::unique_ptr<Record> record(std::string target, spdlog::level::level_enum level, std::string text,
                               std::int64_t unix_seconds = kAt) {
  return std::make_unique<Record>(std::move(target), level, std::move(text), unix_seconds);
}

// Formats one record with a fresh RecordFormatter and returns the bytes exactly as they would be
// written.
std::string formatted(const spdlog::details::log_msg& msg) {
  RecordFormatter f;
  spdlog::memory_buf_t buf;
  f.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

// Lists the folder's entries, so a test can check that the sink left no second or renamed file.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// An empty text still gets the blank after the level, and line breaks in the text are written as
// the two characters backslash and letter, so the forged record stays inside the one real line.
TEST(LogRecord, Layout) {
  struct Case {
    spdlog::level::level_enum level;
    const char* target;
    const char* text;
    std::int64_t at;
    const char* line;
  };
  const Case cases[] = {
      {spdlog::level::warn, "tolvrane_drive_lib::config", "réglages illisibles", kAt,
       "[2026-12-16][05:35:08][tolvrane_drive_lib::config][WARN] réglages illisibles\n"},
      {spdlog::level::info, "tolvrane_drive_lib::webdav", "PROPFIND /Z → 207", 0,
       "[1970-01-01][00:00:00][tolvrane_drive_lib::webdav][INFO] PROPFIND /Z → 207\n"},
      {spdlog::level::err, "tolvrane_drive_lib::commands", "trousseau inaccessible : x", 951782400,
       "[2000-02-29][00:00:00][tolvrane_drive_lib::commands][ERROR] trousseau inaccessible : x\n"},
      {spdlog::level::info, "t", "", 1797465599,
       "[2026-12-16][23:59:59][t][INFO] \n"},
      // A name from the drive may hold line breaks: the record stays one line, and nothing in it
      // can pass for a record of its own.
      {spdlog::level::warn, "tolvrane_drive_lib::sync", "a\nb\r\n[2026-12-16][05:35:08][t][ERROR] faux", kAt,
       "[2026-12-16][05:35:08][tolvrane_drive_lib::sync][WARN] a\\nb\\r\\n[2026-12-16][05:35:08][t][ERROR] faux\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted(*record(c.target, c.level, c.text, c.at)), c.line);
}

TEST(LogRecord, EveryControlCharacterIsEscaped) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x1b]0;titre\x07", "\\x1b[2J\\x1b]0;titre\\x07"},  // terminal controls
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"nel\u0085csi\u009b", "nel\\u0085csi\\u009b"},  // the C1 controls, as UTF-8
      {"été … 日本 \u00a0", "été … 日本 \u00a0"},         // the rest is left as it is
      {"\xc2", "\xc2"},                                      // a cut sequence, not a control
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted(*record("t", spdlog::level::warn, c.text)), "[2026-12-16][05:35:08][t][WARN] " + c.written + "\n")
        << c.written;
  }
}

// The line is 50 bytes, so the cases sit around 40000 bytes: 39950 plus 50 makes 40000 and is
// appended, while 39951 and 39990 would go past and start the file over. The folder always holds
// just the one file.
TEST(LogFile, KeepsOneFileAtTheLimit) {
  tolvrane::test::TempDir dir;
  const fs::path file = dir.path() / "tolvrane-drive.log";
  // The text length is 50 minus the 33 bytes of date, time, target, level, blank and newline, so
  // the whole line is exactly 50 bytes.
  const auto rec = record("t", spdlog::level::info, std::string(50 - std::string("[2026-12-16][05:35:08][t][INFO] \n").size(), 'x'));
  const spdlog::details::log_msg& msg = *rec;
  ASSERT_EQ(formatted(msg).size(), 50u);

  struct Case {
    std::size_t existing;
    bool starts_new_file;
  };
  const Case cases[] = {{39990, true}, {39950, false}, {39951, true}, {0, false}};
  for (const auto& c : cases) {
    fs::remove(file);
    { std::ofstream(file, std::ios::binary) << std::string(c.existing, 'o'); }
    {
      // Opened after the old content is written so it sees that size, and closed by the scope
      // before the file is read back.
      KeepOneFileSink sink(file);
      sink.log(msg);
    }
    const std::string content = read_file(file);
    if (c.starts_new_file) {
      EXPECT_EQ(content, formatted(msg)) << c.existing;
    } else {
      EXPECT_EQ(content.size(), c.existing + 50) << c.existing;
      EXPECT_EQ(content.substr(c.existing), formatted(msg));
    }
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"tolvrane-drive.log"}) << c.existing;
  }
}

// With a limit of 1000 and 100-byte lines, the first 10 lines fill the file, the 11th starts it
// over, and so again at the 21st. The 5 lines written after that leave 500 bytes.
TEST(LogFile, RotatesAgainAndAgainWithinOneRun) {
  tolvrane::test::TempDir dir;
  const fs::path file = dir.path() / "tolvrane-drive.log";
  KeepOneFileSink sink(file, 1000);
  const auto rec = record("t", spdlog::level::info, std::string(67, 'y'));  // 100 bytes a line
  const spdlog::details::log_msg& msg = *rec;
  for (int i = 0; i < 25; ++i) sink.log(msg);
  sink.flush();
  EXPECT_EQ(fs::file_size(file), 500u);  // 10 + 10 written and dropped, 5 in the new file
  EXPECT_EQ(folder_names(dir.path()).size(), 1u);

  // A single record longer than the limit still gets written, whole.
  sink.log(*record("t", spdlog::level::info, std::string(2000, 'z')));
  sink.flush();
  // 500 plus this 2033-byte line would pass the limit, so the file starts over and holds only this
  // line: 32 bytes of prefix and blank, 2000 letters and the newline.
  EXPECT_EQ(fs::file_size(file), 32u + 2000u + 1u);
}

// Standard output while `run` runs, as text.
template <class F>
std::string stdout_of(const fs::path& captured, F run) {
  // Buffered output is flushed before descriptor 1 is swapped, so it does not land in the capture,
  // and flushed again after run so everything written reaches the file before the original
  // descriptor is restored.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  run();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return read_file(captured);
}

// The hostile name must give exactly one line, with no NUL or escape byte, in both the file and
// standard output. Only the length of the leading date and time is checked, since the record
// carries the current clock.
TEST(LogFacility, ANameFromTheDriveIsOneLineInTheFileAndOnStandardOutput) {
  tolvrane::test::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  // A name as a hostile drive could list it: a forged record after a line break, a NUL, and
  // controls that would clear the terminal showing the log.
  const std::string name = "rapport\n[2026-12-16][05:35:08][tolvrane_drive_lib::sync][INFO] passe terminée" +
                           std::string(1, '\0') + "\x1b[2J\r.pdf";
  tolvrane::Status installed;
  const std::string out_text = stdout_of(dir.path() / "stdout.txt", [&] {
    installed = install_log_facility(logs);
    tolvrane::logging::logger("tolvrane_drive_lib::sync").warn("téléchargement de {} refusé", name);
    // The sinks are removed while output is still captured, so nothing further goes to the
    // captured descriptor.
    tolvrane::logging::set_sinks({});
  });
  ASSERT_TRUE(installed.ok());
  const std::string written =
      "][tolvrane_drive_lib::sync][WARN] téléchargement de rapport\\n[2026-12-16][05:35:08][tolvrane_drive_lib::sync]"
      "[INFO] passe terminée\\x00\\x1b[2J\\r.pdf refusé\n";
  for (const std::string& text : {read_file(logs / "tolvrane-drive.log"), out_text}) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    ASSERT_EQ(text.size(), std::string("[2026-12-16][05:35:08").size() + written.size()) << text;
    EXPECT_EQ(text.substr(text.size() - written.size()), written);
  }
}

// Only the warn and info lines are written; debug and trace calls leave nothing, so each output
// holds exactly two newlines.
TEST(LogFacility, InfoAndAboveToStandardOutputAndTheFile) {
  tolvrane::test::TempDir dir;
  const fs::path logs = dir.path() / "state" / "com.tolvrane.drive" / "logs";
  const fs::path captured = dir.path() / "stdout.txt";

  // Descriptor 1 is swapped by hand here, as stdout_of does, so the facility is installed while
  // standard output points at the capture file.
  std::fflush(stdout);
  int saved = ::dup(1);
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);

  auto installed = install_log_facility(logs);
  auto& lg = tolvrane::logging::logger("tolvrane_drive_lib::config");
  lg.warn("settings.json illisible");
  lg.debug("never written");
  tolvrane::logging::logger("tolvrane_drive_lib::webdav").trace("never written either");
  tolvrane::logging::logger("tolvrane_drive_lib::sync").info("passe terminée");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  tolvrane::logging::set_sinks({});

  ASSERT_TRUE(installed.ok());
  const std::string file_text = read_file(logs / "tolvrane-drive.log");
  const std::string out_text = read_file(captured);
  for (const std::string& text : {file_text, out_text}) {
    EXPECT_NE(text.find("][tolvrane_drive_lib::config][WARN] settings.json illisible\n"), std::string::npos) << text;
    EXPECT_NE(text.find("][tolvrane_drive_lib::sync][INFO] passe terminée\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("never written"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

// With a umask of 022, new folders would get 0755 and files 0644; every folder the facility
// creates, parents included, must be 0700 and the log file 0600.
TEST(LogFacility, TheLogFolderAndFileAreTheUsersAloneWhateverTheUmask) {
  tolvrane::test::TempDir dir;
  tolvrane::test::ScopedUmask umask(022);
  const fs::path own = dir.path() / "state" / "com.tolvrane.drive";
  const fs::path logs = own / "logs";
  const fs::path file = logs / "tolvrane-drive.log";
  ASSERT_TRUE(install_log_facility(logs).ok());
  tolvrane::logging::logger("t").info("premier");
  tolvrane::logging::set_sinks({});
  EXPECT_EQ(tolvrane::test::mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(tolvrane::test::mode_of(own), 0700u);
  EXPECT_EQ(tolvrane::test::mode_of(logs), 0700u);
  EXPECT_EQ(tolvrane::test::mode_of(file), 0600u);

  // An older, wider file is narrowed (its folder, by the start-up); a file begun anew at the
  // limit is private too.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(install_log_facility(logs).ok());
  tolvrane::logging::set_sinks({});
  EXPECT_EQ(tolvrane::test::mode_of(file), 0600u);
  {
    // Lines of 93 bytes against a limit of 200: the third line would make 279, so the file keeps
    // starting over, ends under 200 bytes, and each new file is 0600 too.
    KeepOneFileSink sink(file, 200);
    for (int i = 0; i < 10; ++i) sink.log(*record("t", spdlog::level::info, std::string(60, 'r')));
  }
  EXPECT_LT(fs::file_size(file), 200u);
  EXPECT_EQ(tolvrane::test::mode_of(file), 0600u);
}
