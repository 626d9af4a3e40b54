// End-to-end passes of the real engine against a real Apache, each scenario ending with the
// same checks: both trees equal, rows matching them, no temporary file, nothing lost, and a
// further pass that does nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>

#include "fault_proxy.h"
#include "sync/conflict_name.h"
#include "world.h"

namespace tolvrane::test {
namespace {

class SyncScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    world_ = std::make_unique<SyncWorld>(server_);
  }

  SyncWorld& world() { return *world_; }

  // A first pass that brings a few files on both sides into agreement.
  void synced(const std::map<std::string, std::string>& local, const std::map<std::string, std::string>& remote) {
    for (const auto& [rel, content] : local) world().write_local(rel, content);
    for (const auto& [rel, content] : remote) world().write_remote(rel, content);
    world().converge();
    world().expect_consistent();
    world().events().clear();
  }

  std::vector<ActivityKind> kinds_for(const std::string& key) const {
    std::vector<ActivityKind> kinds;
    for (const auto& a : world_->events().activities()) {
      if (a.path == key) kinds.push_back(a.kind);
    }
    return kinds;
  }

  ApacheServer server_;
  std::unique_ptr<SyncWorld> world_;
};

TEST_F(SyncScenario, FirstSyncBothWays) {
  world().write_local("notes.txt", "local notes");
  world().write_local("docs/plan.txt", "local plan v1");
  world().write_local("docs/deep/er/x.txt", "deep local x");
  fs::create_directories(world().local("vide-local"));
  world().write_local("same.txt", "identical on both sides");
  world().write_remote("r.txt", "remote r");
  world().write_remote("rdir/s.txt", "remote s in rdir");
  world().make_remote_dir("vide-distant");
  world().write_remote("same.txt", "identical on both sides");
  const auto before = world().versions();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  // Without a row, a file on both sides is compared: equal copies need no conflict copy.
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_EQ(report->received, 2u);  // r.txt, rdir/s.txt
  EXPECT_EQ(report->sent, 3u);      // notes, plan, x (the conflict copy is not counted)
  EXPECT_EQ(report->renamed + report->deleted_local + report->deleted_remote, 0u);

  // Folders exist before the files inside them are sent.
  auto acts = world().events().activities();
  auto at = [&](const std::string& key, ActivityKind kind) {
    auto it = std::find_if(acts.begin(), acts.end(), [&](const Activity& a) { return a.path == key && a.kind == kind; });
    return it == acts.end() ? -1 : static_cast<int>(it - acts.begin());
  };
  EXPECT_GE(at("/Equipe/vide-distant", ActivityKind::Folder), 0);
  EXPECT_GE(at("/Equipe/vide-local", ActivityKind::Folder), 0);
  EXPECT_LT(at("/Equipe/docs", ActivityKind::Folder), at("/Equipe/docs/deep", ActivityKind::Folder));
  EXPECT_LT(at("/Equipe/docs/deep/er", ActivityKind::Folder), at("/Equipe/docs/deep/er/x.txt", ActivityKind::Uploaded));
  EXPECT_LT(at("/Equipe/same.txt", ActivityKind::Conflict), 0);

  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  world().expect_versions_kept(before);
}

// A pass cut short between a transfer and its row, or a second device whose folder already holds
// the drive's files: both sides agree without a row, and the next pass only records it.
TEST_F(SyncScenario, FilesAlreadyEqualOnBothSidesWithoutARowGetNoCopy) {
  synced({{"a.txt", "a, sent before its row was lost"}, {"sub/b.txt", "b"}}, {});
  ASSERT_TRUE(world().store().remove_entry("/Equipe/a.txt").ok());
  world().write_local("second/c.txt", "c on both sides already");
  world().write_remote("second/c.txt", "c on both sides already");
  const auto logged = server_.logged_requests().size();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_TRUE(conflict_copies(world().local_tree(), "a").empty());
  EXPECT_TRUE(conflict_copies(world().remote_tree(), "second/c").empty());
  auto requests = server_.logged_requests();
  for (std::size_t i = logged; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].method, "PUT") << requests[i].path;
  }
  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
}

TEST_F(SyncScenario, EditOnEachSide) {
  synced({{"a.txt", "a v1"}}, {{"sub/b.txt", "b v1"}});
  world().write_local("a.txt", "a v2, longer");
  world().write_remote("sub/b.txt", "b v2, longer too");
  const auto before = world().versions();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->sent, 1u);
  EXPECT_EQ(report->received, 1u);
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_EQ(kinds_for("/Equipe/a.txt"), std::vector<ActivityKind>{ActivityKind::Uploaded});
  EXPECT_EQ(kinds_for("/Equipe/sub/b.txt"), std::vector<ActivityKind>{ActivityKind::Downloaded});

  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  world().expect_versions_kept(before, {"a v1", "b v1"});
  EXPECT_EQ(read_file(world().remote("a.txt")), "a v2, longer");
  EXPECT_EQ(read_file(world().local("sub/b.txt")), "b v2, longer too");
}

