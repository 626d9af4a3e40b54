// A local folder on a file system unlike the usual Linux one: an exFAT volume (through FUSE on a
// loop device) folds case and has neither hard links nor rename-without-replace. Skipped, with
// the reason, where the machine does not allow mounting one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "world.h"

namespace tolvrane::test {
namespace {

// Runs a command; its output goes to `log`. True when it exited with 0.
bool run(const std::string& command, const fs::path& log) {
  const std::string line = "{ " + command + "; } >>'" + log.string() + "' 2>&1";
  const int rc = std::system(line.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

class ExfatVolume {
 public:
  ExfatVolume() : image_(dir_.path() / "volume.img"), mount_point_(dir_.path() / "mnt"), log_(dir_.path() / "log") {
    fs::create_directories(mount_point_);
    if (::geteuid() != 0) {
      reason_ = "mounting a volume needs root";
      return;
    }
    if (!run("truncate -s 64M '" + image_.string() + "' && mkfs.exfat '" + image_.string() + "'", log_)) {
      reason_ = "mkfs.exfat (exfatprogs) failed or is missing";
      return;
    }
    const fs::path device_file = dir_.path() / "device";
    if (!run("losetup -f --show '" + image_.string() + "' >'" + device_file.string() + "'", log_)) {
      reason_ = "no loop device could be attached";
      return;
    }
    device_ = read_file(device_file);
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
    if (!run("mount.exfat-fuse '" + device_ + "' '" + mount_point_.string() + "'", log_)) {
      reason_ = "mount.exfat-fuse (exfat-fuse) refused to mount: " + read_file(log_);
      return;
    }
    mounted_ = true;
  }
  ~ExfatVolume() {
    if (mounted_) run("umount '" + mount_point_.string() + "'", log_);
    if (!device_.empty()) run("losetup -d '" + device_ + "'", log_);
  }
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  fs::path root() const { return mount_point_ / "Drive"; }

 private:
  TempDir dir_{"tolvrane-exfat"};
  fs::path image_;
  fs::path mount_point_;
  fs::path log_;
  std::string device_;
  std::string reason_;
  bool mounted_ = false;
};

class SyncOnExfat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_.mounted()) GTEST_SKIP() << "no exFAT volume: " << volume_.reason();
    server_.start();
    fs::create_directories(volume_.root());
    world_ = std::make_unique<SyncWorld>(server_, "PC test", "", volume_.root());
  }
  void TearDown() override { world_.reset(); }

  ExfatVolume volume_;
  ApacheServer server_;
  std::unique_ptr<SyncWorld> world_;
};

// Downloads, conflict copies and moves all rename without replacing: with neither the flag nor
// hard links, they still land and still never overwrite.
TEST_F(SyncOnExfat, FilesAreDownloadedSetAsideAndMovedWithoutHardLinks) {
  SyncWorld& w = *world_;
  w.write_remote("doc.txt", "doc from the drive");
  w.write_remote("sub/deep.txt", "deep from the drive");
  w.write_local("mine.txt", "mine");
  ASSERT_GE(w.converge(), 1);
  w.expect_consistent();
  EXPECT_EQ(read_file(w.local("doc.txt")), "doc from the drive");

  w.write_local("doc.txt", "doc: local edit");
  w.write_remote("doc.txt", "doc: edit made on the drive");
  auto report = w.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  ASSERT_EQ(report->conflicts.size(), 1u);
  EXPECT_EQ(read_file(w.local("doc.txt")), "doc: edit made on the drive");
  EXPECT_EQ(read_file(w.local(report->conflicts[0])), "doc: local edit");
  w.converge();
  w.expect_consistent();
}

// A drive name that the local file system refuses (exFAT takes no ":") is skipped with one
// warning per pass; the drive keeps it and the rest of the zone syncs.
TEST_F(SyncOnExfat, ANameTheLocalFileSystemRefusesIsSkippedAndTheRestSyncs) {
  SyncWorld& w = *world_;
  w.write_remote("avant.txt", "before");
  w.write_remote("deux:points.txt", "a name exFAT refuses");
  w.write_remote("zz après.txt", "after");
  for (int n = 0; n < 2; ++n) {
    LogCapture logs;
    auto report = w.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("/Equipe/deux:points.txt ignoré"), std::string::npos) << warnings[0].message;
  }
  EXPECT_EQ(read_file(w.local("avant.txt")), "before");
  EXPECT_EQ(read_file(w.local("zz après.txt")), "after");
  EXPECT_EQ(read_file(w.remote("deux:points.txt")), "a name exFAT refuses");
}

