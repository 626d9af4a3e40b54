// The folder watcher on real folders: what raises the local-change callback, what does not,
// and that dropping the watcher stops it promptly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "paths.h"
#include "sync/watcher.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | std::ios::out | mode) << text;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_ / "old" / "deeper");
    write(root_ / "top.txt", "1");
    write(root_ / "old" / "deeper" / "in.txt", "1");
    write(root_ / "plain.txt", "1");
    start();
  }

  void start() {
    auto count = count_;
    auto created = Watcher::create([count] { count->fetch_add(1); });
    ASSERT_TRUE(created.ok()) << created.error().message();
    watcher_ = std::move(created).value();
    Status st = watcher_->watch(root_);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // Waits (bounded) until the callback ran at least once since the last reset.
  bool raised(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count_->load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void reset() { count_->store(0); }

  // Events are handled in order. The watcher adds a watch for a new folder right after counting
  // its creation, and the kernel lists every watch (by inode) in the descriptor's fdinfo: once
  // the fence folder is watched, every earlier change has been handled.
  void settle() {
    static int n = 0;
    const fs::path fence = root_ / ("fence" + std::to_string(++n));
    fs::create_directory(fence);
    struct stat st {};
    ASSERT_EQ(::stat(fence.c_str(), &st), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!inode_watched(st.st_ino)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the fence was never handled";
      std::this_thread::sleep_for(2ms);
    }
  }
  // How many times the callback ran since the last reset, not counting the fence.
  int count_through_fence() {
    settle();
    return count_->load() - 1;
  }

  static bool inode_watched(ino_t ino) {
    char hex[32];
    std::snprintf(hex, sizeof hex, " ino:%lx ", static_cast<unsigned long>(ino));
    for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with("inotify ") && (line + " ").find(hex) != std::string::npos) return true;
      }
    }
    return false;
  }

  test::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, CreatedChangedRenamedAndDeletedFilesRaiseTheFlagAtAnyDepth) {
  struct Step {
    const char* what;
    std::function<void(const fs::path&)> act;
  };
  const std::vector<Step> steps = {
      {"created", [](const fs::path& d) { write(d / "new.txt", "x"); }},
      {"changed", [](const fs::path& d) { write(d / "new.txt", "more", std::ios::app); }},
      {"renamed", [](const fs::path& d) { fs::rename(d / "new.txt", d / "renamed.txt"); }},
      {"moved up", [this](const fs::path& d) { fs::rename(d / "renamed.txt", root_ / "moved.txt"); }},
      {"moved back", [this](const fs::path& d) { fs::rename(root_ / "moved.txt", d / "renamed.txt"); }},
      {"truncated", [](const fs::path& d) { fs::resize_file(d / "renamed.txt", 0); }},
      {"deleted", [](const fs::path& d) { fs::remove(d / "renamed.txt"); }},
  };
  for (const fs::path& dir : {root_, root_ / "old", root_ / "old" / "deeper"}) {
    for (const Step& s : steps) {
      reset();
      s.act(dir);
      EXPECT_TRUE(raised()) << s.what << " in " << dir;
    }
  }
}

TEST_F(WatcherTest, FoldersCreatedAfterTheWatchBeganAreWatchedToo) {
  // A whole chain made at once: its inner folders exist before their watches do.
  fs::create_directories(root_ / "n1" / "n2" / "n3");
  write(root_ / "n1" / "n2" / "n3" / "early.txt", "x");
  EXPECT_TRUE(raised());
  // Once the watcher caught up, each level must report on its own.
  settle();
  for (const fs::path& dir : {root_ / "n1", root_ / "n1" / "n2", root_ / "n1" / "n2" / "n3"}) {
    reset();
    write(dir / "early.txt", "changed");
    EXPECT_TRUE(raised()) << dir;
    reset();
    fs::create_directory(dir / "later");
    EXPECT_TRUE(raised()) << dir;
  }
  reset();
  write(root_ / "n1" / "n2" / "n3" / "later" / "f", "x");
  EXPECT_TRUE(raised());
}

