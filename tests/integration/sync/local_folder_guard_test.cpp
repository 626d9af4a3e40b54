// What neither a pass nor the drive browser ever does to the local folder: fill a folder that lost
// its marker (the empty mount point of a disk not plugged in) until it passes for the synced one,
// write through a symbolic link (at a temporary name, at a file's name, in place of a folder moved
// away), or replace a file that another program holds locked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "commands/file_commands.h"
#include "doubles.h"
#include "log_capture.h"
#include "session/app_state.h"
#include "sync/local_walk.h"
#include "world.h"

namespace tolvrane::test {
namespace {

const std::string kPaused = ". La synchronisation est en pause tant qu'il n'est pas de retour.";

// The drive browser of the same agent: its settings name the world's folder and zone.
struct Browser {
  TempDir dir{"tolvrane-browser"};
  AppHandle app;

  Browser(const ApacheServer& server, SyncWorld& world) {
    Settings s = default_settings();
    s.sync_root = world.root();
    s.sync_zone = kZone;
    app.state = std::make_shared<AppState>(s, world.store());
    app.known_folders = std::make_shared<FixedKnownFolders>(dir.path() / "cache", dir.path() / "Téléchargements");
    auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
    EXPECT_TRUE(client.ok());
    app.state->client.set(std::move(client).value());
  }
  Result<fs::path> download(const std::string& rel) {
    return download_file(app, *app.state, std::string(kZone) + "/" + rel);
  }
};

// The disk behind the local folder is not plugged in: its mount point is an empty folder. A
// drive file downloaded there from the browser, or a file put back by hand, is one the rows know;
// it must not make the folder pass for the synced one, whose other files would then all read as
// deleted by the user.
TEST(LocalFolderGuard, AFolderThatLostItsMarkerIsNeverAdoptedWhateverLandsInIt) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("a.txt", "a");
  world.write_local("b.txt", "b");
  world.write_local("sub/c.txt", "c");
  world.converge();
  const Tree remote_before = world.remote_tree();
  const std::string paused = "Dossier local introuvable : " + world.root().string() + kPaused;

  fs::remove_all(world.root());
  fs::create_directories(world.root());
  auto first = world.pass();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), paused);

  // The browser does not write into the folder while the passes are paused for it.
  Browser browser(server, world);
  auto got = browser.download("a.txt");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), paused);
  EXPECT_TRUE(fs::is_empty(world.root()));

  // A known file put back by hand does not end the pause either.
  world.write_local("a.txt", "a");
  for (int n = 0; n < 2; ++n) {
    auto report = world.pass();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), paused);
  }
  EXPECT_EQ(world.remote_tree(), remote_before);
  EXPECT_FALSE(fs::exists(world.local(std::string(kRootMarkerName))));
}

// A file of the drive never takes the marker's name (nor any name the engine keeps for itself)
// in the local folder: the marker would then vouch for an empty stand-in.
TEST(LocalFolderGuard, TheBrowserNeverWritesAFileUnderANameTheEngineKeeps) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_remote("a.txt", "a");
  world.converge();
  Browser browser(server, world);
  for (const std::string& name : {std::string(kRootMarkerName), std::string("x.tolvrane-part")}) {
    SCOPED_TRACE(name);
    world.write_remote(name, "planted on the drive");
    auto got = browser.download(name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "« " + name + " » est un nom réservé à Tolvrane Drive : le fichier n'est pas téléchargé.");
    auto preview = open_file(browser.app, *browser.app.state, std::string(kZone) + "/" + name);
    EXPECT_FALSE(preview.ok());
    // The marker is the engine's own; nothing of the drive's took its place.
    std::error_code ec;
    if (fs::exists(world.local(name), ec)) {
      EXPECT_NE(read_file(world.local(name)), "planted on the drive");
    }
    EXPECT_TRUE(fs::is_empty(browser.dir.path() / "cache" / "apercu", ec) || ec);
  }
}