// Two drive folders whose names differ only by case cannot both exist in a folder that folds
// case: the later one is skipped with a warning, never merged into the other, and the drive
// keeps both, with every file, pass after pass.
TEST_F(SyncOnExfat, DriveFoldersDifferingOnlyByCaseAreNeverMerged) {
  SyncWorld& w = *world_;
  w.write_remote("Docs/a.txt", "a in Docs");
  w.write_remote("docs/b.txt", "b in docs");
  w.write_remote("Été/c.txt", "c in Été");
  w.write_remote("été/d.txt", "d in été");
  w.write_remote("seul.txt", "alone");
  const auto remote_before = w.remote_tree();
  for (int n = 0; n < 3; ++n) {
    LogCapture logs;
    auto report = w.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    EXPECT_EQ(report->deleted_remote + report->renamed + report->sent, 0u) << "pass " << n + 1;
    auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
    EXPECT_EQ(warnings.size(), 2u) << "pass " << n + 1;
  }
  EXPECT_EQ(w.remote_tree(), remote_before);
  EXPECT_EQ(read_file(w.local("Docs/a.txt")), "a in Docs");
  EXPECT_FALSE(fs::exists(w.local("Docs/b.txt"))) << "the two folders were merged";
  EXPECT_EQ(read_file(w.local("Été/c.txt")), "c in Été");
  EXPECT_FALSE(fs::exists(w.local("Été/d.txt"))) << "the two folders were merged";
  EXPECT_EQ(read_file(w.local("seul.txt")), "alone");
}

// Two drive files whose names differ only by case cannot both be here: the one already here
// (else the first in byte order) syncs, the other is left out with its reason, once in every
// pass, and is never fetched; the drive keeps both.
TEST_F(SyncOnExfat, DriveFilesDifferingOnlyByCaseAreLeftOutWithoutBeingFetched) {
  SyncWorld& w = *world_;
  w.write_remote("case/Report.txt", "Report, capital R");
  w.write_remote("case/report.txt", "report, small r");
  w.write_remote("seul.txt", "alone");
  const auto remote_before = w.remote_tree();
  const std::vector<LeftOutItem> expected = {
      {"/Equipe/case/report.txt", "report.txt",
       "Son nom ne diffère de « Report.txt » que par la casse, et le dossier local ne les distingue pas."}};
  for (int n = 0; n < 3; ++n) {
    LogCapture logs;
    auto report = w.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    EXPECT_EQ(report->left_out, expected) << "pass " << n + 1;
    EXPECT_EQ(logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync").size(), 1u) << "pass " << n + 1;
    EXPECT_EQ(report->received, n == 0 ? 2u : 0u) << "pass " << n + 1;
  }
  EXPECT_EQ(read_file(w.local("case/Report.txt")), "Report, capital R");
  EXPECT_EQ(read_file(w.local("seul.txt")), "alone");
  EXPECT_EQ(w.remote_tree(), remote_before);
  for (const auto& request : server_.logged_requests()) {
    EXPECT_FALSE(request.method == "GET" && request.path == "/Equipe/case/report.txt") << "the second file was fetched";
  }
}

}  // namespace
}  // namespace tolvrane::test
