// Passes that meet trouble: a missing zone, a server failing midway, a process killed during a
// download, the store cleared while a pass runs, and files that change under a running pass (one
// table of disturbances at the end).
// After each, nothing may be lost and the next passes must converge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "log_capture.h"
#include "sync/local_walk.h"
#include "sync/transfers.h"
#include "world.h"

namespace tolvrane::test {
namespace {

// The temporary download files directly in `folder` (their names are random).
std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().ends_with(".tolvrane-part")) parts.push_back(e.path());
  }
  return parts;
}

// A drive behind the fault proxy, and a world that syncs with it through the proxy.
class SyncFailureThroughProxy : public ::testing::Test {
 protected:
  static std::uint16_t started(ApacheServer& s) {
    s.start();
    return s.port();
  }
  // Runs a pass in a process of its own, as the agent would be (its own session and store
  // connection), and kills it once a temporary download file of the local folder holds part of a
  // body.
  ::testing::AssertionResult kill_pass_during_download() {
    const fs::path state_db = world.root().parent_path() / "state" / "state.db";
    pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
      auto client = WebDavClient::open_session(proxy.url(), server.user(), server.token());
      auto store = StateStore::open_store(state_db);
      if (!client.ok() || !store.ok()) ::_exit(3);
      PassContext ctx{*client, world.root(), kZone, "PC test", *store, std::make_shared<RecordingEvents>()};
      auto report = run_pass(ctx);
      ::_exit(report.ok() ? 0 : 1);
    }
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !caught) {
      for (const fs::path& part : part_files(world.root())) {
        std::error_code ec;
        const auto size = fs::file_size(part, ec);
        if (!ec && size > 0) caught = true;
      }
      if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!caught) return ::testing::AssertionFailure() << "the download never started";
    if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the pass ended before it was killed";
    return ::testing::AssertionSuccess();
  }

  ApacheServer server;
  FaultProxy proxy{started(server)};
  SyncWorld world{server, "PC test", proxy.url()};
};

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>(seed + (i * 131 + i / 4093) % 61);
  }
  return s;
}

TEST(SyncFailure, AZoneAnswering404FailsThePassAndDeletesNothing) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("a.txt", "a");
  world.write_local("sub/b.txt", "b");
  world.converge();
  world.expect_consistent();
  const auto local_before = world.local_tree();
  auto rows_before = world.store().load_entries();
  ASSERT_TRUE(rows_before.ok());

  world.remove_remote("");
  auto report = world.pass();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::NotFound) << report.error().debug();
  EXPECT_EQ(world.local_tree(), local_before);
  auto rows_after = world.store().load_entries();
  ASSERT_TRUE(rows_after.ok());
  EXPECT_EQ(rows_after->rows.size(), rows_before->rows.size());
}

struct FaultCase {
  const char* label;
  const char* method;
  std::size_t nth;  // 0-based among requests of that method during the faulty pass
  Fault fault;
  // A 5xx or a transport error on one item while the zone answers: that item is left out and
  // the pass goes on.
  bool left_out = false;
};

class SyncServerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SyncServerFault, NothingIsLostAndTheNextPassConverges) {
  const FaultCase c = GetParam();
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());

  world.write_local("keep.txt", "keep");
  world.write_local("edit-local.txt", "edit-local v1");
  world.write_local("del-local.txt", "del-local v1");
  world.write_remote("edit-remote.txt", "edit-remote v1");
  world.write_remote("del-remote.txt", "del-remote v1");
  world.write_remote("sub/inner.txt", "inner v1");
  world.write_remote("sub/deeper/x.txt", "x v1");
  world.converge();
  world.expect_consistent();

  world.write_local("edit-local.txt", "edit-local v2, longer");
  fs::remove(world.local("del-local.txt"));
  world.write_local("new-local.txt", "new-local");
  world.write_remote("edit-remote.txt", "edit-remote v2, longer");
  world.remove_remote("del-remote.txt");
  world.write_remote("new-remote.txt", "new-remote");
  world.write_remote("sub/deeper/y.txt", "y new on the drive");
  const auto before = world.versions();
  const std::set<std::string> gone = {"edit-local v1", "del-local v1", "edit-remote v1", "del-remote v1"};

  std::size_t count = 0;
  proxy.set_rule([&, c](const ProxiedRequest& r) {
    if (r.method != c.method) return Fault::None;
    return count++ == c.nth ? c.fault : Fault::None;
  });
  auto faulty = world.pass();
  if (c.left_out) {
    ASSERT_TRUE(faulty.ok()) << c.label << ": " << faulty.error().debug();
    EXPECT_EQ(faulty->left_out.size(), 1u) << c.label;
  } else {
    EXPECT_FALSE(faulty.ok()) << c.label << ": the pass did not see the failure";
  }
  EXPECT_GT(count, c.nth) << c.label << ": the fault was never hit";
  world.expect_versions_kept(before, gone, false);

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
  world.expect_versions_kept(before, gone);
  EXPECT_EQ(read_file(world.local("edit-remote.txt")), "edit-remote v2, longer");
  EXPECT_EQ(read_file(world.remote("edit-local.txt")), "edit-local v2, longer");
  EXPECT_FALSE(fs::exists(world.local("del-remote.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SyncServerFault,
    ::testing::Values(FaultCase{"500 on the first GET", "GET", 0, Fault::Answer500, true},
                      FaultCase{"GET cut midway", "GET", 0, Fault::CutMidAnswer, true},
                      FaultCase{"500 on the first PUT", "PUT", 0, Fault::Answer500, true},
                      FaultCase{"PUT done, answer lost", "PUT", 0, Fault::CutBeforeAnswer, true},
                      FaultCase{"DELETE done, answer lost", "DELETE", 0, Fault::CutBeforeAnswer, true},
                      FaultCase{"500 on a folder listing", "PROPFIND", 1, Fault::Answer500, true},
                      FaultCase{"folder listing cut midway", "PROPFIND", 2, Fault::CutMidAnswer, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(SyncFailureThroughProxy, AProcessKilledDuringADownloadLeavesTheTargetIntact) {
  const std::string v1 = pattern(1 << 20, 'a');
  const std::string v2 = pattern(3 << 20, 'b');
  world.write_local("gros.bin", v1);
  world.converge();
  world.write_remote("gros.bin", v2);
  world.write_remote("neuf.bin", pattern(2 << 20, 'c'));
  proxy.set_rule([](const ProxiedRequest& r) { return r.method == "GET" ? Fault::Slow : Fault::None; });

  ASSERT_TRUE(kill_pass_during_download());

  // The old version is whole, and the new file is absent or whole: never a partial file.
  const std::string now = read_file(world.local("gros.bin"));
  EXPECT_TRUE(now == v1 || now == v2) << "gros.bin was damaged";
  if (fs::exists(world.local("neuf.bin"))) {
    EXPECT_EQ(read_file(world.local("neuf.bin")), read_file(world.remote("neuf.bin")));
  }

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.local("gros.bin")), v2);
}

TEST_F(SyncFailureThroughProxy, AProcessKilledDuringAConflictKeepsBothVersions) {
  world.write_local("a.bin", "a v1");
  world.converge();
  const std::string local_edit = pattern(1 << 20, 'l');
  const std::string remote_edit = pattern(3 << 20, 'r');
  world.write_local("a.bin", local_edit);
  world.write_remote("a.bin", remote_edit);
  proxy.set_rule([](const ProxiedRequest& r) { return r.method == "GET" ? Fault::Slow : Fault::None; });

  // Killed while the drive's version arrives: it is fetched and compared before anything is set
  // aside, so the local edit is still whole under its own name.
  ASSERT_TRUE(kill_pass_during_download());
  EXPECT_TRUE(conflict_copies(world.local_tree(), "a").empty());
  EXPECT_EQ(read_file(world.local("a.bin")), local_edit);

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.local("a.bin")), remote_edit);
  const auto copies = conflict_copies(world.remote_tree(), "a");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(world.remote(copies[0])), local_edit);
}

// Some servers write a PUT body straight into its target: an upload cut short leaves the first
// part of the file under its real name. The next pass sends the whole file again, never putting
// the truncated bytes under the file's name nor making a copy.
TEST_F(SyncFailureThroughProxy, AnUploadCutShortOnAServerWritingIntoTheTargetIsSentAgainWithoutACopy) {
  const std::string v1 = pattern(200000, 'a');
  const std::string v2 = pattern(300000, 'b');
  world.write_local("known.bin", v1);
  world.converge();
  world.write_local("known.bin", v2);
  world.write_local("new.bin", pattern(400000, 'n'));
  proxy.set_rule([](const ProxiedRequest& r) { return r.method == "PUT" ? Fault::TruncatedBody : Fault::None; });
  // Each cut upload is left out while the zone answers.
  auto cut = world.pass();
  ASSERT_TRUE(cut.ok()) << cut.error().debug();
  EXPECT_EQ(cut->left_out.size(), 2u);
  proxy.set_rule({});
  const auto half = read_file(world.remote(fs::exists(world.remote("new.bin")) ? "new.bin" : "known.bin"));
  ASSERT_LT(half.size(), 400000u) << "the fault did not leave a truncated file on the drive";

  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.local("known.bin")), v2);
  EXPECT_EQ(read_file(world.local("new.bin")), pattern(400000, 'n'));
  EXPECT_TRUE(conflict_copies(world.local_tree(), "known").empty());
  EXPECT_TRUE(conflict_copies(world.local_tree(), "new").empty());
}