// An older database: rows written before the marker existed and no record of one.
void forget_marker_record(const fs::path& state_db) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state_db.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DELETE FROM meta", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A folder synced before markers existed still holds files its rows know: it gets the marker,
// and from then on a missing marker pauses.
TEST(LocalFolderGuard, AFolderSyncedBeforeMarkersGetsOneAndIsThenGuarded) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("a.txt", "a");
  world.write_local("b.txt", "b");
  world.converge();
  fs::remove(world.local(std::string(kRootMarkerName)));
  forget_marker_record(world.root().parent_path() / "state" / "state.db");
  world.write_local("new.txt", "new");
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->sent, 1u);
  EXPECT_TRUE(fs::exists(world.local(std::string(kRootMarkerName))));

  fs::remove(world.local(std::string(kRootMarkerName)));
  fs::remove(world.local("b.txt"));
  auto paused = world.pass();
  ASSERT_FALSE(paused.ok());
  EXPECT_TRUE(fs::exists(world.remote("b.txt")));
}

// Something planted where a download writes: at the name its temporary file used to have, at
// the file's own name (for a new drive file, a known one changed on the drive, or a known one
// unchanged). Nothing is written through the link, the drive keeps its file, and the next pass
// deletes nothing either.
TEST(LocalFolderGuard, ADownloadNeverWritesThroughALink) {
  struct Case {
    const char* what;
    bool known;           // synced before the link is planted
    bool changed_remote;  // the drive's file changed after
    const char* link;     // the link's name, below the local folder
  };
  const Case cases[] = {
      {"the old temporary name of a new file", false, false, "doc.txt.tolvrane-part"},
      {"the name of a new drive file", false, false, "doc.txt"},
      {"the name of a known file changed on the drive", true, true, "doc.txt"},
      {"the name of a known file", true, false, "doc.txt"},
  };
  ApacheServer server;
  server.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server.root() / std::string(kZone).substr(1));
    SyncWorld world(server);
    TempDir outside{"tolvrane-outside"};
    const fs::path victim = outside.path() / "victim.txt";
    write_file(victim, "not the drive's");
    world.write_remote("doc.txt", "doc v1");
    if (c.known) {
      world.converge();
      fs::remove(world.local("doc.txt"));
    }
    if (c.changed_remote) world.write_remote("doc.txt", "doc v2, edited on the drive");
    const std::string drive_now = read_file(world.remote("doc.txt"));
    fs::create_symlink(victim, world.local(c.link));

    for (int n = 0; n < 2; ++n) {
      auto report = world.pass();
      ASSERT_TRUE(report.ok()) << report.error().debug();
    }
    EXPECT_EQ(read_file(victim), "not the drive's");
    EXPECT_EQ(read_file(world.remote("doc.txt")), drive_now);
    const auto status = fs::symlink_status(world.local("doc.txt"));
    if (std::string(c.link) == "doc.txt") {
      EXPECT_TRUE(fs::is_symlink(status)) << "the link was replaced";
    } else {
      ASSERT_TRUE(fs::is_regular_file(status));
      EXPECT_EQ(read_file(world.local("doc.txt")), drive_now);
    }
  }
}