TEST_F(SyncScenario, EditOnBothSidesKeepsBothVersionsOnBothSides) {
  synced({{"dossier/rapport.pdf", "rapport v1"}}, {});
  world().write_local("dossier/rapport.pdf", "rapport: local edit");
  world().write_remote("dossier/rapport.pdf", "rapport: edit made on the drive");
  const auto before = world().versions();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->received, 1u);
  EXPECT_EQ(report->sent, 0u);
  ASSERT_EQ(report->conflicts.size(), 1u);
  const std::string copy = "dossier/" + report->conflicts[0];
  EXPECT_EQ(report->conflicts[0],
            conflict_name("rapport.pdf", "PC test", report->conflicts[0].substr(25, 16)));
  EXPECT_EQ(kinds_for("/Equipe/dossier/rapport.pdf"), std::vector<ActivityKind>{ActivityKind::Conflict});

  // The drive's version keeps the name, the local one lives on as the copy, on both sides.
  EXPECT_EQ(read_file(world().local("dossier/rapport.pdf")), "rapport: edit made on the drive");
  EXPECT_EQ(read_file(world().remote("dossier/rapport.pdf")), "rapport: edit made on the drive");
  EXPECT_EQ(read_file(world().local(copy)), "rapport: local edit");
  EXPECT_EQ(read_file(world().remote(copy)), "rapport: local edit");

  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  world().expect_versions_kept(before, {"rapport v1"});
}

TEST_F(SyncScenario, DeleteOnEachSide) {
  synced({{"a.txt", "a"}, {"keep.txt", "keep"}}, {{"sub/b.txt", "b"}});
  fs::remove(world().local("a.txt"));
  world().remove_remote("sub/b.txt");
  const auto before = world().versions();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->deleted_remote, 1u);
  EXPECT_EQ(report->deleted_local, 1u);
  EXPECT_EQ(kinds_for("/Equipe/a.txt"), std::vector<ActivityKind>{ActivityKind::Pushed});
  EXPECT_EQ(kinds_for("/Equipe/sub/b.txt"), std::vector<ActivityKind>{ActivityKind::Removed});
  EXPECT_FALSE(fs::exists(world().remote("a.txt")));
  EXPECT_FALSE(fs::exists(world().local("sub/b.txt")));
  EXPECT_TRUE(fs::is_directory(world().local("sub")));

  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  world().expect_versions_kept(before, {"a", "b"});
  EXPECT_EQ(read_file(world().remote("keep.txt")), "keep");
}

TEST_F(SyncScenario, RenameAndMoveLocallyBecomeMovesOnTheDrive) {
  synced({{"a.txt", "content of a"}, {"sub/m.txt", "content of m, a different size"}}, {});
  fs::rename(world().local("a.txt"), world().local("renamed.txt"));
  fs::create_directories(world().local("ailleurs"));
  fs::rename(world().local("sub/m.txt"), world().local("ailleurs/m.txt"));
  const auto before = world().versions();
  const auto logged = server_.logged_requests().size();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->renamed, 2u);
  EXPECT_EQ(report->sent, 0u);
  EXPECT_EQ(report->deleted_remote, 0u);
  EXPECT_EQ(kinds_for("/Equipe/renamed.txt"), std::vector<ActivityKind>{ActivityKind::Moved});
  EXPECT_EQ(kinds_for("/Equipe/ailleurs/m.txt"), std::vector<ActivityKind>{ActivityKind::Moved});

  auto requests = server_.logged_requests();
  std::size_t moves = 0;
  for (std::size_t i = logged; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].method, "PUT") << requests[i].path;
    moves += requests[i].method == "MOVE" ? 1 : 0;
  }
  EXPECT_EQ(moves, 2u);

  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  world().expect_versions_kept(before);
  EXPECT_FALSE(fs::exists(world().remote("a.txt")));
  EXPECT_FALSE(fs::exists(world().remote("sub/m.txt")));
  EXPECT_EQ(read_file(world().remote("renamed.txt")), "content of a");
  EXPECT_EQ(read_file(world().remote("ailleurs/m.txt")), "content of m, a different size");
}