// A server that writes PUT bodies straight into its target, and a file cut short by its user
// while it is being sent: the drive holds the first part of the old bytes under the real name.
// The next pass sends the file as it is now over them; no copy is made of either.
TEST_F(SyncFailureThroughProxy, AFileTruncatedWhileSentToAServerWritingInPlaceIsSentAgain) {
  const std::string v1 = pattern(200000, 'a');
  world.write_local("known.bin", v1);
  world.converge();
  world.write_local("known.bin", pattern(300000, 'b'));
  proxy.set_rule([](const ProxiedRequest& r) { return r.method == "PUT" ? Fault::TruncatedBody : Fault::None; });
  // Once the server holds the cut-off bytes, and before the upload's answer, the user truncates
  // the file.
  proxy.set_after_upstream([&](const ProxiedRequest& r, Fault) {
    if (r.method == "PUT") {
      ASSERT_EQ(::truncate(world.local("known.bin").c_str(), 1000), 0);
    }
  });
  auto cut = world.pass();
  proxy.set_after_upstream({});
  proxy.set_rule({});
  ASSERT_TRUE(cut.ok()) << cut.error().debug();
  EXPECT_EQ(cut->left_out.size(), 1u);
  ASSERT_EQ(read_file(world.remote("known.bin")), pattern(300000, 'b').substr(0, 150000))
      << "the fault did not leave the cut-off bytes on the drive";

  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.remote("known.bin")), pattern(300000, 'b').substr(0, 1000));
  EXPECT_TRUE(conflict_copies(world.local_tree(), "known").empty());
}

// A server that answers 409 to a request on a folder named without its trailing "/" (MKCOL,
// DELETE, MOVE, PROPFIND): every folder request carries the "/", so the zone syncs.
// A server that compares the If header's weak tag strongly (If-Match's rule) refuses every PUT over
// a file written within the last second, though it is the one planned: the upload still goes.
TEST_F(SyncFailureThroughProxy, AnUploadOverAWeakTagRefusedByItsOwnConditionIsSentAgain) {
  world.write_local("f.txt", "version 1");
  world.converge();
  world.write_local("f.txt", "version 2, saved again at once");
  const std::size_t before = proxy.seen().size();
  proxy.set_rule([](const ProxiedRequest& r) {
    return r.method == "PUT" && r.head.find("\r\nIf: <") != std::string::npos ? Fault::Answer412 : Fault::None;
  });
  auto report = world.pass();
  proxy.set_rule({});
  ASSERT_TRUE(report.ok()) << report.error().debug();
  std::size_t tagged = 0, untagged = 0;
  for (const auto& [r, fault] : proxy.seen()) {
    if (r.method != "PUT" || r.index < before) continue;
    (fault == Fault::Answer412 ? tagged : untagged) += 1;
  }
  EXPECT_EQ(tagged, 1u) << "the drive's file was not listed with a weak tag, or the If header was not sent";
  EXPECT_EQ(untagged, 1u);
  EXPECT_EQ(report->sent, 1u);
  EXPECT_EQ(read_file(world.remote("f.txt")), "version 2, saved again at once");
  EXPECT_EQ(world.converge(), 0);
  world.expect_consistent();
}

TEST_F(SyncFailureThroughProxy, FolderRequestsNameTheFolderWithItsSlash) {
  const fs::path served = server.root();
  proxy.set_rule([served](const ProxiedRequest& r) {
    const bool folder_method = r.method == "MKCOL" || r.method == "DELETE" || r.method == "MOVE" || r.method == "PROPFIND";
    if (!folder_method || r.path.ends_with("/")) return Fault::None;
    const bool folder = r.method == "MKCOL" || fs::is_directory(served / r.path.substr(1));
    return folder ? Fault::Answer409 : Fault::None;
  });
  world.write_remote("r/sous/x.txt", "x on the drive");
  world.write_local("l/y.txt", "y here");
  fs::create_directories(world.local("vide"));
  world.converge();
  world.expect_consistent();
  fs::remove_all(world.local("r"));
  world.converge();
  world.expect_consistent();
  EXPECT_FALSE(fs::exists(world.remote("r")));
  std::size_t refused = 0;
  for (const auto& [request, fault] : proxy.seen()) refused += fault == Fault::Answer409 ? 1 : 0;
  EXPECT_EQ(refused, 0u);
}

// A disk or share not mounted leaves an empty folder at the mount point: without the engine's
// marker in it, a pass fails instead of deleting every file of the zone on the drive, until the
// folder comes back or is chosen again (which clears the rows).
TEST(SyncFailure, ALocalFolderFoundWithoutItsMarkerDeletesNothing) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("a.txt", "a");
  world.write_local("sub/b.txt", "b");
  world.converge();
  ASSERT_TRUE(fs::exists(world.local(std::string(kRootMarkerName))));
  const auto remote_before = world.remote_tree();

  // The mount point, empty.
  fs::remove_all(world.root());
  fs::create_directories(world.root());
  for (int n = 0; n < 2; ++n) {
    auto report = world.pass();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(),
              "Dossier local introuvable : " + world.root().string() +
                  ". La synchronisation est en pause tant qu'il n'est pas de retour.");
  }
  EXPECT_EQ(world.remote_tree(), remote_before);
  EXPECT_TRUE(fs::is_empty(world.root()));

  // Chosen again: the rows go, and the folder syncs from scratch.
  ASSERT_TRUE(world.store().clear_store().ok());
  world.converge();
  world.expect_consistent();
  EXPECT_EQ(world.remote_tree(), remote_before);
  EXPECT_TRUE(fs::exists(world.local(std::string(kRootMarkerName))));
}

