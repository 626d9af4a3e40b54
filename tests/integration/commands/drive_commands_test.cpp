// The drive browser's commands against a real Apache mod_dav server: the zone list with the
// Allow text Apache sends, the folder order, and each file command's success and error kinds.

#include <gtest/gtest.h>

#include <algorithm>

#include "apache_server.h"
#include "apache_suite.h"
#include "commands/file_commands.h"
#include "commands/zones.h"
#include "doubles.h"
#include "file_helpers.h"
#include "log_capture.h"
#include "paths.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::ApacheServer;

// Entry names in the order the listing returned them.
std::vector<std::string> names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// A signed-in state on a drive; `zone` is a folder of the test's own.
struct Drive {
  // Held by reference: the server must outlive this Drive.
  ApacheServer& server;
  test::TempDir dir;
  AppHandle app;
  // Initialized from dir, so dir must stay declared above this member; members are built in
  // declaration order.
  std::shared_ptr<test::FixedKnownFolders> folders =
      std::make_shared<test::FixedKnownFolders>(dir.path() / "cache", dir.path() / "Téléchargements");

  // Opens a state database in the temporary folder and installs a client signed in to the server;
  // EXPECT records failures without leaving the constructor.
  explicit Drive(ApacheServer& s) : server(s) {
    auto store = StateStore::open_store(dir.path() / "state.db");
    EXPECT_TRUE(store.ok());
    app.state = std::make_shared<AppState>(default_settings(), *store);
    app.known_folders = folders;
    auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
    EXPECT_TRUE(client.ok());
    app.state->client.set(std::move(client).value());
  }
  AppState& state() { return *app.state; }
  // Maps a remote path into the server's root by dropping its leading "/": "/Z/a.txt" becomes root
  // / "Z/a.txt".
  fs::path on_disk(const std::string& remote) const { return server.root() / fs::path(remote).relative_path(); }
  // Counts the requests the server has logged so far.
  std::size_t requests() const { return server.logged_requests().size(); }
};

TEST(ZonesOnApache, TwoFoldersAndAFileGiveTwoZones) {
  ApacheServer server;
  server.start();
  server.make_dir("/Alpha");
  server.make_dir("/Beta");
  server.write_file("/lisez-moi.txt", "x");
  Drive d(server);

  test::LogCapture logs;
  auto zones = list_zones(d.state());
  ASSERT_TRUE(zones.ok()) << zones.error().debug();
  ASSERT_EQ(zones->size(), 2u);
  // Sorted only for this comparison, since the listing's order is not fixed; later checks follow
  // the zones' own order.
  std::vector<std::string> paths = {(*zones)[0].path, (*zones)[1].path};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/Alpha", "/Beta"}));
  for (const Zone& z : *zones) {
    // A zone's name is its path without the leading "/".
    EXPECT_EQ(z.name, z.path.substr(1));
    ASSERT_TRUE(z.allow.has_value()) << z.path;
    // What Apache's mod_dav announces for a folder: its methods, PUT not among them.
    EXPECT_NE(z.allow->find("PROPFIND"), std::string::npos) << *z.allow;
    EXPECT_EQ(z.server_writable, allow_lists_put(*z.allow)) << *z.allow;
    EXPECT_FALSE(z.server_writable) << *z.allow;
    // With no overrides set, no zone is writable or forced.
    EXPECT_FALSE(z.writable);
    EXPECT_FALSE(z.forced);
  }
  // One info log line per zone, the first naming the first zone and its Allow text.
  auto infos = logs.at(spdlog::level::info, "tolvrane_drive_lib::commands");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].message, "zone " + (*zones)[0].path + " — Allow: " + *(*zones)[0].allow);

  // One PROPFIND, then one OPTIONS per folder in the listing's order.
  auto logged = server.wait_for_logged(3);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].method, "PROPFIND");
  EXPECT_EQ(logged[1].method, "OPTIONS");
  EXPECT_EQ(logged[1].path, (*zones)[0].path);
  EXPECT_EQ(logged[2].path, (*zones)[1].path);

  // The user's overrides: exact paths only; a zone in both lists is read-only.
  struct Case {
    std::vector<std::string> forced_writable, forced_readonly;
    bool alpha_writable, alpha_forced, beta_writable, beta_forced;
  };
  // Row three traced: "/Alpha/", "/alpha" and "Alpha" do not equal "/Alpha", so Alpha is neither
  // writable nor forced, while "/Beta" forces Beta read-only. Row two: Alpha in both lists is
  // forced but read-only.
  const Case cases[] = {
      {{"/Alpha"}, {}, true, true, false, false},
      {{"/Alpha"}, {"/Alpha"}, false, true, false, false},
      {{"/Alpha/", "/alpha", "Alpha"}, {"/Beta"}, false, false, false, true},
      {{"/Beta", "/Alpha"}, {}, true, true, true, true},
  };
  for (const Case& c : cases) {
    {
      auto s = d.state().settings.lock();
      s->forced_writable = c.forced_writable;
      s->forced_readonly = c.forced_readonly;
    }
    // Lists the zones again with the new overrides set; the server is unchanged.
    auto again = list_zones(d.state());
    ASSERT_TRUE(again.ok());
    for (const Zone& z : *again) {
      const bool alpha = z.path == "/Alpha";
      EXPECT_EQ(z.writable, alpha ? c.alpha_writable : c.beta_writable) << z.path;
      EXPECT_EQ(z.forced, alpha ? c.alpha_forced : c.beta_forced) << z.path;
      EXPECT_FALSE(z.server_writable);
    }
  }
}

