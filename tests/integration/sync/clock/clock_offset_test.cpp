// Passes of the real engine whose process clock is an hour off the file system's (a sync folder on
// a share with its own clock, a clock stepped): the headless pass runner runs under libfaketime,
// which moves every clock the process reads and none of the times the file system stamps, against
// a real Apache of the test's own clock. Files sent and received while the clock is off must stay
// idle after, a drive-only edit must come down without a conflict copy, and an edit saved within
// the second its row was read must still be told from the file the row recorded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apache_server.h"
#include "file_helpers.h"
#include "paths.h"

extern char** environ;

namespace tolvrane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZone = "Equipe";

// Debian's libfaketime, wherever the machine's multiarch folder is.
std::optional<fs::path> libfaketime() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    const fs::path candidate = e.path() / "faketime" / "libfaketime.so.1";
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

struct Ran {
  int status = -1;  // the exit code, -1 when it did not exit normally
  std::string out;
};

// Runs `argv` with the environment of the tests plus `extra`, and gathers its standard output
// (its errors go to the test's own).
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string one = *e;
    bool replaced = false;
    for (const std::string& x : extra) {
      replaced = replaced || one.substr(0, one.find('=') + 1) == x.substr(0, x.find('=') + 1);
    }
    if (!replaced) env.push_back(one);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Ran ran;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return ran;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

// The counts of each pass the runner printed ("pass 1: 0.1 s received=1 sent=0 ...").
std::vector<std::map<std::string, long>> pass_counts(const std::string& out) {
  std::vector<std::map<std::string, long>> passes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("pass ")) continue;
    std::map<std::string, long> counts;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) counts[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
    }
    passes.push_back(std::move(counts));
  }
  return passes;
}

timespec mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

void set_mtime(const fs::path& path, timespec t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ClockOffset : public ::testing::TestWithParam<long> {
 protected:
  void SetUp() override {
#ifndef TOLVRANE_PASS_RUNNER
    GTEST_SKIP() << "the pass runner is built with the benchmarks only (TOLVRANE_BUILD_BENCH=OFF)";
#else
    auto lib = libfaketime();
    ASSERT_TRUE(lib) << "libfaketime is missing: scripts/install-deps installs it";
    // Every clock the process reads moves (monotonic ones aside, which time-outs run on); the
    // times the file system gives files stay its own.
    server_.start();
    server_.make_dir(kZone);
    env_ = {"LD_PRELOAD=" + lib->string(),
            "FAKETIME=" + std::string(GetParam() > 0 ? "+" : "") + std::to_string(GetParam()),
            "NO_FAKE_STAT=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    token_ = "TOLVRANE_TOKEN=" + server_.token();
    fs::create_directories(root());
#endif
  }

  fs::path root() const { return dir_.path() / "local"; }
  fs::path remote(const std::string& rel) const { return server_.root() / kZone / rel; }

  // Runs `passes` passes in one runner, under the offset clock unless told; each must succeed.
  std::vector<std::map<std::string, long>> passes(int passes, bool offset = true) {
#ifdef TOLVRANE_PASS_RUNNER
    const Ran ran = run({TOLVRANE_PASS_RUNNER, "--url", server_.base_url(), "--user", server_.user(), "--root",
                         root().string(), "--zone", std::string("/") + kZone, "--state",
                         (dir_.path() / "state.db").string(), "--passes", std::to_string(passes)},
                        offset ? with(env_, token_) : std::vector<std::string>{token_});
    EXPECT_EQ(ran.status, 0) << ran.out;
    auto counts = pass_counts(ran.out);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(passes)) << ran.out;
    return counts;
#else
    (void)passes;
    (void)offset;
    return {};
#endif
  }

  static std::vector<std::string> with(std::vector<std::string> env, const std::string& one) {
    env.push_back(one);
    return env;
  }

  std::vector<std::string> env_;  // what moves the clock
  std::string token_;
  ApacheServer server_;
  TempDir dir_{"tolvrane-clock"};
};

TEST_P(ClockOffset, FilesSentAndReceivedStayIdleAndADriveEditComesDownWithoutAConflict) {
#ifdef TOLVRANE_PASS_RUNNER
  // The offset is really there for the runner.
  const Ran date = run({"/bin/date", "+%s"}, env_);
  ASSERT_EQ(date.status, 0);
  const long skew = std::stol(date.out) - static_cast<long>(std::time(nullptr));
  ASSERT_NEAR(skew, GetParam(), 60) << "libfaketime did not move the clock";

  // Synced before the clock moved: these stay idle, as they always have.
  write_file(root() / "before.txt", "synced before");
  server_.write_file(std::string(kZone) + "/before-drive.txt", "synced before, from the drive");
  auto before = passes(1, false);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0]["sent"] + before[0]["received"], 2);

  write_file(root() / "sent.txt", "written here");
  // Last written in the future of this machine (a few seconds, as another machine's clock may
  // give): its row is read within its last second for as long as that second lies ahead.
  write_file(root() / "ahead.txt", "ahead, first");
  timespec ahead = mtime_of(root() / "ahead.txt");
  ahead.tv_sec += 30;
  ahead.tv_nsec = 100000000;
  set_mtime(root() / "ahead.txt", ahead);
  server_.write_file(std::string(kZone) + "/received.txt", "written on the drive");

  auto first = passes(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["sent"], 2);
  EXPECT_EQ(first[0]["received"], 1);
  ASSERT_EQ(read_file(root() / "received.txt"), "written on the drive");

  // Nothing changed: nothing goes either way again (the files synced before the clock moved
  // included, as in the first pass).
  for (const auto& pass : passes(2)) {
    EXPECT_EQ(pass.at("sent"), 0);
    EXPECT_EQ(pass.at("received"), 0);
    EXPECT_EQ(pass.at("conflicts"), 0);
  }

  // Edits made on the drive only come down as they are.
  server_.write_file(std::string(kZone) + "/sent.txt", "edited on the drive");
  server_.write_file(std::string(kZone) + "/received.txt", "edited on the drive too");
  auto edited = passes(1);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0]["received"], 2);
  EXPECT_EQ(edited[0]["sent"], 0);
  EXPECT_EQ(edited[0]["conflicts"], 0);
  EXPECT_EQ(read_file(root() / "sent.txt"), "edited on the drive");
  EXPECT_EQ(read_file(root() / "received.txt"), "edited on the drive too");
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_EQ(e.path().filename().string().find("(conflit"), std::string::npos) << e.path();
  }

  // An edit saved within the second the row was read, of the same size: only the time's
  // nanoseconds tell it from the file the row recorded, and they must be looked at.
  write_file(root() / "ahead.txt", "ahead, again");
  ahead.tv_nsec = 700000000;
  set_mtime(root() / "ahead.txt", ahead);
  auto same_second = passes(1);
  ASSERT_EQ(same_second.size(), 1u);
  EXPECT_EQ(same_second[0]["sent"], 1);
  EXPECT_EQ(read_file(remote("ahead.txt")), "ahead, again");
  for (const auto& pass : passes(1)) {
    EXPECT_EQ(pass.at("sent") + pass.at("received"), 0);
  }
#endif
}

// The process clock an hour behind the file system's, and an hour ahead of it.
INSTANTIATE_TEST_SUITE_P(AnHourOff, ClockOffset, ::testing::Values(-3600L, 3600L),
                         [](const ::testing::TestParamInfo<long>& info) {
                           return info.param < 0 ? std::string("Behind") : std::string("Ahead");
                         });

}  // namespace
}  // namespace tolvrane::test
