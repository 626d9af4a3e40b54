// The drive browser finds a file's local copy where a pass keeps it: on a real sync folder, every
// name the local walk gives a key to is the local copy that local_copy answers and that open_file
// opens (sending nothing), and every name the walk leaves out has none, whatever characters it
// holds (a colon, a tab, a trailing dot or blank, letters beyond ASCII).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "commands/file_commands.h"
#include "doubles.h"
#include "file_helpers.h"
#include "paths.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/reserved_names.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZone = "/Docs";

struct SyncedNames : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir.path() / "Tolvrane";
  std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
  std::shared_ptr<test::FixedKnownFolders> folders =
      std::make_shared<test::FixedKnownFolders>(dir.path() / "cache", dir.path() / "Téléchargements");
  AppHandle app;

  void SetUp() override {
    fs::create_directories(root);
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    Settings s = default_settings();
    s.sync_root = root.native();
    s.sync_zone = kZone;
    app.state = std::make_shared<AppState>(s, *store);
    app.opener = opener;
    app.known_folders = folders;
    // A session whose every request would fail: a local copy is opened without one. Port 9 on
    // loopback answers nothing.
    auto client = WebDavClient::open_session("http://127.0.0.1:9", "ana@example.org", "jeton");
    ASSERT_TRUE(client.ok());
    app.state->client.set(std::move(client).value());
  }

  // The keys the engine gives what is in the folder now.
  std::map<std::string, bool> engine_keys() {
    std::vector<LeftOutItem> left_out;
    auto walked = walk_local(root, kZone, &left_out);
    EXPECT_TRUE(walked.ok()) << walked.error().debug();
    std::map<std::string, bool> keys;
    if (!walked.ok()) return keys;
    for (const auto& [key, entry] : *walked) keys[key] = fs::is_directory(root / *local_rel_for(kZone, key));
    return keys;
  }
};

TEST_F(SyncedNames, EveryNameThePassSyncsHasItsLocalCopyAndNoOtherDoes) {
  struct Case {
    std::string name;  // below the sync folder, "/" between folders
    bool folder;
    bool synced;  // whether a pass syncs it under its own key
  };
  const std::vector<Case> cases = {
      {"réunion 10:30.txt", false, true},
      {"ab:c", false, true},
      {"tab\there.txt", false, true},
      {"fin.", false, true},
      {"fin ", false, true},
      {" début.txt", false, true},
      {"Ωmega — été.txt", false, true},
      {"日本語.txt", false, true},
      {"ligne\nnouvelle.txt", false, true},
      {"dossier: 2024", true, true},
      {"dossier: 2024/note 09:15.txt", false, true},
      {"sous.", true, true},
      {"sous./é\x01.txt", false, true},
      // What no pass syncs: a drive prefix, a backslash, bytes that are not UTF-8, the ignore rule
      // (and what lies below an ignored folder).
      {"C:rapport.txt", false, false},
      {"a:b", false, false},
      {"a\\b.txt", false, false},
      {"latin1-\xe9.txt", false, false},
      {"~$rapport.docx", false, false},
      {"Thumbs.db", false, false},
      {std::string(kBrowserDownloadPrefix) + "0123456789abcdef", false, false},
      {"~$verrou", true, false},
      {"~$verrou/dedans.txt", false, false},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directories(root / c.name);
    } else {
      test::write_file(root / c.name, "contenu de " + c.name);
    }
  }
  const auto keys = engine_keys();

  for (const Case& c : cases) {
    const std::string key = std::string(kZone) + "/" + c.name;
    SCOPED_TRACE(key);
    ASSERT_EQ(keys.count(key), c.synced ? 1u : 0u) << "the walk and the table disagree";
    const auto copy = local_copy(*app.state, key);
    if (!c.synced) {
      EXPECT_FALSE(copy.has_value()) << "a name no pass syncs has no synchronised copy: " << copy->path;
      continue;
    }
    ASSERT_TRUE(copy.has_value()) << "the drawer would say it is not synchronised";
    EXPECT_EQ(copy->path, root / c.name);
    EXPECT_EQ(copy->is_dir, c.folder);
    EXPECT_EQ(keys.at(key), c.folder);
    if (c.folder) continue;

    // "Ouvrir" opens that very file, in the sync folder, and fetches no preview.
    opener->paths.clear();
    auto opened = open_file(app, *app.state, key);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    EXPECT_EQ(*opened, root / c.name);
    EXPECT_EQ(opener->paths, (std::vector<fs::path>{root / c.name}));
  }
  EXPECT_FALSE(fs::exists(folders->cache / "apercu")) << "a preview was fetched for a synced file";
  // Every key the walk found is one of the table's.
  for (const auto& [key, is_dir] : keys) {
    const std::string name = key.substr(std::string(kZone).size() + 1);
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; })) << key;
  }
}

// What a link leads to is never a synchronised copy, at the last piece or at any piece on the
// way: the drawer shows none, and "Ouvrir" never hands the desktop a file outside the sync folder
// (it goes for a preview, which the unreachable drive of this test refuses).
TEST_F(SyncedNames, ALinkOnTheWayLeadsToNoLocalCopy) {
  const fs::path outside = dir.path() / "ailleurs";
  test::write_file(outside / "a.txt", "hors du dossier");
  fs::create_directories(root / "sous");
  fs::create_directory_symlink(outside, root / "lien");
  fs::create_directory_symlink(outside, root / "sous" / "lien");
  fs::create_symlink(outside / "a.txt", root / "sous" / "a.txt");
  for (const std::string rel : {"lien/a.txt", "sous/lien/a.txt", "lien", "sous/lien", "sous/a.txt"}) {
    const std::string key = std::string(kZone) + "/" + rel;
    SCOPED_TRACE(key);
    const auto copy = local_copy(*app.state, key);
    EXPECT_FALSE(copy.has_value()) << copy->path;
    if (rel == "lien" || rel == "sous/lien") continue;
    opener->paths.clear();
    auto opened = open_file(app, *app.state, key);
    EXPECT_FALSE(opened.ok()) << "opened " << *opened;
    EXPECT_TRUE(opener->paths.empty()) << opener->paths.front();
  }
  EXPECT_EQ(test::read_file(outside / "a.txt"), "hors du dossier");
}

// A file written into the sync folder by "Télécharger" takes the name a pass gives it, so that
// the next pass sends it under the drive's own name; the Downloads folder keeps its stricter rule.
TEST(SyncedNameFor, TheLastPieceWhenAPassWouldSyncIt) {
  struct Case {
    std::string remote;
    std::string in_sync_folder;
    std::string elsewhere;
  };
  const Case cases[] = {
      {"/Docs/réunion 10:30.txt", "réunion 10:30.txt", "fichier"},
      {"/Docs/tab\there.txt", "tab\there.txt", "fichier"},
      {"/Docs/fin.", "fin.", "fin."},
      {"/Docs/sous/Ωmega.txt", "Ωmega.txt", "Ωmega.txt"},
      {"/Docs/C:rapport.txt", "fichier", "fichier"},
      {"/Docs/a:b", "fichier", "fichier"},
      {"/Docs/a\\b", "fichier", "fichier"},
      {"/Docs/", "fichier", "fichier"},
      {"/Docs/..", "fichier", "fichier"},
      {std::string("/Docs/a\0b", 9), "fichier", "fichier"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synced_name_for(c.remote), c.in_sync_folder) << c.remote;
    EXPECT_EQ(local_name_for(c.remote), c.elsewhere) << c.remote;
  }
}

}  // namespace
}  // namespace tolvrane