// Each test gets a fresh folder from test_folder on the suite's server, made before the Drive that
// works in it.
class Apache : public test::ApacheSuite {
 protected:
  void SetUp() override {
    zone_ = test_folder();
    server_->make_dir(zone_);
    drive_ = std::make_unique<Drive>(*server_);
  }
  Drive& d() { return *drive_; }
  std::string zone_;
  std::unique_ptr<Drive> drive_;
};

TEST_F(Apache, ListDirOrder) {
  for (const char* f : {"a", "B.txt", "b.txt", "iz", "İ", "Σ", "ς"}) server_->write_file(zone_ + "/" + f, "x");
  server_->make_dir(zone_ + "/z");
  server_->make_dir(zone_ + "/vide");
  auto entries = list_dir(d().state(), zone_);
  ASSERT_TRUE(entries.ok()) << entries.error().debug();
  // Folders come first, then files, in an order that differs from creation: "ς" was made after "Σ"
  // but is listed before it, and "B.txt" precedes "b.txt".
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"vide", "z", "a", "B.txt", "b.txt", "iz", "İ", "ς", "Σ"}));
  EXPECT_TRUE((*entries)[0].is_dir);
  // Entry 2 is "a", one byte long, with a modification time.
  EXPECT_EQ((*entries)[2].size, 1u);
  EXPECT_TRUE((*entries)[2].lastModified.has_value());

  auto empty = list_dir(d().state(), zone_ + "/vide");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // A missing folder is NotFound, while an empty one lists as an empty vector.
  auto missing = list_dir(d().state(), zone_ + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(Apache, SignedOutEveryCommandAnswersNotConnectedAndSendsNothing) {
  // Clearing the client signs out; every command then answers not_connected, and the server's
  // request count stays where it was.
  d().state().client.set(std::nullopt);
  const std::size_t before = d().requests();
  std::vector<AppError> errors;
  errors.push_back(list_zones(d().state()).error());
  errors.push_back(list_dir(d().state(), zone_).error());
  errors.push_back(open_file(d().app, d().state(), zone_ + "/a").error());
  errors.push_back(download_file(d().app, d().state(), zone_ + "/a").error());
  errors.push_back(upload_file(d().state(), zone_, "/etc/hostname").error());
  errors.push_back(rename_entry(d().state(), zone_ + "/a", zone_ + "/b").error());
  errors.push_back(delete_entry(d().state(), zone_ + "/a").error());
  errors.push_back(create_folder(d().state(), zone_ + "/a").error());
  for (const auto& e : errors) EXPECT_EQ(e, AppError::not_connected());
  EXPECT_EQ(d().requests(), before);
}

TEST_F(Apache, CreateFolder) {
  ASSERT_TRUE(create_folder(d().state(), zone_ + "/Nouveau").ok());
  EXPECT_TRUE(fs::is_directory(d().on_disk(zone_ + "/Nouveau")));
  // A second creation of the same name is already_exists; a missing parent is missing_parent.
  EXPECT_EQ(create_folder(d().state(), zone_ + "/Nouveau").error(), AppError::already_exists());
  EXPECT_EQ(create_folder(d().state(), zone_ + "/absent/Nouveau").error(), AppError::missing_parent());
  // A name taken by a file: Apache answers the folder request ("…/devis.txt/") with 404, which
  // is not what the user meets. The file stays as it was.
  server_->write_file(zone_ + "/devis.txt", "devis");
  EXPECT_EQ(create_folder(d().state(), zone_ + "/devis.txt").error(), AppError::already_exists());
  EXPECT_EQ(test::read_file(d().on_disk(zone_ + "/devis.txt")), "devis");
}

TEST_F(Apache, RenameEntryNeverOverwrites) {
  server_->write_file(zone_ + "/a.txt", "A");
  server_->write_file(zone_ + "/b.txt", "B");
  // An existing target refuses the rename with already_exists, and both files keep their contents.
  EXPECT_EQ(rename_entry(d().state(), zone_ + "/a.txt", zone_ + "/b.txt").error(), AppError::already_exists());
  EXPECT_EQ(test::read_file(d().on_disk(zone_ + "/a.txt")), "A");
  EXPECT_EQ(test::read_file(d().on_disk(zone_ + "/b.txt")), "B");

  // A target name with spaces and an accented letter is renamed to as given.
  ASSERT_TRUE(rename_entry(d().state(), zone_ + "/a.txt", zone_ + "/c d é.txt").ok());
  EXPECT_FALSE(fs::exists(d().on_disk(zone_ + "/a.txt")));
  EXPECT_EQ(test::read_file(d().on_disk(zone_ + "/c d é.txt")), "A");
  EXPECT_EQ(rename_entry(d().state(), zone_ + "/absent", zone_ + "/x").error(), AppError::not_found());
}

TEST_F(Apache, DeleteEntry) {
  server_->write_file(zone_ + "/f.txt", "x");
  server_->write_file(zone_ + "/dossier/dedans.txt", "x");
  ASSERT_TRUE(delete_entry(d().state(), zone_ + "/f.txt").ok());
  // A folder with a file inside is deleted whole; deleting an absent entry is not_found.
  ASSERT_TRUE(delete_entry(d().state(), zone_ + "/dossier").ok());
  EXPECT_FALSE(fs::exists(d().on_disk(zone_ + "/f.txt")));
  EXPECT_FALSE(fs::exists(d().on_disk(zone_ + "/dossier")));
  EXPECT_EQ(delete_entry(d().state(), zone_ + "/f.txt").error(), AppError::not_found());
}

TEST_F(Apache, TheRootAndDotPiecesAreRefusedBeforeAnyRequest) {
  server_->write_file(zone_ + "/garde.txt", "x");
  // Waiting for zero entries returns the log as it stands, the baseline for the check below.
  const std::size_t before = server_->wait_for_logged(0).size();
  // Empty, root, "." and ".." forms, including ones hidden inside a longer path; each goes through
  // deletion, creation and both ends of a rename.
  const std::string paths[] = {"", "/", "//", ".", "..", zone_ + "/.", zone_ + "/..", zone_ + "/../x",
                               "/./" + zone_.substr(1), zone_ + "/./garde.txt"};
  for (const std::string& p : paths) {
    for (const Status& s : {delete_entry(d().state(), p), create_folder(d().state(), p),
                            rename_entry(d().state(), p, zone_ + "/cible"),
                            rename_entry(d().state(), zone_ + "/garde.txt", p)}) {
      ASSERT_FALSE(s.ok()) << '"' << p << '"';
      EXPECT_EQ(s.error().kind(), ErrorKind::Other) << '"' << p << '"';
      // The message must name the remote path as invalid, not only carry the Other kind.
      EXPECT_NE(s.error().message().find("Chemin distant invalide"), std::string::npos) << s.error().message();
    }
  }
  // One request of the same session after them all: Apache logs a request before it reads the
  // next one on a connection, so once this one is logged, any that the calls above made are too.
  (void)d().state().client.get()->stat(zone_ + "/fin-des-appels");  // absent: answered 404
  // Exactly one more logged request, and it must be the final stat, so none of the refused calls
  // reached the drive.
  const auto logged = server_->wait_for_logged(before + 1);
  ASSERT_EQ(logged.size(), before + 1) << "a refused path reached the drive";
  EXPECT_NE(logged.back().path.find("/fin-des-appels"), std::string::npos) << logged.back().path;
  EXPECT_TRUE(fs::exists(d().on_disk(zone_ + "/garde.txt")));
}

TEST_F(Apache, UploadFile) {
  const fs::path local = d().dir.path() / "rapport.pdf";
  test::write_file(local, "contenu du rapport");
  // The folder's trailing "/" is dropped from the returned path.
  auto sent = upload_file(d().state(), zone_ + "/", local.native());
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(*sent, zone_ + "/rapport.pdf");
  EXPECT_EQ(test::read_file(d().on_disk(zone_ + "/rapport.pdf")), "contenu du rapport");

  // Trailing "/" of the folder and "." pieces of the local path do not count.
  test::write_file(local, "deuxième version");
  // "///" and a "." piece in the local path lead to the same target, which is replaced by the new
  // contents.
  auto again = upload_file(d().state(), zone_ + "///", (local.parent_path() / "." / "rapport.pdf").native());
  ASSERT_TRUE(again.ok()) << again.error().debug();
  EXPECT_EQ(*again, zone_ + "/rapport.pdf");
  EXPECT_EQ(test::read_file(d().on_disk(zone_ + "/rapport.pdf")), "deuxième version");

  auto missing = upload_file(d().state(), zone_, (d().dir.path() / "absent.txt").native());
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 tests that the message starts with "lecture de <path> : ".
  EXPECT_EQ(missing.error().message().rfind("lecture de " + (d().dir.path() / "absent.txt").native() + " : ", 0), 0u)
      << missing.error().message();

  // An absent remote folder is missing_parent.
  EXPECT_EQ(upload_file(d().state(), zone_ + "/absent", local.native()).error(), AppError::missing_parent());
}

TEST(UploadFileName, PathsWithoutAFileNameAreRefusedEvenSignedOut) {
  test::TempDir dir;
  auto store = StateStore::open_store(dir.path() / "state.db");
  ASSERT_TRUE(store.ok());
  AppState state(default_settings(), *store);
  // Each path has no file name once its pieces are resolved, so it is refused before the session
  // is checked.
  for (const char* p : {"", "/", "//", ".", "./", "..", "/tmp/..", "/tmp/x/../"}) {
    auto r = upload_file(state, "/Zone", p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), AppError::other(std::string("Chemin de fichier invalide : ") + p)) << p;
  }
  // A path with a name gets as far as the session.
  EXPECT_EQ(upload_file(state, "/Zone", "/tmp/x/.").error(), AppError::not_connected());
}