TEST_F(SyncScenario, FoldersCreatedAndDeletedOnEachSide) {
  world().write_local("lf/x.txt", "x in lf");
  fs::create_directories(world().local("lf/vide"));
  world().write_remote("rf/y.txt", "y in rf");
  world().make_remote_dir("rf/vide");
  EXPECT_EQ(world().converge(), 1);
  world().expect_consistent();
  ASSERT_TRUE(fs::is_directory(world().remote("lf/vide")));
  ASSERT_TRUE(fs::is_directory(world().local("rf/vide")));

  fs::remove_all(world().local("lf"));
  world().remove_remote("rf");
  // Clutter the pass never handles does not keep a deleted folder on the drive.
  world().write_remote("lf/vide/Thumbs.db", "thumbnails");
  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  // lf: x.txt, lf/vide and lf deleted on the drive; rf: y.txt, rf/vide and rf removed locally.
  EXPECT_EQ(report->deleted_remote, 3u);
  EXPECT_EQ(report->deleted_local, 3u);
  EXPECT_FALSE(fs::exists(world().remote("lf")));
  EXPECT_FALSE(fs::exists(world().local("rf")));

  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  auto rows = world().store().load_entries();
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->rows.empty());
}

TEST_F(SyncScenario, FolderDeletedOnTheDriveWhileAFileWasAddedInsideLocally) {
  synced({{"f/old.txt", "old in f"}}, {});
  world().remove_remote("f");
  world().write_local("f/new.txt", "new in f, written meanwhile");
  const auto before = world().versions();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(read_file(world().remote("f/new.txt")), "new in f, written meanwhile");
  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  world().expect_versions_kept(before, {"old in f"});
}

TEST_F(SyncScenario, NamesWithSpacesAccentsAndReservedCharacters) {
  const std::vector<std::string> names = {
      "avec des espaces.txt", "été à Noël ü.txt", "dièse#1.txt", "100% sûr.txt", "r&d.txt",
      "c++ notes.txt",        "a;b.txt",          "mix #%&+; é.txt",
  };
  for (const auto& n : names) {
    world().write_local("local dir #&/" + n, "local " + n);
    world().write_remote("dossier distant %+;/" + n, "remote " + n);
  }
  const auto before = world().versions();
  EXPECT_EQ(world().converge(), 1);
  world().expect_consistent();
  world().expect_versions_kept(before);

  // Each of them edited, renamed and deleted again goes through as well.
  world().write_local("local dir #&/" + names[0], "edited, and now much longer than before");
  fs::rename(world().local("local dir #&/" + names[1]), world().local("local dir #&/renommé #2.txt"));
  fs::remove(world().local("local dir #&/" + names[2]));
  world().write_remote("dossier distant %+;/" + names[3], "edited on the drive, longer");
  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->sent, 1u);
  EXPECT_EQ(report->renamed, 1u);
  EXPECT_EQ(report->deleted_remote, 1u);
  EXPECT_EQ(report->received, 1u);
  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
}

TEST_F(SyncScenario, AFileOnTheDriveMeetingALocalFolderOfItsNameKeepsBoth) {
  world().write_remote("projet", "a file named projet on the drive");
  world().write_local("projet/plan.txt", "plan inside the local folder projet");
  world().write_local("projet/sous/notes.txt", "notes deeper inside");
  const auto before = world().versions();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  ASSERT_EQ(report->conflicts.size(), 1u);
  EXPECT_EQ(read_file(world().local("projet")), "a file named projet on the drive");
  const std::string aside = report->conflicts[0];
  EXPECT_EQ(read_file(world().local(aside + "/sous/notes.txt")), "notes deeper inside");

  world().converge();
  world().expect_consistent();
  world().expect_versions_kept(before);
  EXPECT_EQ(read_file(world().remote(aside + "/plan.txt")), "plan inside the local folder projet");
}

TEST_F(SyncScenario, TransfersReportWholePercentProgress) {
  world().write_local("up.bin", std::string(10000, 'u'));
  world().write_remote("down.bin", std::string(1000000, 'd'));
  world().write_remote("vide.txt", "");
  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();

  std::vector<TransferProgress> up, down;
  for (const auto& p : world().events().progress()) {
    EXPECT_NE(p.name, "vide.txt") << "an empty file reported progress";
    (p.direction == Direction::Up ? up : down).push_back(p);
  }
  // 4096-byte pieces of a 10000-byte file: 40 %, 81 %, 100 %.
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[0].done, 4096u);
  EXPECT_EQ(up[1].done, 8192u);
  EXPECT_EQ(up[2].done, 10000u);
  for (const auto& p : up) {
    EXPECT_EQ(p.name, "up.bin");
    EXPECT_EQ(p.total, std::optional<std::uint64_t>(10000));
  }
  // A download reports each whole percent at most once, ending with the whole body.
  ASSERT_FALSE(down.empty());
  EXPECT_LE(down.size(), 101u);
  std::uint64_t last_percent = 1000;
  for (const auto& p : down) {
    EXPECT_EQ(p.name, "down.bin");
    EXPECT_EQ(p.total, std::optional<std::uint64_t>(1000000));
    EXPECT_NE(p.done * 100 / 1000000, last_percent);
    last_percent = p.done * 100 / 1000000;
  }
  EXPECT_EQ(down.back().done, 1000000u);

  EXPECT_EQ(fs::file_size(world().local("vide.txt")), 0u);
  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
}

