// A git working copy inside the sync folder, used while passes run: git makes, renames and
// removes its lock and temporary files all the time, some of them while they are being sent. None
// may come back from the drive (a lock file brought back makes every later git command fail), and
// a second device's copy of the repository is sound.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "world.h"

namespace tolvrane::test {
namespace {

struct GitRun {
  int status = -1;
  std::string output;
};

// `git -C repo ARGS` with its own identity and settings, never the user's.
GitRun git(const fs::path& repo, const std::string& args) {
  const std::string command = "env -i PATH=/usr/bin:/bin HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -c user.name=Test -c user.email=test@example.org "
                              "-c init.defaultBranch=main -c gc.auto=0 -C '" + repo.string() + "' " + args + " 2>&1";
  GitRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(SyncGitCopy, GitKeepsWorkingWhilePassesRunAndASecondDevicesCopyIsSound) {
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  const fs::path repo = world.local("projet");
  fs::create_directories(repo);
  ASSERT_EQ(git(repo, "init -q").status, 0);
  // A commit keeps the index locked while its hook runs: long enough for a pass to see the lock
  // file and send it.
  world.write_local("projet/.git/hooks/pre-commit", "#!/bin/sh\nsleep 1\n");
  fs::permissions(world.local("projet/.git/hooks/pre-commit"), fs::perms::owner_all);
  world.write_local("projet/README", "un projet\n");
  ASSERT_EQ(git(repo, "add README").status, 0);
  ASSERT_EQ(git(repo, "commit -q -m initial").status, 0);
  world.converge();

  // A lock or temporary file being sent is held until git is done with it: what reaches the drive
  // is a file that is already gone here.
  proxy.set_hold([&](const ProxiedRequest& r, Fault) {
    if (r.method != "PUT" || r.path.find("/.git/") == std::string::npos) return;
    const fs::path local = world.root() / r.path.substr(std::string(kZone).size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (fs::exists(fs::symlink_status(local, ec)) && std::chrono::steady_clock::now() < deadline &&
           (local.filename().string().ends_with(".lock") || local.filename().string().starts_with("tmp_"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread running([&] {
    while (!stop) {
      (void)world.pass();  // a pass meeting a file git just removed may fail; the next one goes on
      ++passes;
    }
  });
  std::vector<std::string> failed;
  auto run = [&](const std::string& args) {
    GitRun r = git(repo, args);
    if (r.status != 0) failed.push_back("git " + args + " : " + r.output);
  };
  for (int i = 0; i < 4; ++i) {
    const std::string branch = "branche-" + std::to_string(i);
    run("checkout -q -b " + branch);
    world.write_local("projet/notes-" + std::to_string(i) + ".txt", "notes " + std::to_string(i) + "\n");
    run("add notes-" + std::to_string(i) + ".txt");
    run("commit -q -a -m 'notes " + std::to_string(i) + "'");
    run("checkout -q main");
    world.write_local("projet/README", "un projet, version " + std::to_string(i) + "\n");
    run("commit -q -a -m 'README " + std::to_string(i) + "'");
    run("merge -q --no-edit " + branch);
    run("status --porcelain");
  }
  stop = true;
  running.join();
  proxy.set_hold({});
  EXPECT_GT(passes.load(), 4) << "the passes did not run beside git";
  EXPECT_TRUE(failed.empty()) << failed.size() << " git commands failed, the first: " << failed.front();
  EXPECT_FALSE(fs::exists(world.local("projet/.git/index.lock"))) << "a lock file came back";

  world.converge();
  world.expect_consistent();
  GitRun here = git(repo, "fsck --strict");
  EXPECT_EQ(here.status, 0) << here.output;

  SyncWorld other(server, "PC autre");
  other.converge();
  const fs::path copy = other.local("projet");
  GitRun fsck = git(copy, "fsck --strict");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  GitRun log = git(copy, "log --oneline main");
  EXPECT_EQ(log.status, 0) << log.output;
  EXPECT_NE(log.output.find("README 3"), std::string::npos) << log.output;
  EXPECT_FALSE(fs::exists(copy / ".git" / "index.lock"));
}

}  // namespace
}  // namespace tolvrane::test