// The user moved a synced folder elsewhere and left a link to it in its place. The drive's new
// files of that folder are not written through the link, outside the local folder, and what the
// folder holds on the drive is not deleted: not in this pass, nor the next.
TEST(LocalFolderGuard, AFolderMovedAwayAndLeftAsALinkIsLeftOut) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("docs/a.txt", "a");
  world.write_local("docs/sous/b.txt", "b");
  world.write_local("c.txt", "c");
  world.converge();
  TempDir elsewhere{"tolvrane-moved"};
  const fs::path moved = elsewhere.path() / "docs";
  fs::rename(world.local("docs"), moved);
  fs::create_directory_symlink(moved, world.local("docs"));
  world.write_remote("docs/new.txt", "new on the drive");
  world.write_remote("docs/sous/new2.txt", "new below");
  world.write_remote("d.txt", "d");
  const Tree remote_before = world.remote_tree();

  for (int n = 0; n < 2; ++n) {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "/Equipe/docs ignoré : un lien symbolique a pris sa place dans le dossier local (jamais suivi)");
  }
  EXPECT_FALSE(fs::exists(moved / "new.txt"));
  EXPECT_FALSE(fs::exists(moved / "sous" / "new2.txt"));
  EXPECT_EQ(world.remote_tree(), remote_before);
  EXPECT_EQ(read_file(world.local("d.txt")), "d");
}

// The same move made while a pass runs, after it looked: the downloads still to come into that
// folder meet the link on their path, are skipped with a warning, and write nothing outside.
TEST(LocalFolderGuard, AFolderTurnedIntoALinkDuringAPassIsNotWrittenThrough) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("docs/a.txt", "a");
  world.converge();
  world.write_remote("docs/n1.txt", "n1");
  world.write_remote("docs/n2.txt", "n2");
  const Tree remote_before = world.remote_tree();
  TempDir elsewhere{"tolvrane-moved"};
  const fs::path moved = elsewhere.path() / "docs";
  std::string first;
  world.events().on_activity = [&](const Activity& a) {
    if (a.kind != ActivityKind::Downloaded || !first.empty()) return;
    first = a.path;
    fs::rename(world.local("docs"), moved);
    fs::create_directory_symlink(moved, world.local("docs"));
  };
  LogCapture logs;
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  EXPECT_EQ(report->received, 1u);
  ASSERT_FALSE(first.empty());
  const std::string other = first.ends_with("n1.txt") ? "n2.txt" : "n1.txt";
  EXPECT_FALSE(fs::exists(moved / other));
  auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("/Equipe/docs/" + other + " ignoré : ", 0), 0u) << warnings[0].message;

  world.events().on_activity = nullptr;
  auto next = world.pass();
  ASSERT_TRUE(next.ok()) << next.error().debug();
  EXPECT_FALSE(fs::exists(moved / other));
  EXPECT_EQ(world.remote_tree(), remote_before);
}

// A program that holds its file locked keeps writing to that file: replacing it under the
// program would send those writes to a file that is no longer there. The download waits for a
// pass after the lock went.
TEST(LocalFolderGuard, AFileLockedByAnotherProgramIsReplacedOnlyOnceTheLockGoes) {
  struct Case {
    const char* what;
    bool posix;  // fcntl record lock, else flock
  };
  const Case cases[] = {{"flock", false}, {"POSIX record lock", true}};
  ApacheServer server;
  server.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server.root() / std::string(kZone).substr(1));
    SyncWorld world(server);
    world.write_local("doc.odt", "v1");
    world.converge();
    world.write_remote("doc.odt", "v2 from the drive");
    const fs::path file = world.local("doc.odt");

    // The holder: locks the file, says so, and keeps the lock until its pipe closes.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR);
      int locked = -1;
      if (fd >= 0 && c.posix) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        locked = ::fcntl(fd, F_SETLK, &lock);
      } else if (fd >= 0) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
      }
      const char answer = locked == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');

    {
      LogCapture logs;
      auto report = world.pass();
      ASSERT_TRUE(report.ok()) << report.error().debug();
      EXPECT_EQ(report->received, 0u);
      auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, file.string() +
                                         " est verrouillé par une autre application — remplacement laissé au "
                                         "prochain passage");
      EXPECT_EQ(read_file(file), "v1");
    }

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    EXPECT_EQ(report->received, 1u);
    EXPECT_EQ(read_file(file), "v2 from the drive");
    EXPECT_EQ(world.converge(), 0);
    world.expect_consistent();
  }
}

}  // namespace
}  // namespace tolvrane::test