TEST_F(SyncScenario, TwoConflictsOfOneFileWithinAMinuteGetTwoCopies) {
  synced({{"a.txt", "a v1"}}, {});
  world().write_local("a.txt", "a local edit 1");
  world().write_remote("a.txt", "a remote edit 1!");
  const std::string minute = conflict_date(std::time(nullptr));
  auto first = world().pass();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_EQ(first->conflicts.size(), 1u);

  world().write_local("a.txt", "a local edit 2, longer");
  world().write_remote("a.txt", "a remote edit 2, longer still");
  auto second = world().pass();
  ASSERT_TRUE(second.ok()) << second.error().debug();
  ASSERT_EQ(second->conflicts.size(), 1u);
  EXPECT_NE(first->conflicts[0], second->conflicts[0]);
  if (conflict_date(std::time(nullptr)) == minute) {
    EXPECT_EQ(second->conflicts[0], conflict_name("a.txt", "PC test", minute, 2));
  }
  EXPECT_EQ(read_file(world().local(first->conflicts[0])), "a local edit 1");
  EXPECT_EQ(read_file(world().local(second->conflicts[0])), "a local edit 2, longer");
  EXPECT_EQ(read_file(world().remote(second->conflicts[0])), "a local edit 2, longer");
  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  EXPECT_EQ(read_file(world().local("a.txt")), "a remote edit 2, longer still");
}

TEST_F(SyncScenario, AConflictNameTakenOnlyOnTheDriveIsNotOverwritten) {
  synced({{"a.txt", "a v1"}}, {});
  const std::string minute = conflict_date(std::time(nullptr));
  const std::string taken = conflict_name("a.txt", "PC test", minute);
  world().write_remote(taken, "someone else's copy");
  world().write_local("a.txt", "a local edit");
  world().write_remote("a.txt", "a remote edit!");
  const auto before = world().versions();

  auto report = world().pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  ASSERT_EQ(report->conflicts.size(), 1u);
  if (conflict_date(std::time(nullptr)) == minute) {
    EXPECT_EQ(report->conflicts[0], conflict_name("a.txt", "PC test", minute, 2));
  }
  EXPECT_EQ(read_file(world().remote(taken)), "someone else's copy");
  EXPECT_EQ(world().converge(), 0);
  world().expect_consistent();
  world().expect_versions_kept(before, {"a v1"});
}

// Names as long as a file name can be: the temporary sibling of a download and a conflict copy
// must still fit in 255 bytes, and nothing after them in the pass is held up.
TEST(SyncLongNames, DownloadsAndConflictsOfNamesUpTo255Bytes) {
  ApacheServer server;
  server.start();
  SyncWorld world(server, "Poste de travail du service comptabilité, deuxième étage");
  std::vector<std::string> names;
  for (std::size_t length : {241u, 242u, 255u}) {
    const std::string name = std::string(length - 4, 'n').replace(0, 3, std::to_string(length)) + ".txt";
    ASSERT_EQ(name.size(), length);
    names.push_back(name);
    world.write_remote(name, "content of a name of " + std::to_string(length) + " bytes");
  }
  world.write_remote("after.txt", "a file that comes after them");
  const std::string conflicted = std::string(226, 'c') + ".txt";
  world.write_local(conflicted, "c: local version");
  world.write_remote(conflicted, "c: the drive's version");

  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  for (const auto& name : names) {
    EXPECT_EQ(read_file(world.local(name)), read_file(world.remote(name))) << name.size();
  }
  EXPECT_EQ(read_file(world.local("after.txt")), "a file that comes after them");
  ASSERT_EQ(report->conflicts.size(), 1u);
  const std::string copy = report->conflicts[0];
  EXPECT_LE(copy.size(), 255u);
  EXPECT_EQ(read_file(world.local(copy)), "c: local version");
  EXPECT_EQ(read_file(world.remote(copy)), "c: local version");
  EXPECT_EQ(read_file(world.local(conflicted)), "c: the drive's version");
  EXPECT_EQ(world.converge(), 0);
  world.expect_consistent();
}

}  // namespace
}  // namespace tolvrane::test