TEST(SyncFailure, AStoreClearedDuringAPassStopsItBeforeTheNextFile) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  for (int i = 0; i < 6; ++i) {
    world.write_remote("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  }
  const auto before = world.versions();
  int downloaded = 0;
  world.events().on_activity = [&](const Activity& a) {
    if (a.kind == ActivityKind::Downloaded && ++downloaded == 1) {
      ASSERT_TRUE(world.store().clear_store().ok());
    }
  };
  auto report = world.pass();
  world.events().on_activity = nullptr;
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::State) << report.error().debug();
  EXPECT_EQ(downloaded, 1);
  EXPECT_EQ(world.local_tree().size(), 1u) << "files were touched after the clear";
  auto rows = world.store().load_entries();
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->rows.empty()) << "a row was written into the cleared table";

  world.converge();
  world.expect_consistent();
  world.expect_versions_kept(before);
}

TEST_F(SyncFailureThroughProxy, ARefusedMoveIsSentInFullInstead) {
  world.write_local("a.txt", "content of a");
  world.converge();
  fs::rename(world.local("a.txt"), world.local("b.txt"));
  proxy.set_rule([](const ProxiedRequest& r) { return r.method == "MOVE" ? Fault::Answer500 : Fault::None; });
  LogCapture logs;
  world.events().clear();
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->renamed, 0u);
  EXPECT_EQ(report->sent, 1u);
  EXPECT_EQ(report->deleted_remote, 0u);
  auto acts = world.events().activities();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].kind, ActivityKind::Uploaded);
  EXPECT_EQ(acts[0].path, "/Equipe/b.txt");
  auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("MOVE /Equipe/a.txt → /Equipe/b.txt refusé (", 0), 0u) << warnings[0].message;
  EXPECT_NE(warnings[0].message.find(") — envoi complet"), std::string::npos);
  EXPECT_FALSE(fs::exists(world.remote("a.txt")));

  proxy.set_rule({});
  EXPECT_EQ(world.converge(), 0);
  world.expect_consistent();
}

TEST(SyncFailure, ALocalLinkWhereTheDriveHasAFolderIsNotFollowed) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  TempDir elsewhere;
  world.write_remote("partage/doc.txt", "doc on the drive");
  fs::create_directory_symlink(elsewhere.path(), world.local("partage"));
  world.write_remote("ailleurs.txt", "a file beside it");
  // The name is taken locally: the folder and what it holds are skipped with a warning, and the
  // pass goes on with the rest.
  for (int n = 0; n < 2; ++n) {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("/Equipe/partage ignoré : création de"), std::string::npos)
        << warnings[0].message;
  }
  EXPECT_EQ(read_file(world.local("ailleurs.txt")), "a file beside it");
  // Nothing was written through the link, and the drive keeps its folder.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(read_file(world.remote("partage/doc.txt")), "doc on the drive");
}

// A download whose local folder is now a file used to be skipped in every pass. The file that
// replaced the folder is set aside instead (the folder changed on the drive), and the download lands.
TEST(SyncFailure, ADownloadWhoseLocalFolderIsNowAFileIsNotSkippedForEver) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("d/f.txt", "f v1");
  world.converge();
  world.write_remote("d/f.txt", "f v2 edited on the drive");
  fs::remove_all(world.local("d"));
  world.write_local("d", "a local file where the folder d was");
  {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    for (const auto& warning : logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync")) {
      EXPECT_EQ(warning.message.find("création de"), std::string::npos) << warning.message;
    }
    ASSERT_EQ(report->conflicts.size(), 1u);
    EXPECT_EQ(read_file(world.local(report->conflicts[0])), "a local file where the folder d was");
  }
  EXPECT_EQ(read_file(world.local("d/f.txt")), "f v2 edited on the drive");
  EXPECT_FALSE(fs::exists(world.local("d.tolvrane-part")));
  EXPECT_EQ(world.converge(), 0);
  world.expect_consistent();
}

TEST(SyncFailure, AFolderCreatedInsideAFolderDeletedOnTheDriveConverges) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("p/x.txt", "x in p");
  world.write_local("a.txt", "content of a");
  world.converge();
  // Someone deletes p on the drive while the user makes new folders in it and moves a file there.
  world.remove_remote("p");
  fs::create_directories(world.local("p/vide"));
  fs::create_directories(world.local("p/rangement"));
  fs::rename(world.local("a.txt"), world.local("p/rangement/a.txt"));
  world.converge();
  world.expect_consistent();
  EXPECT_TRUE(fs::is_directory(world.remote("p/vide")));
  EXPECT_EQ(read_file(world.remote("p/rangement/a.txt")), "content of a");
  EXPECT_FALSE(fs::exists(world.remote("a.txt")));
}