TEST_F(Apache, DownloadFileNeverReplacesALocalFile) {
  server_->write_file(zone_ + "/rapport.final.pdf", "du drive");
  const fs::path root = d().dir.path() / "Tolvrane";
  fs::create_directories(root);
  test::write_file(root / "rapport.final.pdf", "local");
  d().state().settings.lock()->sync_root = root;

  auto first = download_file(d().app, d().state(), zone_ + "/rapport.final.pdf");
  ASSERT_TRUE(first.ok()) << first.error().debug();
  // The local file is kept and the copy gets a numbered name before the last extension:
  // "rapport.final.pdf" becomes "rapport.final (2).pdf", then "(3)".
  EXPECT_EQ(*first, root / "rapport.final (2).pdf");
  auto second = download_file(d().app, d().state(), zone_ + "/rapport.final.pdf");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, root / "rapport.final (3).pdf");
  EXPECT_EQ(test::read_file(root / "rapport.final.pdf"), "local");
  EXPECT_EQ(test::read_file(*first), "du drive");
  EXPECT_EQ(test::read_file(*second), "du drive");

  auto missing = download_file(d().app, d().state(), zone_ + "/absent.pdf");
  EXPECT_EQ(missing.error(), AppError::not_found());
  std::size_t files = 0;
  // Counts every entry; three means the original and the two copies, nothing from the failed
  // download.
  for (const auto& e : fs::directory_iterator(root)) files += !e.path().empty();
  EXPECT_EQ(files, 3u) << "a refused download left something behind";
}

