// Launch at login and the instance lock, without a desktop.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_helpers.h"
#include "paths.h"
#include "platform/autostart.h"
#include "platform/instance.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

// Each case pairs a path with its exact Exec value. The whole path is put in double quotes and %
// is doubled. A quote, $ and ` each get two backslashes in front, and one backslash becomes four.
// Spaces and non-ASCII UTF-8 such as zoé pass through unchanged.
TEST(AutostartEntry, TheExecValueStartsExactlyThePath) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {"/opt/tolvrane/tolvrane-drive", "\"/opt/tolvrane/tolvrane-drive\""},
      {"/home/zoé/Mes Applis/tolvrane-drive", "\"/home/zoé/Mes Applis/tolvrane-drive\""},
      {"/a/100%/b", "\"/a/100%%/b\""},
      {"/a/\"q\"/b", "\"/a/\\\\\"q\\\\\"/b\""},
      {"/a/$HOME/`x`", "\"/a/\\\\$HOME/\\\\`x\\\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
  };
  for (const auto& c : cases) {
    auto exec = platform::desktop_exec_value(c.path);
    ASSERT_TRUE(exec.ok()) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  // A newline, a control byte and bytes that are not valid UTF-8 are refused with an error value,
  // not escaped.
  for (std::string bad : {std::string("/a/\nb"), std::string("/a/\x01"), std::string("/a/\xff\xfe")}) {
    EXPECT_FALSE(platform::desktop_exec_value(bad).ok()) << bad;
  }
}

TEST(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  test::TempDir dir;
  auto autostart = platform::Autostart::create("/opt/Tolvrane Drive/tolvrane-drive", dir.path() / "autostart");
  ASSERT_TRUE(autostart.ok());
  ASSERT_TRUE(autostart->is_enabled().ok());
  EXPECT_FALSE(*autostart->is_enabled());
  EXPECT_TRUE(autostart->disable().ok()) << "no entry counts as removed";

  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_TRUE(*autostart->is_enabled());
  // The entry is written as com.tolvrane.drive.desktop inside the given folder. Each find includes
  // the surrounding newlines, so the Exec line must hold the quoted path, with its space, and
  // nothing else.
  const std::string text = test::read_file(dir.path() / "autostart" / "com.tolvrane.drive.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Tolvrane Drive/tolvrane-drive\"\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart->enable().ok()) << "enabling twice replaces the entry";

  ASSERT_TRUE(autostart->disable().ok());
  EXPECT_FALSE(*autostart->is_enabled());
  // After disable the folder is empty, which also shows that enabling twice left one file and not
  // two.
  EXPECT_TRUE(fs::is_empty(dir.path() / "autostart"));
}

// Writing a regular file named file puts dir/file/autostart under a file. create still succeeds;
// the failure only shows when enable tries to make the folder, and its message contains "création
// de".
TEST(AutostartEntry, AnUnusableFolderIsAnError) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto autostart = platform::Autostart::create("/usr/bin/tolvrane-drive", dir.path() / "file" / "autostart");
  ASSERT_TRUE(autostart.ok());
  Status done = autostart->enable();
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message().find("création de"), std::string::npos) << done.error().message();
  // A relative executable path is refused already by create, even with the folder argument left
  // out.
  EXPECT_FALSE(platform::Autostart::create("relative/tolvrane-drive").ok());
}

TEST(InstanceLock, OneHolderAtATimeAcrossProcesses) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config" / "instance.lock";
  bool elsewhere = true;
  // elsewhere starts true so that the EXPECT_FALSE below proves acquire wrote false, rather than
  // leaving the value as it was. The config folder does not exist yet, and acquire still succeeds.
  auto first = platform::InstanceLock::acquire(file, &elsewhere);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(elsewhere);

  // Another process cannot take it while this one holds it, and can once it is released.
  auto try_in_child = [&file]() {
    pid_t pid = fork();
    if (pid == 0) {
      bool held = false;
      auto lock = platform::InstanceLock::acquire(file, &held);
      // The exit code carries the child's result: 0 acquired, 2 refused because the lock is held
      // elsewhere, 3 any other failure. _exit leaves without running destructors, so the child
      // never cleans up the parent's TempDir.
      _exit(lock.ok() ? 0 : (held ? 2 : 3));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(try_in_child(), 2);
  (*first)->release();
  EXPECT_EQ(try_in_child(), 0);

  std::ofstream(dir.path() / "plain") << "x";
  // An unusable lock path fails, and the flag is explicitly set false so the caller can tell this
  // case from a running instance.
  auto unusable = platform::InstanceLock::acquire(dir.path() / "plain" / "instance.lock", &elsewhere);
  EXPECT_FALSE(unusable.ok());
  EXPECT_FALSE(elsewhere) << "an unusable folder is not another instance";
}

}  // namespace
}  // namespace tolvrane