TEST(SyncFailure, ALocalFolderVanishingDuringAPassIsNotRecreatedNorReadAsEmptied) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("a.txt", "a");
  world.write_local("sub/b.txt", "b");
  world.converge();
  const auto remote_before = world.remote_tree();
  for (int i = 0; i < 3; ++i) {
    world.write_remote("new" + std::to_string(i) + ".txt", "new " + std::to_string(i));
  }
  // The whole local folder goes (removed, or its disk unplugged) after the first download.
  world.events().on_activity = [&](const Activity& a) {
    if (a.kind == ActivityKind::Downloaded && fs::exists(world.root())) fs::remove_all(world.root());
  };
  auto disturbed = world.pass();
  world.events().on_activity = nullptr;
  EXPECT_FALSE(disturbed.ok()) << "the pass went on writing into a local folder that had gone";
  EXPECT_FALSE(fs::exists(world.root())) << "the local folder was created again";

  auto next = world.pass();
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().message().find("Dossier local introuvable"), std::string::npos) << next.error().message();
  for (const auto& [rel, content] : remote_before) {
    EXPECT_TRUE(fs::exists(world.remote(rel))) << "deleted on the drive: " << rel;
  }
}

TEST_F(SyncFailureThroughProxy, ALocalFolderVanishingWhileADownloadIsUnderWayIsNotRecreated) {
  world.write_local("a.txt", "a");
  world.converge();
  world.write_remote("deep/new.txt", "new on the drive");
  // The folder goes after the pass made the download's parents, before the answer arrives.
  proxy.set_rule([&](const ProxiedRequest& r) {
    if (r.method == "GET" && fs::exists(world.root())) fs::remove_all(world.root());
    return Fault::None;
  });
  auto disturbed = world.pass();
  proxy.set_rule({});
  EXPECT_FALSE(disturbed.ok());
  EXPECT_FALSE(fs::exists(world.root())) << "the download brought the local folder back";
  EXPECT_TRUE(fs::exists(world.remote("a.txt")));
}

TEST(SyncFailure, AFileMovedIntoAFolderDeletedOnTheDriveConverges) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("a.txt", "content of a");
  world.write_local("b/keep.txt", "keep, a different size");
  world.converge();
  world.expect_consistent();
  // Someone deletes b on the drive while the user moves a.txt into it.
  world.remove_remote("b");
  fs::rename(world.local("a.txt"), world.local("b/a.txt"));
  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.remote("b/a.txt")), "content of a");
  EXPECT_FALSE(fs::exists(world.remote("a.txt")));
}

// A pass disturbed while it runs: something changes a file on either side at the moment the
// pass sends its n-th request of one method. What the disturbed pass must (not) have done, then
// what the passes after it must settle on. Every case: nothing is lost, the trees end equal.
struct DisturbedCase {
  const char* label;
  std::function<void(SyncWorld&)> setup;
  const char* method;
  // Called at each request of `method` while the disturbed pass runs; nth counts them from 0.
  std::function<void(SyncWorld&, std::size_t nth)> disturb;
  // The disturbed pass's outcome; `since` is the proxy's count of requests before it.
  std::function<void(const Result<SyncReport>&, SyncWorld&, const FaultProxy&, std::size_t since)> after;
  // Once converged: `before` holds every version present when the proxy stopped disturbing,
  // `passes` the number of passes that did something.
  std::function<void(SyncWorld&, const std::multiset<std::string>& before, int passes)> settled;
};

class SyncDisturbedPass : public SyncFailureThroughProxy, public ::testing::WithParamInterface<DisturbedCase> {};

TEST_P(SyncDisturbedPass, NothingIsLostAndTheNextPassesConverge) {
  const DisturbedCase& c = GetParam();
  c.setup(world);
  std::size_t count = 0;
  proxy.set_rule([&](const ProxiedRequest& r) {
    if (r.method == c.method) c.disturb(world, count++);
    return Fault::None;
  });
  const std::size_t since = proxy.seen().size();
  auto report = world.pass();
  proxy.set_rule({});
  EXPECT_GT(count, 0u) << "the pass sent no " << c.method;
  c.after(report, world, proxy, since);

  const auto before = world.versions();
  const int passes = world.converge();
  world.expect_consistent();
  c.settled(world, before, passes);
}

void synced_a(SyncWorld& w) {
  w.write_local("a.txt", "a v1");
  w.converge();
}

void succeeded(const Result<SyncReport>& report) { ASSERT_TRUE(report.ok()) << report.error().debug(); }

