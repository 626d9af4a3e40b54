// The platform's known folders from the XDG variables and the user-dirs file. GLib reads them
// once per process, so each case runs in a child process of its own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_helpers.h"
#include "paths.h"
#include "platform/known_folders.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

// The two lines a child printed: each is a path, or "!" followed by the error message when the
// folder was refused.
struct Answer {
  std::string cache;
  std::string downloads;
};

// The two folders as a child process with exactly this environment sees them ("!" + the error
// text when refused).
Answer in_child(const std::vector<std::pair<std::string, std::string>>& env) {
  // The child clears its whole environment and sets only `env`, so no inherited XDG variable leaks
  // in, and it builds XdgKnownFolders in a process that has not yet read them; it ends with _exit
  // so the parent's test framework does not run teardown a second time.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::clearenv();
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    platform::XdgKnownFolders folders;
    auto text = [](const Result<fs::path>& r) { return r.ok() ? r->native() : "!" + r.error().message(); };
    const std::string out = text(folders.cache_dir()) + "\n" + text(folders.downloads_dir()) + "\n";
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto nl = out.find('\n');
  // No newline means the child died before writing its answer.
  if (nl == std::string::npos) return {"!child failed", ""};
  // The second line drops its final newline: for "C\nD\n", nl is 1 and the size is 4, so substr(2,
  // 1) gives "D".
  return {out.substr(0, nl), out.substr(nl + 1, out.size() - nl - 2)};
}

TEST(XdgKnownFolders, FromTheEnvironmentAndTheUserDirsFile) {
  test::TempDir dir;
  const std::string home = (dir.path() / "ana").native();
  const std::string config = (dir.path() / "config").native();
  test::write_file(dir.path() / "config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  // A Downloads entry equal to $HOME/ itself; the expected answer is the default $HOME/Downloads.
  test::write_file(dir.path() / "home-only" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    Answer expected;
  };
  const Case cases[] = {
      {"defaults", {{"HOME", home}}, {home + "/.cache/com.tolvrane.drive", home + "/Downloads"}},
      {"XDG_CACHE_HOME and the user-dirs file",
       {{"HOME", home}, {"XDG_CACHE_HOME", "/var/tmp/cache-ana"}, {"XDG_CONFIG_HOME", config}},
       {"/var/tmp/cache-ana/com.tolvrane.drive", home + "/Téléchargements"}},
      {"a Downloads entry that names the home folder itself",
       {{"HOME", home}, {"XDG_CONFIG_HOME", (dir.path() / "home-only").native()}},
       {home + "/.cache/com.tolvrane.drive", home + "/Downloads"}},
  };
  // Each case forks its own child, so every case sees a fresh read of its own environment.
  for (const Case& c : cases) {
    Answer got = in_child(c.env);
    EXPECT_EQ(got.cache, c.expected.cache) << c.what;
    EXPECT_EQ(got.downloads, c.expected.downloads) << c.what;
  }
}

}  // namespace
}  // namespace tolvrane