TEST_F(Apache, DownloadFileWithoutASyncRootGoesToDownloads) {
  server_->write_file(zone_ + "/a:b", "deux-points");
  auto got = download_file(d().app, d().state(), zone_ + "/a:b");
  ASSERT_TRUE(got.ok()) << got.error().debug();
  // With no sync root the file goes to the downloads folder, and the name "a:b" is saved as
  // "fichier".
  EXPECT_EQ(*got, d().folders->downloads / "fichier");
  EXPECT_EQ(test::read_file(*got), "deux-points");

  // Making the known-folders lookup fail gives an error whose message starts with the
  // folder-not-found text.
  d().folders->fail = true;
  auto refused = download_file(d().app, d().state(), zone_ + "/a:b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("dossier de téléchargement introuvable : ", 0), 0u);
}

TEST_F(Apache, DownloadFileDoesNotBringBackAMissingSyncFolder) {
  server_->write_file(zone_ + "/a.txt", "x");
  const fs::path root = d().dir.path() / "disque-debranche" / "Tolvrane";
  d().state().settings.lock()->sync_root = root;
  auto got = download_file(d().app, d().state(), zone_ + "/a.txt");
  ASSERT_FALSE(got.ok());
  // The download fails without creating the absent parent of the sync root.
  EXPECT_FALSE(fs::exists(root.parent_path()));
}

}  // namespace
}  // namespace tolvrane