TEST_F(WatcherTest, AFolderMovedInIsWatchedAndItsExistingFilesCount) {
  // Prepared outside, under a name that is itself ignored: only its content can raise the flag.
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / ".TemporaryItems" / "sub");
  write(outside / ".TemporaryItems" / "sub" / "note.txt", "x");
  fs::rename(outside / ".TemporaryItems", root_ / ".TemporaryItems");
  EXPECT_GE(count_through_fence(), 1);
  // A change inside a folder with an ignored name is looked at by the file's own name.
  reset();
  write(root_ / ".TemporaryItems" / "sub" / "note.txt", "y", std::ios::app);
  EXPECT_TRUE(raised());
}

TEST_F(WatcherTest, AFolderMovedOutOfTheTreeNoLongerRaisesTheFlag) {
  const fs::path outside = tmp_.path() / "gone";
  fs::rename(root_ / "old", outside);
  EXPECT_GE(count_through_fence(), 1);
  reset();
  write(outside / "deeper" / "in.txt", "changed outside");
  write(outside / "new.txt", "x");
  EXPECT_EQ(count_through_fence(), 0);
}

TEST_F(WatcherTest, IgnoredNamesAndMetadataOnlyChangesDoNotRaiseTheFlag) {
  write(root_ / "doc.txt.tolvrane-part", "x");
  write(root_ / "doc.txt.tolvrane-part", "y", std::ios::app);
  fs::rename(root_ / "doc.txt.tolvrane-part", root_ / "b.tolvrane-part");
  fs::remove(root_ / "b.tolvrane-part");
  write(root_ / "old" / "Thumbs.db", "x");
  write(root_ / "old" / "deeper" / "~$Rapport.docx", "x");
  write(root_ / ".~lock.tableau.ods#", "x");
  fs::create_directory(root_ / ".tolvrane-cache");
  fs::remove(root_ / "old" / "Thumbs.db");
  // Metadata only: permissions, times, reading.
  ASSERT_EQ(::chmod((root_ / "plain.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root_ / "old").c_str(), 0700), 0);
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "old" / "deeper" / "in.txt").c_str(), times, 0), 0);
  { std::ifstream in(root_ / "top.txt"); std::string s; in >> s; }
  EXPECT_EQ(count_through_fence(), 0);
}

TEST_F(WatcherTest, ARenameFromAnIgnoredNameToAPlainOneRaisesTheFlag) {
  write(root_ / "report.pdf.tolvrane-part", "x");
  EXPECT_EQ(count_through_fence(), 0);
  reset();
  fs::rename(root_ / "report.pdf.tolvrane-part", root_ / "report.pdf");
  EXPECT_TRUE(raised());
}

TEST_F(WatcherTest, DroppingTheWatcherStopsItPromptly) {
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  ASSERT_TRUE(inode_watched(st.st_ino));
  const auto t0 = std::chrono::steady_clock::now();
  watcher_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Nothing can call back any more: the callback went with the watcher, and no descriptor of
  // this process watches the folder.
  EXPECT_EQ(count_.use_count(), 1) << "something still holds the callback";
  EXPECT_FALSE(inode_watched(st.st_ino));
  reset();
  write(root_ / "after.txt", "x");
  fs::create_directory(root_ / "after-dir");
  EXPECT_EQ(count_->load(), 0);
}

TEST(Watcher, RefusesAMissingPathAndWatchesASingleFile) {
  test::TempDir tmp;
  auto created = Watcher::create([] {});
  ASSERT_TRUE(created.ok());
  Status st = (*created)->watch(tmp.path() / "missing");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Other);
  EXPECT_EQ(st.error().text(), "surveillance de " + (tmp.path() / "missing").string() + " : No such file or directory");

  const fs::path file = tmp.path() / "single.txt";
  write(file, "x");
  auto count = std::make_shared<std::atomic<int>>(0);
  auto w = Watcher::create([count] { count->fetch_add(1); });
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->watch(file).ok());
  write(file, "y", std::ios::app);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_GT(count->load(), 0);
}

TEST(Watcher, ManyWatchersComeAndGoWithoutLeakingDescriptors) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "a" / "b");
  auto open_fds = [] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
  };
  const int before = open_fds();
  for (int i = 0; i < 50; ++i) {
    auto w = Watcher::create([] {});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->watch(tmp.path()).ok());
  }
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace tolvrane