namespace tolvrane::test {
namespace {

// What a type change leaves beside "projet": nothing, or one conflict copy, a file or a folder.
enum class Copy { None, File, Folder };

// Once the name has settled: `at` holds `holds` on both sides, and the copy beside "projet" is
// the one expected, with `copy_holds` in it (for a folder copy, in its file `copy_rel`).
void expect_settled(SyncWorld& world, const char* at, const char* holds, Copy copy, const std::string& copy_rel,
                    const char* copy_holds) {
  EXPECT_EQ(read_file(world.local(at)), holds);
  EXPECT_EQ(read_file(world.remote(at)), holds);
  std::vector<std::string> copies;
  for (const auto& rel : conflict_copies(world.remote_tree(), "projet")) {
    if (rel.find('/') == std::string::npos) copies.push_back(rel);
  }
  if (copy == Copy::None) {
    EXPECT_TRUE(copies.empty()) << copies.front();
    return;
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(fs::is_directory(world.remote(copies[0])), copy == Copy::Folder);
  const std::string held = copy == Copy::File ? copies[0] : copies[0] + "/" + copy_rel;
  EXPECT_EQ(read_file(world.remote(held)), copy_holds);
  EXPECT_EQ(read_file(world.local(held)), copy_holds);
}

// A file replaced by a folder, or a folder by a file, on either side. The side that did not
// change since the last sync gives way; a side that changed, or was never synced, is set aside
// under a conflict name first and sent. The pass that meets it settles the name on both sides,
// the next one has nothing to do, and no version survives on one side only or goes unless its
// side was the one replaced.
TEST(SyncTypeChange, AFileAndAFolderOfOneNameFollowTheThreeWayRule) {
  // FileInItsSecond: a file whose row was read within the second of its last write.
  enum class Was { Unsynced, File, FileInItsSecond, Folder };
  using Step = void (*)(SyncWorld&);
  // How one side replaces "projet" by the other kind (for a name never synced: simply makes it).
  const Step drive_makes_folder = [](SyncWorld& w) {
    w.remove_remote("projet");
    w.write_remote("projet/plan.txt", "plan written on the drive");
  };
  const Step local_makes_folder = [](SyncWorld& w) {
    fs::remove(w.local("projet"));
    w.write_local("projet/plan.txt", "plan written here");
  };
  const Step drive_makes_file = [](SyncWorld& w) {
    w.remove_remote("projet");
    w.write_remote("projet", "projet, a file on the drive");
  };
  const Step local_makes_file = [](SyncWorld& w) {
    fs::remove_all(w.local("projet"));
    w.write_local("projet", "projet, a file here");
  };
  // Further changes since the last sync; every edit changes the size, as times are whole seconds.
  const Step edit_local_file = [](SyncWorld& w) { w.write_local("projet", "projet v2, edited here"); };
  // Saved again in the second of the last sync with the same size: only the nanoseconds differ.
  const Step save_local_file_in_its_second = [](SyncWorld& w) { edit_in_same_second(w.local("projet"), "projet V1"); };
  const Step edit_drive_file = [](SyncWorld& w) { w.write_remote("projet", "projet v2, edited on the drive"); };
  const Step edit_local_inside = [](SyncWorld& w) { w.write_local("projet/plan.txt", "plan v2, edited here"); };
  const Step add_local_inside = [](SyncWorld& w) { w.write_local("projet/sous/new.txt", "new here"); };
  const Step remove_local_inside = [](SyncWorld& w) { fs::remove(w.local("projet/notes.txt")); };
  const Step edit_drive_inside = [](SyncWorld& w) {
    w.write_remote("projet/sous/deep.txt", "deep v2, edited on the drive");
  };
  const Step add_drive_inside = [](SyncWorld& w) { w.write_remote("projet/new.txt", "new on the drive"); };
  const Step remove_drive_inside = [](SyncWorld& w) { w.remove_remote("projet/notes.txt"); };
  const std::set<std::string> synced_folder = {"plan v1", "notes v1", "deep v1"};

  struct Case {
    const char* what;
    Was was;     // what "projet" was at the last sync
    Step replace;
    Step also;   // or none
    const char* at;     // afterwards, on both sides, this path below the zone
    const char* holds;  // holds these bytes
    Copy copy;
    const char* copy_holds;  // the copy's bytes, or for a folder those of its plan.txt
    std::set<std::string> gone;  // versions present after the changes that go on purpose
  };
  const Case cases[] = {
      {"a synced file the drive replaced by a folder gives way", Was::File, drive_makes_folder, nullptr,
       "projet/plan.txt", "plan written on the drive", Copy::None, "", {"projet v1"}},
      {"a synced file the drive replaced by a folder, edited here, is set aside", Was::File, drive_makes_folder,
       edit_local_file, "projet/plan.txt", "plan written on the drive", Copy::File, "projet v2, edited here", {}},
      {"a file here never synced meets the drive's folder", Was::Unsynced, drive_makes_folder, local_makes_file,
       "projet/plan.txt", "plan written on the drive", Copy::File, "projet, a file here", {}},
      {"a file synced within its second that the drive replaced by a folder gives way", Was::FileInItsSecond,
       drive_makes_folder, nullptr, "projet/plan.txt", "plan written on the drive", Copy::None, "", {"projet v1"}},
      {"a file synced within its second that the drive replaced by a folder, saved again here in that second, is "
       "set aside",
       Was::FileInItsSecond, drive_makes_folder, save_local_file_in_its_second, "projet/plan.txt",
       "plan written on the drive", Copy::File, "projet V1", {}},

      {"a synced file replaced here by a folder: the drive's file gives way", Was::File, local_makes_folder,
       nullptr, "projet/plan.txt", "plan written here", Copy::None, "", {"projet v1"}},
      {"a synced file replaced here by a folder, edited on the drive: the folder is set aside", Was::File,
       local_makes_folder, edit_drive_file, "projet", "projet v2, edited on the drive", Copy::Folder,
       "plan written here", {}},
      {"a folder here never synced meets the drive's file", Was::Unsynced, local_makes_folder, drive_makes_file,
       "projet", "projet, a file on the drive", Copy::Folder, "plan written here", {}},

      {"a synced folder the drive replaced by a file, unchanged here, gives way", Was::Folder, drive_makes_file,
       nullptr, "projet", "projet, a file on the drive", Copy::None, "", synced_folder},
      {"a synced folder the drive replaced by a file, a file inside edited here, is set aside", Was::Folder,
       drive_makes_file, edit_local_inside, "projet", "projet, a file on the drive", Copy::Folder,
       "plan v2, edited here", {}},
      {"a synced folder the drive replaced by a file, a file added inside here, is set aside", Was::Folder,
       drive_makes_file, add_local_inside, "projet", "projet, a file on the drive", Copy::Folder, "plan v1", {}},
      {"a synced folder the drive replaced by a file, a file removed inside here, is set aside", Was::Folder,
       drive_makes_file, remove_local_inside, "projet", "projet, a file on the drive", Copy::Folder, "plan v1",
       {}},

      {"a synced folder replaced here by a file: the drive's folder, unchanged, gives way", Was::Folder,
       local_makes_file, nullptr, "projet", "projet, a file here", Copy::None, "", synced_folder},
      {"a synced folder replaced here by a file, a file inside edited on the drive: the file is set aside",
       Was::Folder, local_makes_file, edit_drive_inside, "projet/sous/deep.txt", "deep v2, edited on the drive",
       Copy::File, "projet, a file here", {}},
      {"a synced folder replaced here by a file, a file added inside on the drive: the file is set aside",
       Was::Folder, local_makes_file, add_drive_inside, "projet/new.txt", "new on the drive", Copy::File,
       "projet, a file here", {}},
      {"a synced folder replaced here by a file, a file removed inside on the drive: the file is set aside",
       Was::Folder, local_makes_file, remove_drive_inside, "projet/plan.txt", "plan v1", Copy::File,
       "projet, a file here", {}},
  };

  ApacheServer server;
  server.start();
  // One case after the other on one server; a failed assertion ends only its own case.
  auto run = [&server](const Case& c) {
    fs::remove_all(server.root() / std::string(kZone).substr(1));
    SyncWorld world(server);
    if (c.was == Was::File || c.was == Was::FileInItsSecond) {
      world.write_local("projet", "projet v1");
      // A time a little ahead of the clock: its row is read within that second.
      if (c.was == Was::FileInItsSecond) set_time(world.local("projet"), timespec{std::time(nullptr) + 2, 0});
    } else if (c.was == Was::Folder) {
      world.write_local("projet/plan.txt", "plan v1");
      world.write_local("projet/notes.txt", "notes v1");
      world.write_local("projet/sous/deep.txt", "deep v1");
    }
    world.converge();
    c.replace(world);
    if (c.also) c.also(world);
    const auto before = world.versions();

    auto first = world.pass();
    ASSERT_TRUE(first.ok()) << first.error().debug();
    // That pass settles the name: one kind on both sides, the same bytes for a file.
    ASSERT_TRUE(fs::exists(world.local("projet")) && fs::exists(world.remote("projet")));
    ASSERT_EQ(fs::is_directory(world.local("projet")), fs::is_directory(world.remote("projet")));
    if (!fs::is_directory(world.local("projet"))) {
      EXPECT_EQ(read_file(world.local("projet")), read_file(world.remote("projet")));
    }

    world.converge();
    world.expect_consistent();
    world.expect_versions_kept(before, c.gone);
    expect_settled(world, c.at, c.holds, c.copy, "plan.txt", c.copy_holds);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// A synced folder that the drive replaced by a file, unchanged in what a pass syncs but holding
// something a pass never handles: removing the folder would delete that too, so the folder is
// kept under a conflict name instead, with everything in it.
TEST(SyncTypeChange, AFolderHoldingWhatAPassNeverSyncsIsSetAsideNotRemoved) {
  struct Case {
    const char* what;
    const char* rel;                // below the folder
    void (*make)(const fs::path&);  // puts it there
  };
  const Case cases[] = {
      {"an office lock file", "sous/~$rapport.docx",
       [](const fs::path& p) { write_file(p, "lock of a document open here"); }},
      {"system clutter", "Thumbs.db", [](const fs::path& p) { write_file(p, "thumbnails"); }},
      {"a symbolic link", "lien", [](const fs::path& p) { fs::create_symlink("/nowhere", p); }},
  };
  ApacheServer server;
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server.root() / std::string(kZone).substr(1));
    SyncWorld world(server);
    world.write_local("projet/plan.txt", "plan v1");
    world.write_local("projet/sous/deep.txt", "deep v1");
    world.converge();
    c.make(world.local("projet/" + std::string(c.rel)));
    world.remove_remote("projet");
    world.write_remote("projet", "projet, a file on the drive");

    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    ASSERT_EQ(report->conflicts.size(), 1u);
    const std::string copy = report->conflicts[0];
    EXPECT_TRUE(fs::exists(fs::symlink_status(world.local(copy + "/" + c.rel))));
    EXPECT_EQ(read_file(world.local(copy + "/plan.txt")), "plan v1");
    EXPECT_EQ(read_file(world.remote(copy + "/plan.txt")), "plan v1");
    EXPECT_EQ(read_file(world.remote(copy + "/sous/deep.txt")), "deep v1");
    EXPECT_EQ(read_file(world.local("projet")), "projet, a file on the drive");
    EXPECT_EQ(world.converge(), 0);
  }
}

// A side about to give way is checked again first, and what it meets then decides: a change
// since the plan sets the other side aside instead; a refusal of the request skips the name for
// this pass; a failed request fails that pass alone. Nothing is lost, and the passes after it
// settle as if nothing had happened.
TEST(SyncTypeChange, ASideAboutToGiveWayThatChangesOrIsRefusedLosesNothing) {
  struct Case {
    const char* what;
    bool was_folder;  // else "projet" was a synced file
    void (*replace)(SyncWorld&);
    // The proxy's rule while the first pass runs; `n` counts the requests it saw of the pass.
    std::function<Fault(SyncWorld&, const ProxiedRequest&, int& n)> rule;
    // Called at each activity of the first pass.
    std::function<void(SyncWorld&, const Activity&, int& n)> on_activity;
    bool first_pass_ok;
    const char* at;
    const char* holds;
    Copy copy;
    const char* copy_rel;  // for a folder copy: the file inside it to check
    const char* copy_holds;
    std::set<std::string> gone;
  };
  const auto local_makes_folder = [](SyncWorld& w) {
    fs::remove(w.local("projet"));
    w.write_local("projet/plan.txt", "plan written here");
  };
  const auto drive_makes_file = [](SyncWorld& w) {
    w.remove_remote("projet");
    w.write_remote("projet", "projet, a file on the drive");
  };
  const auto local_makes_file = [](SyncWorld& w) {
    fs::remove_all(w.local("projet"));
    w.write_local("projet", "projet, a file here");
  };
  auto on_delete = [](Fault fault) {
    return [fault](SyncWorld&, const ProxiedRequest& r, int&) {
      return r.method == "DELETE" ? fault : Fault::None;
    };
  };
  // The same fault on the DELETE and then on the zone's own PROPFIND, which tells whether the
  // failure was the item's.
  auto on_delete_and_zone = [](Fault fault) {
    return [fault](SyncWorld&, const ProxiedRequest& r, int& n) {
      if (r.method == "DELETE") n = 1;
      return r.method == "DELETE" || (n == 1 && r.method == "PROPFIND" && r.path == "/Equipe/") ? fault : Fault::None;
    };
  };
  const std::set<std::string> synced_folder = {"plan v1", "notes v1", "deep v1"};
  const Case cases[] = {
      {"the drive file's DELETE answers 500 while the zone answers: the name waits", false, local_makes_folder,
       on_delete(Fault::Answer500), nullptr, true, "projet/plan.txt", "plan written here", Copy::None, "", "",
       {"projet v1"}},
      {"the drive file's DELETE and then the zone answer 500: that pass fails", false, local_makes_folder,
       on_delete_and_zone(Fault::Answer500), nullptr, false, "projet/plan.txt", "plan written here", Copy::None, "",
       "", {"projet v1"}},
      {"the drive file's DELETE lands but its answer is lost while the zone answers: the name waits", false,
       local_makes_folder, on_delete(Fault::CutBeforeAnswer), nullptr, true, "projet/plan.txt", "plan written here", Copy::None, "", "",
       {"projet v1"}},
      {"the drive file's DELETE is refused: the name waits", false, local_makes_folder, on_delete(Fault::Answer409),
       nullptr, true, "projet/plan.txt", "plan written here", Copy::None, "", "", {"projet v1"}},
      {"the drive file is edited just before its DELETE: the local folder is set aside", false, local_makes_folder,
       [](SyncWorld& w, const ProxiedRequest& r, int&) {
         // The check of the drive's file, just before it would go.
         if (r.method == "PROPFIND" && r.path == "/Equipe/projet") {
           w.write_remote("projet", "projet v2, edited on the drive meanwhile");
         }
         return Fault::None;
       },
       nullptr, true, "projet", "projet v2, edited on the drive meanwhile", Copy::Folder, "plan.txt",
       "plan written here", {"projet v1"}},
      {"the drive folder gets a file just before its DELETE: the local file is set aside", true, local_makes_file,
       [](SyncWorld& w, const ProxiedRequest& r, int& n) {
         // Its first listing is the walk's, the second the check just before it would go.
         if (r.method == "PROPFIND" && r.path == "/Equipe/projet/" && ++n == 2) {
           w.write_remote("projet/late.txt", "late, added on the drive meanwhile");
         }
         return Fault::None;
       },
       nullptr, true, "projet/late.txt", "late, added on the drive meanwhile", Copy::File, "",
       "projet, a file here", {}},
      {"the drive folder's DELETE answers 500 while the zone answers: the name waits", true, local_makes_file,
       on_delete(Fault::Answer500), nullptr, true, "projet", "projet, a file here", Copy::None, "", "", synced_folder},
      {"the drive folder's DELETE and then the zone answer 500: that pass fails", true, local_makes_file,
       on_delete_and_zone(Fault::Answer500), nullptr, false, "projet", "projet, a file here", Copy::None, "", "",
       synced_folder},
      {"a file is written in the local folder while it is being removed: the rest is set aside", true,
       drive_makes_file, nullptr,
       [](SyncWorld& w, const Activity& a, int& n) {
         if (a.kind == ActivityKind::Removed && n++ == 0) w.write_local("projet/meanwhile.txt", "written meanwhile");
       },
       true, "projet", "projet, a file on the drive", Copy::Folder, "meanwhile.txt", "written meanwhile",
       synced_folder},
  };

  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  auto run = [&](const Case& c) {
    fs::remove_all(server.root() / std::string(kZone).substr(1));
    SyncWorld world(server, "PC test", proxy.url());
    if (c.was_folder) {
      world.write_local("projet/plan.txt", "plan v1");
      world.write_local("projet/notes.txt", "notes v1");
      world.write_local("projet/sous/deep.txt", "deep v1");
    } else {
      world.write_local("projet", "projet v1");
    }
    world.converge();
    c.replace(world);
    const auto before = world.versions();

    int seen = 0;
    if (c.rule) proxy.set_rule([&](const ProxiedRequest& r) { return c.rule(world, r, seen); });
    int acts = 0;
    if (c.on_activity) world.events().on_activity = [&](const Activity& a) { c.on_activity(world, a, acts); };
    auto first = world.pass();
    proxy.set_rule({});
    world.events().on_activity = nullptr;
    EXPECT_EQ(first.ok(), c.first_pass_ok) << (first.ok() ? "" : first.error().debug());
    world.expect_versions_kept(before, c.gone, false);

    world.converge();
    world.expect_consistent();
    world.expect_versions_kept(before, c.gone);
    expect_settled(world, c.at, c.holds, c.copy, c.copy_rel, c.copy_holds);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// The drive dropped a synced folder while a file took its name here: the file is sent, and the
// folder's row is not forgotten over the file's new one, so the next pass has nothing to do.
TEST(SyncTypeChange, AFolderGoneFromTheDriveWhileAFileTookItsNameHereKeepsTheFilesRow) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("projet/plan.txt", "plan v1");
  world.converge();
  world.remove_remote("projet");
  fs::remove_all(world.local("projet"));
  world.write_local("projet", "projet, now a file here");

  auto first = world.pass();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(read_file(world.remote("projet")), "projet, now a file here");
  world.expect_consistent();
  EXPECT_EQ(world.converge(), 0);
}

}  // namespace
}  // namespace tolvrane::test
