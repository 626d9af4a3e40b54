// Start-up of the real executable with a temporary home: what the settings file makes of the
// start, and the setup failures that end the program with 101 and the setup hook's text.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "e2e/desktop.h"
#include "env.h"
#include "file_helpers.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
namespace fs = std::filesystem;

namespace {

// The start of the single stderr line a failed setup leaves; each case below adds its own cause
// after it.
constexpr const char* kSetupFailure = "Failed to setup app: error encountered during setup hook: ";

// The program in `desktop`'s home until its page has loaded (setup is over by then).
std::vector<std::string> start_until_loaded(Desktop& desktop) {
  // Lines from earlier starts in the same home are counted first, so only a new "page chargée"
  // line ends the wait. On a second start, for example, the count must go from 1 to 2.
  const std::size_t loaded_before = log_lines_with(desktop.log_file(), "page chargée").size();
  Child program({TOLVRANE_EXECUTABLE}, desktop.env, -1, desktop.home.path() / "stdout.log");
  wait_for_event([&] { return log_lines_with(desktop.log_file(), "page chargée").size() > loaded_before; });
  // The program is stopped as soon as its page has loaded, and the full log is returned.
  program.stop();
  return read_lines(desktop.log_file());
}

TEST(Setup, WhatTheSettingsFileMakesOfTheStart) {
  // Every key is present with the expected type, so this file is read without a warning.
  const std::string valid =
      R"({"webdavUrl":"https://dav.example.org","appUrl":"https://app.example.org","username":null,"org":null,)"
      R"("syncRoot":null,"syncZone":null,"deviceName":"PC","forcedWritable":["/Z"],"forcedReadonly":[],"notifications":true})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    int warnings;                        // "settings.json illisible" records
    bool kept_aside;                     // copied to settings.json.illisible
  };
  // Invalid JSON, a missing deviceName and a repeated key each log one warning and are kept aside.
  // The file with bytes that are not UTF-8 is kept aside without any warning, which is why
  // warnings and kept_aside are checked separately.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 0, false},
      {"valid", valid, 0, false},
      {"invalid JSON", std::string("{\"webdavUrl\": "), 1, true},
      {"no deviceName", std::string(R"({"webdavUrl":"https://a","appUrl":"https://b"})"), 1, true},
      {"a key twice", std::string(R"({"webdavUrl":"https://a","webdavUrl":"https://b","appUrl":"https://c","deviceName":"d"})"), 1, true},
      {"not UTF-8", std::string("{\"webdavUrl\":\"https://a\",\"appUrl\":\"https://b\",\"deviceName\":\"Soci\xe9t\xe9\"}"), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh home, so no case sees another's files.
    Desktop desktop;
    const fs::path settings = desktop.config_dir() / "settings.json";
    // With no content given, no file is written at all.
    if (c.content) test::write_file(settings, *c.content);
    auto lines = start_until_loaded(desktop);
    ASSERT_FALSE(log_lines_with(desktop.log_file(), "page chargée").empty()) << "the program did not come up";
    EXPECT_EQ(log_lines_with(desktop.log_file(), "][tolvrane_drive_lib::config][WARN] settings.json illisible (").size(),
              static_cast<std::size_t>(c.warnings));
    // The same count taken over all WARN lines: the unreadable file is the only thing warned
    // about.
    EXPECT_EQ(log_lines_with(desktop.log_file(), "[WARN]").size(), static_cast<std::size_t>(c.warnings))
        << "no other warning";
    if (c.content) {
      // Whatever is read, the original file is left as it was; the copy goes aside instead.
      EXPECT_EQ(test::read_file(settings), *c.content) << "the file is left as it was";
    } else {
      EXPECT_FALSE(fs::exists(settings)) << "no settings file is written at start";
    }
    EXPECT_EQ(fs::exists(desktop.config_dir() / "settings.json.illisible"), c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(test::read_file(desktop.config_dir() / "settings.json.illisible"), *c.content);
    }
    // state.db is made in every case, whether the settings were readable or not.
    EXPECT_TRUE(fs::exists(desktop.config_dir() / "state.db"));
  }
}

// Every file and folder of the agent's own folders (configuration, cache, state with the logs) and
// its permission bits; links are not followed.
std::map<fs::path, unsigned> own_modes(const Desktop& desktop) {
  // Maps each path to its permission bits. An area that does not exist is skipped, and links
  // inside are left out.
  std::map<fs::path, unsigned> out;
  for (const char* area : {"config", "cache", "state"}) {
    const fs::path root = desktop.home.path() / area / "com.tolvrane.drive";
    if (!fs::exists(root)) continue;
    out[root] = test::mode_of(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_symlink()) out[entry.path()] = test::mode_of(entry.path());
    }
  }
  return out;
}

TEST(Setup, TheAgentsFilesAreTheUsersAloneAfterAFreshStartAndAfterAStartOverWiderOnes) {
  // With umask 022, new files would be 0644 and folders 0755, so the 0600 and 0700 checked below
  // come from the program itself.
  test::ScopedUmask umask(022);
  Desktop desktop;
  start_until_loaded(desktop);
  ASSERT_FALSE(log_lines_with(desktop.log_file(), "page chargée").empty()) << "the program did not come up";
  auto modes = own_modes(desktop);
  // These must exist after a first start: the config folder, state.db, the log folder and log
  // file, and the cache folder.
  for (const fs::path& expected :
       {desktop.config_dir(), desktop.config_dir() / "state.db", desktop.log_file().parent_path(), desktop.log_file(),
        desktop.home.path() / "cache" / "com.tolvrane.drive"}) {
    EXPECT_TRUE(modes.count(expected)) << expected << " was not made";
  }
  for (const auto& [path, mode] : modes) {
    EXPECT_EQ(mode, fs::is_directory(path) ? 0700u : 0600u) << path;
  }

  // As an older version left them: readable by everyone, a settings file among them.
  test::write_file(desktop.config_dir() / "settings.json",
                   R"({"webdavUrl":"https://dav.example.org","appUrl":"https://app.example.org","deviceName":"PC"})");
  // Every path is widened to 0755 or 0644 before the second start.
  for (const auto& [path, mode] : own_modes(desktop)) {
    ::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644);
  }
  start_until_loaded(desktop);
  // Two lines in all, one per start, since the log stays in the same home.
  ASSERT_EQ(log_lines_with(desktop.log_file(), "page chargée").size(), 2u) << "the program did not come up again";
  modes = own_modes(desktop);
  EXPECT_TRUE(modes.count(desktop.config_dir() / "settings.json"));
  for (const auto& [path, mode] : modes) {
    EXPECT_EQ(mode, fs::is_directory(path) ? 0700u : 0600u) << path;
  }
}

TEST(Setup, AStateDatabaseOrFolderThatCannotBeUsedEndsStartUpWith101) {
  // Each case spoils the home in its own way before a start that must fail.
  struct Case {
    const char* name;
    std::function<void(Desktop&)> prepare;
    std::string cause;  // how the hook's text goes on
  };
  const std::vector<Case> cases = {
      {"garbage state.db",
       [](Desktop& d) { test::write_file(d.config_dir() / "state.db", std::string(4096, 'G')); },
       "Base d'état locale : "},
      {"configuration folder under a file",
       [](Desktop& d) {
         test::write_file(d.home.path() / "not-a-folder", "x");
         // XDG_CONFIG_HOME points below a plain file, so the configuration folder cannot be
         // created.
         d.env["XDG_CONFIG_HOME"] = (d.home.path() / "not-a-folder" / "config").string();
       },
       "Base d'état locale : création de "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    c.prepare(desktop);
    // The program is run to its end, with a limit of 60000 ms.
    RunResult r = run_to_end({TOLVRANE_EXECUTABLE}, desktop.env, 60000);
    EXPECT_EQ(r.exit_code, 101) << r.err;
    // rfind at 0 returning 0 means stderr starts with the setup failure text followed by the
    // case's cause.
    EXPECT_EQ(r.err.rfind(std::string(kSetupFailure) + c.cause, 0), 0u) << r.err;
    // The only newline is the last character, so stderr holds exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

}  // namespace

namespace {

// The install target puts the program, its desktop entry and its icons where a desktop finds them.
TEST(Install, TheProgramItsDesktopEntryAndItsIcons) {
  // cmake installs into an empty temporary prefix, with a PATH of system folders only.
  test::TempDir prefix;
  Env env;
  env["PATH"] = "/usr/bin:/bin";
  RunResult installed = run_to_end({TOLVRANE_CMAKE_COMMAND, "--install", TOLVRANE_BINARY_DIR, "--prefix",
                                    prefix.path().string()},
                                   env, 120000);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  // The installed program must be executable.
  EXPECT_EQ(::access((prefix.path() / "bin" / "tolvrane-drive").c_str(), X_OK), 0);
  const std::string entry = test::read_file(prefix.path() / "share/applications/com.tolvrane.drive.desktop");
  // Each line but the first is searched for with a newline on both sides, so only a whole line
  // matches.
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Tolvrane Drive\n",
                           "\nExec=tolvrane-drive\n", "\nIcon=com.tolvrane.drive\n", "\nStartupWMClass=tolvrane-drive\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  }
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    const std::string png = test::read_file(prefix.path() / "share/icons/hicolor" / dir / "apps/com.tolvrane.drive.png");
    // More than 24 bytes are needed so the width and height words at offsets 16 and 20 can be
    // read.
    ASSERT_GT(png.size(), 24u) << dir;
    // Bytes 1 to 3 of the PNG signature spell PNG.
    EXPECT_EQ(png.substr(1, 3), "PNG") << dir;
    // Reads four bytes as a big-endian number. Each byte is cast to unsigned char first, so bytes
    // of 0x80 and above add no sign bits. For a 48-pixel icon, the bytes 00 00 00 30 give 48.
    auto be32 = [&png](std::size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    // Offsets 16 and 20 hold the width and height from the IHDR chunk, and both must equal the
    // size named by the folder.
    EXPECT_EQ(be32(16), static_cast<unsigned>(size)) << dir;
    EXPECT_EQ(be32(20), static_cast<unsigned>(size)) << dir;
  }
}

}  // namespace
