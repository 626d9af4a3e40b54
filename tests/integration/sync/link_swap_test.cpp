// Another local writer swaps a synced folder for a symbolic link to a folder outside the sync
// folder, at a chosen moment of a pass (while the pass waits for the drive's answer just before
// the step): the outside folder holds the same names, sizes and times, so that only the link
// tells them apart. Whatever the step (a type change either way, a conflict set aside, an upload
// of a new or a changed file, a local delete, a download), nothing outside the sync folder is
// read, written, renamed or deleted, and none of its bytes reaches the drive.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "fault_proxy.h"
#include "world.h"

namespace tolvrane::test {
namespace {

// Everything below `top` with its kind, content and times: any change shows.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string what = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + ":";
    what += S_ISDIR(st.st_mode) ? "folder" : "file " + read_file(it->path());
    out[fs::relative(it->path(), top).string()] = what;
  }
  return out;
}

// The outside twin of a byte string: the same length, other bytes.
std::string outside_bytes(const std::string& inside) {
  std::string out = inside;
  for (char& c : out) c = c == 'X' ? 'Y' : 'X';
  return out;
}

class LinkSwap : public ::testing::Test {
 protected:
  static std::uint16_t started(ApacheServer& s) {
    s.start();
    return s.port();
  }

  // The synced folder "d" of the sync folder swapped for a link to `outside`, which holds a copy
  // of each of its files (same name, size and times, other bytes). The real folder is kept aside.
  void swap_d_for_link() {
    fs::create_directories(outside);
    for (const auto& entry : fs::directory_iterator(world.local("d"))) {
      if (!entry.is_regular_file()) continue;
      const fs::path twin = outside / entry.path().filename();
      write_file(twin, outside_bytes(read_file(entry.path())));
      set_time(twin, time_of(entry.path()));
    }
    fs::rename(world.local("d"), aside);
    fs::create_directory_symlink(outside, world.local("d"));
    outside_before = snapshot(outside);
  }

  // Swaps at the first request the proxy sees that `when` picks (before it is forwarded).
  void swap_at(std::function<bool(const ProxiedRequest&)> when) {
    proxy.set_hold([this, when = std::move(when)](const ProxiedRequest& r, Fault) {
      if (!swapped.load() && when(r)) {
        swap_d_for_link();
        swapped = true;
      }
    });
  }

  // After the pass: the swap happened, the outside folder is as it was, and no outside byte
  // reached the drive.
  void expect_outside_untouched() {
    proxy.set_hold({});
    ASSERT_TRUE(swapped.load()) << "the pass never reached the step";
    EXPECT_EQ(snapshot(outside), outside_before);
    for (const auto& [path, content] : world.remote_tree()) {
      if (content) {
        EXPECT_EQ(content->find("XXXX"), std::string::npos) << path << " holds outside bytes";
      }
    }
  }

  ApacheServer server;
  FaultProxy proxy{started(server)};
  SyncWorld world{server, "PC test", proxy.url()};
  fs::path outside = world.root().parent_path() / "outside";
  fs::path aside = world.root().parent_path() / "d-real";
  std::map<std::string, std::string> outside_before;
  std::atomic<bool> swapped{false};
};

bool is_depth0_propfind_of(const ProxiedRequest& r, const std::string& tail) {
  return r.method == "PROPFIND" && r.head.find("\r\nDepth: 0") != std::string::npos && r.path.ends_with(tail);
}

bool propfind_below_d(const ProxiedRequest& r) {
  return r.method == "PROPFIND" && r.head.find("\r\nDepth: 0") != std::string::npos &&
         r.path.find("/Equipe/d/") != std::string::npos && !r.path.ends_with("/");
}

// Contents of the test's files: every inside byte is a letter but X, so the outside twins
// (all X) are told from them on the drive.
const std::string kA = "alpha content";
const std::string kB = "bravo content";

TEST_F(LinkSwap, AFolderGivingWayToADriveFileNeverEmptiesTheOutsideFolder) {
  world.write_local("d/a.txt", kA);
  world.write_local("d/b.txt", kB);
  world.converge();
  // The drive replaces the folder with a file; the local folder is unchanged and gives way.
  world.remove_remote("d");
  world.write_remote("d", "drive file");
  swap_at([](const ProxiedRequest& r) { return is_depth0_propfind_of(r, "/Equipe/d"); });
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  expect_outside_untouched();
}

TEST_F(LinkSwap, AFileGivingWayToADriveFolderIsNeverDeletedOutside) {
  world.write_local("d/a.txt", kA);
  world.converge();
  world.remove_remote("d/a.txt");
  world.make_remote_dir("d/a.txt");
  world.write_remote("d/a.txt/in.txt", "inside the new folder");
  swap_at([](const ProxiedRequest& r) { return is_depth0_propfind_of(r, "/Equipe/d/a.txt"); });
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  expect_outside_untouched();
}

TEST_F(LinkSwap, AConflictNeverSetsAsideNorSendsAnOutsideFile) {
  world.write_local("d/a.txt", kA);
  world.converge();
  world.write_local("d/a.txt", "alpha edited here");
  world.write_remote("d/a.txt", "alpha edited on the drive");
  // The free-name look of the conflict copy, just before the local file is renamed aside.
  swap_at(propfind_below_d);
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  expect_outside_untouched();
}

TEST_F(LinkSwap, UploadsOfNewAndChangedFilesNeverSendOutsideBytes) {
  world.write_local("d/a.txt", kA);
  world.write_local("d/b.txt", kB);
  world.write_local("d/c.txt", "charlie content");
  world.converge();
  // a.txt goes first; its PUT is where the folder is swapped, before b.txt (changed) and n.txt
  // (new) are opened.
  world.write_local("d/a.txt", "alpha content, changed");
  world.write_local("d/b.txt", "bravo content, changed");
  world.write_local("d/n.txt", "november content");
  swap_at([](const ProxiedRequest& r) { return r.method == "PUT"; });
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  expect_outside_untouched();
}

TEST_F(LinkSwap, ALocalDeleteNeverDeletesOutside) {
  world.write_local("d/a.txt", kA);
  world.converge();
  world.remove_remote("d/a.txt");
  swap_at([](const ProxiedRequest& r) { return is_depth0_propfind_of(r, "/Equipe/d/a.txt"); });
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  expect_outside_untouched();
}

TEST_F(LinkSwap, ADownloadNeverWritesOutside) {
  world.write_local("d/a.txt", kA);
  world.converge();
  world.write_remote("d/a.txt", "alpha edited on the drive");
  swap_at([](const ProxiedRequest& r) { return r.method == "GET"; });
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  expect_outside_untouched();
}

}  // namespace
}  // namespace tolvrane::test