std::vector<DisturbedCase> disturbed_cases() {
  std::vector<DisturbedCase> cases;
  cases.push_back({
      "a file changed locally during its download is not replaced",
      [](SyncWorld& w) {
        synced_a(w);
        w.write_remote("a.txt", "a v2 from the drive");
      },
      "GET",
      // The user saves the file while its new version arrives.
      [](SyncWorld& w, std::size_t) { w.write_local("a.txt", "a v2 saved locally meanwhile"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        if (!report.ok()) return;
        EXPECT_EQ(report->received, 0u);
        EXPECT_EQ(read_file(w.local("a.txt")), "a v2 saved locally meanwhile");
        EXPECT_TRUE(part_files(w.root()).empty());
      },
      [](SyncWorld& w, const std::multiset<std::string>& before, int passes) {
        EXPECT_EQ(passes, 1);  // a conflict: both versions kept
        w.expect_versions_kept(before);
      },
  });
  cases.push_back({
      "a conflicted file saved again during its conflict keeps every version",
      [](SyncWorld& w) {
        synced_a(w);
        w.write_local("a.txt", "a: local edit");
        w.write_remote("a.txt", "a: edit made on the drive");
      },
      "GET",
      // The drive's version is fetched and compared before anything is set aside: the user saves
      // the file again (over the local edit) while it arrives. What the user saved last is the
      // version set aside; the drive's takes the name.
      [](SyncWorld& w, std::size_t) { w.write_local("a.txt", "a: saved again during the conflict"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        EXPECT_EQ(read_file(w.local("a.txt")), "a: edit made on the drive");
        const auto copies = conflict_copies(w.local_tree(), "a");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(w.local(copies[0])), "a: saved again during the conflict");
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        w.expect_versions_kept({"a: edit made on the drive", "a: saved again during the conflict"});
      },
  });
  cases.push_back({
      "a file changed locally before its delete is kept",
      [](SyncWorld& w) {
        synced_a(w);
        w.remove_remote("a.txt");
        // A new local folder makes the pass send a MKCOL before its file actions; the edit lands then.
        fs::create_directories(w.local("nouveau"));
      },
      "MKCOL",
      [](SyncWorld& w, std::size_t) { w.write_local("a.txt", "a v2 saved after the pass looked"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        if (!report.ok()) return;
        EXPECT_EQ(report->deleted_local, 0u);
        EXPECT_EQ(read_file(w.local("a.txt")), "a v2 saved after the pass looked");
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        EXPECT_EQ(read_file(w.remote("a.txt")), "a v2 saved after the pass looked");
      },
  });
  // A row read within its file's last second (the file's time a little ahead of the clock makes
  // that second hold the whole pass), and a same-size save in that second after the pass looked:
  // only the time's nanoseconds tell the file changed.
  cases.push_back({
      "a file saved again within its row's second before its delete is kept",
      [](SyncWorld& w) {
        w.write_local("a.txt", "a v1");
        set_time(w.local("a.txt"), timespec{std::time(nullptr) + 2, 0});
        w.converge();
        w.remove_remote("a.txt");
        fs::create_directories(w.local("nouveau"));
      },
      "MKCOL",
      [](SyncWorld& w, std::size_t) { edit_in_same_second(w.local("a.txt"), "a v2"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        if (!report.ok()) return;
        EXPECT_EQ(report->deleted_local, 0u);
        EXPECT_EQ(read_file(w.local("a.txt")), "a v2");
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) { EXPECT_EQ(read_file(w.remote("a.txt")), "a v2"); },
  });
  cases.push_back({
      "a file saved again within its row's second during its download is not replaced",
      [](SyncWorld& w) {
        w.write_local("a.txt", "a v1");
        set_time(w.local("a.txt"), timespec{std::time(nullptr) + 2, 0});
        w.converge();
        w.write_remote("a.txt", "a v2 from the drive");
      },
      "GET",
      [](SyncWorld& w, std::size_t) { edit_in_same_second(w.local("a.txt"), "a v3"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        if (!report.ok()) return;
        EXPECT_EQ(report->received, 0u);
        EXPECT_EQ(read_file(w.local("a.txt")), "a v3");
      },
      [](SyncWorld& w, const std::multiset<std::string>& before, int passes) {
        EXPECT_EQ(passes, 1);  // a conflict: both versions kept
        w.expect_versions_kept(before);
      },
  });
  cases.push_back({
      "a file edited on the drive before its delete is kept",
      [](SyncWorld& w) {
        synced_a(w);
        fs::remove(w.local("a.txt"));
        fs::create_directories(w.local("nouveau"));
      },
      "MKCOL",
      // The drive's copy is edited after the pass looked (during its MKCOL of a new folder).
      [](SyncWorld& w, std::size_t) { w.write_remote("a.txt", "a v2 edited on the drive meanwhile"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        if (!report.ok()) return;
        EXPECT_EQ(report->deleted_remote, 0u);
        EXPECT_EQ(read_file(w.remote("a.txt")), "a v2 edited on the drive meanwhile");
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        EXPECT_EQ(read_file(w.local("a.txt")), "a v2 edited on the drive meanwhile");
      },
  });
  cases.push_back({
      "a same-size drive edit in the second the pass looked, before its delete, is kept",
      [](SyncWorld& w) {
        synced_a(w);
        fs::remove(w.local("a.txt"));
        fs::create_directories(w.local("nouveau"));
      },
      "MKCOL",
      // Neither size nor whole-second time tells this edit: only the drive's entity tag does.
      [](SyncWorld& w, std::size_t) { edit_in_same_second(w.remote("a.txt"), "a V2"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        if (!report.ok()) return;
        EXPECT_EQ(report->deleted_remote, 0u);
        EXPECT_EQ(read_file(w.remote("a.txt")), "a V2");
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) { EXPECT_EQ(read_file(w.local("a.txt")), "a V2"); },
  });
  cases.push_back({
      "a folder deleted locally keeps a drive file added to it meanwhile",
      [](SyncWorld& w) {
        w.write_local("f/a.txt", "a in f");
        w.write_local("f/g/b.txt", "b in f/g, longer");
        w.converge();
        fs::remove_all(w.local("f"));
      },
      "DELETE",
      // While the pass deletes f's files on the drive, someone adds one to f.
      [](SyncWorld& w, std::size_t) {
        if (!fs::exists(w.remote("f/g/nouveau.txt"))) {
          w.write_remote("f/g/nouveau.txt", "added to f/g on the drive during the pass");
        }
      },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        EXPECT_EQ(read_file(w.remote("f/g/nouveau.txt")), "added to f/g on the drive during the pass");
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        EXPECT_EQ(read_file(w.local("f/g/nouveau.txt")), "added to f/g on the drive during the pass");
        EXPECT_FALSE(fs::exists(w.remote("f/a.txt")));
      },
  });
  // Another device writes a file of the deleted folder again, with the size and the second the
  // pass listed, after the pass deleted it and before the folder goes: only its tag tells.
  struct Listed {
    std::string name;
    timespec time;
  };
  auto listed = std::make_shared<std::vector<Listed>>();
  cases.push_back({
      "a folder deleted locally keeps a file written again on the drive in its listed second",
      [listed](SyncWorld& w) {
        w.write_local("f/a.txt", "a v1");
        w.write_local("f/b.txt", "b v1");
        w.converge();
        listed->clear();
        for (const char* name : {"f/a.txt", "f/b.txt"}) listed->push_back({name, time_of(w.remote(name))});
        fs::remove_all(w.local("f"));
      },
      "DELETE",
      [listed](SyncWorld& w, std::size_t nth) {
        if (nth != 1) return;  // the first file is deleted, the second not yet
        for (const Listed& file : *listed) {
          if (fs::exists(w.remote(file.name))) continue;
          write_file(w.remote(file.name), "A V2");
          timespec t = file.time;
          t.tv_nsec = t.tv_nsec < 500000000 ? t.tv_nsec + 400000000 : t.tv_nsec - 400000000;
          set_time(w.remote(file.name), t);
        }
      },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        EXPECT_TRUE(fs::exists(w.remote("f"))) << "the folder went with the version written again";
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        const bool a = fs::exists(w.local("f/a.txt")), b = fs::exists(w.local("f/b.txt"));
        EXPECT_NE(a, b) << "exactly the file written again comes back";
        EXPECT_EQ(read_file(w.local(a ? "f/a.txt" : "f/b.txt")), "A V2");
      },
  });
  cases.push_back({
      "a move fall-back never sends over a file that appeared on the drive",
      [](SyncWorld& w) {
        w.write_local("a.txt", "content of a");
        w.converge();
        fs::rename(w.local("a.txt"), w.local("b.txt"));
      },
      "MOVE",
      // Someone creates b.txt on the drive just before the MOVE: the MOVE is refused (no
      // overwrite) and the full upload must not replace it either.
      [](SyncWorld& w, std::size_t) { w.write_remote("b.txt", "b from someone else"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy& proxy, std::size_t since) {
        succeeded(report);
        if (!report.ok()) return;
        EXPECT_EQ(report->renamed, 0u);
        EXPECT_EQ(report->sent, 0u);
        EXPECT_EQ(read_file(w.remote("b.txt")), "b from someone else");
        auto seen = proxy.seen();
        bool moved = false;
        for (std::size_t i = since; i < seen.size(); ++i) {
          EXPECT_NE(seen[i].first.method, "PUT") << seen[i].first.path;
          moved = moved || seen[i].first.method == "MOVE";
        }
        EXPECT_TRUE(moved);
      },
      [](SyncWorld& w, const std::multiset<std::string>& before, int) { w.expect_versions_kept(before); },
  });
  cases.push_back({
      "a file edited just after its move on the drive is still sent",
      [](SyncWorld& w) {
        w.write_local("a.txt", "content of a");
        w.converge();
        fs::rename(w.local("a.txt"), w.local("b.txt"));
      },
      "MOVE",
      // The user saves the renamed file while the pass moves it on the drive: the drive holds the
      // old content under the new name, so the new content is still to be sent.
      [](SyncWorld& w, std::size_t) { w.write_local("b.txt", "content of b, saved during the move"); },
      [](const Result<SyncReport>& report, SyncWorld&, const FaultProxy&, std::size_t) {
        succeeded(report);
        if (report.ok()) {
          EXPECT_EQ(report->renamed, 1u);
        }
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        EXPECT_EQ(read_file(w.remote("b.txt")), "content of b, saved during the move");
      },
  });
  cases.push_back({
      "an upload of a new name never replaces a file another device put there meanwhile",
      [](SyncWorld& w) {
        synced_a(w);
        w.write_local("b.txt", "b made on this device");
      },
      "PUT",
      [](SyncWorld& w, std::size_t nth) {
        if (nth == 0) w.write_remote("b.txt", "b made on another device");
      },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        EXPECT_EQ(read_file(w.remote("b.txt")), "b made on another device");
      },
      [](SyncWorld& w, const std::multiset<std::string>& before, int) {
        w.expect_versions_kept(before);
        EXPECT_EQ(conflict_copies(w.local_tree(), "b").size(), 1u);
      },
  });
  cases.push_back({
      "a move carrying a drive edit that landed after the listing records no row for it",
      [](SyncWorld& w) {
        w.write_local("a.txt", "content of a");
        w.converge();
        fs::rename(w.local("a.txt"), w.local("b.txt"));
      },
      "MOVE",
      // Another device edits the old name just before the MOVE: the MOVE carries its bytes.
      [](SyncWorld& w, std::size_t) { w.write_remote("a.txt", "a edited by another device, longer"); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        EXPECT_EQ(read_file(w.remote("b.txt")), "a edited by another device, longer");
        auto rows = w.store().load_entries();
        ASSERT_TRUE(rows.ok());
        for (const auto& row : rows->rows) {
          EXPECT_NE(row.path, "/Equipe/b.txt") << "the moved file was recorded as the one the plan saw";
        }
      },
      [](SyncWorld& w, const std::multiset<std::string>& before, int) {
        w.expect_versions_kept(before);
        EXPECT_EQ(conflict_copies(w.local_tree(), "b").size(), 1u);
      },
  });
  cases.push_back({
      "a file growing during its upload is sent again in full",
      [](SyncWorld& w) { w.write_local("journal.log", pattern(4 << 20, 'g')); },
      "PUT",
      [](SyncWorld& w, std::size_t nth) {
        if (nth != 0) return;
        std::ofstream out(w.local("journal.log"), std::ios::binary | std::ios::app);
        out << "and what was appended while it was being sent";
      },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        succeeded(report);
        // What reached the drive is what the upload read at its start, no more.
        EXPECT_EQ(fs::file_size(w.remote("journal.log")), std::size_t{4 << 20});
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        EXPECT_EQ(read_file(w.remote("journal.log")),
                  pattern(4 << 20, 'g') + "and what was appended while it was being sent");
      },
  });
  // The user removes a file, or puts a folder in its place, while it is being sent: the drive's
  // file is then this device's own upload of a file gone here, and goes too, never fetched back.
  // A file synced before (edited, then sent) and a new one.
  for (const bool known : {true, false}) {
    const std::string name = known ? "a.txt" : "nouveau.bin";
    auto edited = [known, name](SyncWorld& w) {
      if (known) synced_a(w);
      w.write_local(name, known ? std::string("a v2, sent while the user removes it") : pattern(300000, 'n'));
    };
    cases.push_back({
        known ? "a known file deleted during its upload is deleted on the drive, not brought back"
              : "a new file deleted during its upload is deleted on the drive, not brought back",
        edited,
        "PUT",
        [name](SyncWorld& w, std::size_t) { fs::remove(w.local(name)); },
        [](const Result<SyncReport>& report, SyncWorld&, const FaultProxy&, std::size_t) { succeeded(report); },
        [](SyncWorld& w, const std::multiset<std::string>&, int) {
          EXPECT_TRUE(w.local_tree().empty()) << "a deleted file came back";
          EXPECT_TRUE(w.remote_tree().empty()) << "a deleted file stayed on the drive";
        },
    });
    cases.push_back({
        known ? "a known file replaced by a folder during its upload gives way to the folder on the drive"
              : "a new file replaced by a folder during its upload gives way to the folder on the drive",
        edited,
        "PUT",
        [name](SyncWorld& w, std::size_t) {
          if (!fs::is_regular_file(w.local(name))) return;
          fs::remove(w.local(name));
          w.write_local(name + "/dedans.txt", "inside the folder");
        },
        [](const Result<SyncReport>& report, SyncWorld&, const FaultProxy&, std::size_t) { succeeded(report); },
        [name](SyncWorld& w, const std::multiset<std::string>&, int) {
          const Tree expected = {{name, std::nullopt}, {name + "/dedans.txt", "inside the folder"}};
          EXPECT_EQ(w.local_tree(), expected);
          EXPECT_EQ(w.remote_tree(), expected);
        },
    });
  }
  cases.push_back({
      "a file cut short during its upload is not recorded as sent",
      [](SyncWorld& w) { w.write_local("long.bin", pattern(16 << 20, 'k')); },
      "PUT",
      // The file shrinks while it is being sent.
      [](SyncWorld& w, std::size_t) { ::truncate(w.local("long.bin").c_str(), 1000); },
      [](const Result<SyncReport>& report, SyncWorld& w, const FaultProxy&, std::size_t) {
        // Its upload fails: the file alone is left out while the zone answers, never counted as sent.
        ASSERT_TRUE(report.ok()) << report.error().debug();
        EXPECT_EQ(report->sent, 0u) << "an upload that ended early was reported as done";
        ASSERT_EQ(report->left_out.size(), 1u);
        EXPECT_EQ(report->left_out[0].path, "/Equipe/long.bin");
        auto rows = w.store().load_entries();
        ASSERT_TRUE(rows.ok());
        for (const auto& row : rows->rows) {
          EXPECT_NE(row.path, "/Equipe/long.bin") << "a row was written for an upload cut short";
        }
      },
      [](SyncWorld& w, const std::multiset<std::string>&, int) {
        EXPECT_EQ(read_file(w.remote("long.bin")), pattern(16 << 20, 'k').substr(0, 1000));
      },
  });
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<DisturbedCase>& info) {
  std::string name = info.param.label;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Disturbances, SyncDisturbedPass, ::testing::ValuesIn(disturbed_cases()), case_name);

}  // namespace
}  // namespace tolvrane::test
