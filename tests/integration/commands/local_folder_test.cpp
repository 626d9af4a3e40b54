// What the window is told of the local folder, on a real one: local_copy (the details drawer's
// question: is this entry at its place on this computer?) and folder_holds_files (would choosing
// another zone send anything?). Only files and folders that are themselves there count.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/dispatch.h"
#include "commands/file_commands.h"
#include "file_helpers.h"
#include "paths.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

// Task commands answered inline, as the page would receive them.
class InlineExecutor final : public CommandExecutor {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void to_main(std::function<void()> fn) override { fn(); }
};

struct LocalCopyTest : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir.path() / "Tolvrane";
  AppHandle app;

  void SetUp() override {
    fs::create_directories(root / "sous");
    test::write_file(root / "a.txt", "a");
    test::write_file(root / "sous" / "b d.txt", "b");
    test::write_file(dir.path() / "ailleurs.txt", "hors du dossier");
    fs::create_symlink(dir.path() / "ailleurs.txt", root / "lien.txt");
    ASSERT_EQ(::mkfifo((root / "tube").c_str(), 0600), 0);
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    Settings s = default_settings();
    s.sync_root = root.native();
    s.sync_zone = "/Docs";
    app.state = std::make_shared<AppState>(s, *store);
  }

  nlohmann::ordered_json ask(const std::string& path) {
    InlineExecutor executor;
    std::optional<CommandAnswer> got;
    bool handled = invoke_handler(app, executor, Invocation{"local_copy", {{"path", path}}, [&](CommandAnswer a) { got = a; }});
    EXPECT_TRUE(handled);
    EXPECT_TRUE(got.has_value() && got->ok) << path;
    return got ? got->value : nlohmann::ordered_json();
  }
};

TEST_F(LocalCopyTest, OnlyWhatIsItselfAtItsPlace) {
  struct Case {
    const char* path;
    nlohmann::ordered_json want;
  };
  const auto copy = [](const fs::path& p, bool dir) {
    nlohmann::ordered_json j;
    j["path"] = p.native();
    j["isDir"] = dir;
    return j;
  };
  const std::vector<Case> cases = {
      {"/Docs/a.txt", copy(root / "a.txt", false)},
      {"/Docs/sous", copy(root / "sous", true)},
      {"/Docs/sous/b d.txt", copy(root / "sous" / "b d.txt", false)},
      {"/Docs//sous/", copy(root / "sous", true)},
      // Not there yet.
      {"/Docs/absent.txt", nullptr},
      {"/Docs/sous/absent.txt", nullptr},
      // A link or a FIFO under that name is not a synchronised copy.
      {"/Docs/lien.txt", nullptr},
      {"/Docs/tube", nullptr},
      // The zone itself, another zone that begins like it, pieces that leave the folder.
      {"/Docs", nullptr},
      {"/Docs/", nullptr},
      {"/Docs2/a.txt", nullptr},
      {"/Docs/../ailleurs.txt", nullptr},
      {"/Docs/./a.txt", nullptr},
      {"/Docs/a:b.txt", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.path), c.want) << '"' << c.path << '"';
}

TEST_F(LocalCopyTest, NothingWithoutAFolderOrAZone) {
  app.state->settings.lock()->sync_zone.reset();
  EXPECT_EQ(ask("/Docs/a.txt"), nullptr);
  app.state->settings.lock()->sync_zone = "/Docs";
  app.state->settings.lock()->sync_root.reset();
  EXPECT_EQ(ask("/Docs/a.txt"), nullptr);
}

TEST_F(LocalCopyTest, APathArgumentIsRequired) {
  InlineExecutor executor;
  std::optional<CommandAnswer> got;
  ASSERT_TRUE(invoke_handler(app, executor, Invocation{"local_copy", {{"path", 7}}, [&](CommandAnswer a) { got = a; }}));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok);
  EXPECT_TRUE(got->value.is_string()) << got->value.dump();
}

TEST(FolderHoldsFiles, OnlyWhatAPassWouldSend) {
  test::TempDir dir;
  const fs::path root = dir.path() / "racine";
  EXPECT_FALSE(folder_holds_files(root)) << "a folder that is not there holds nothing";
  test::write_file(dir.path() / "fichier", "x");
  EXPECT_FALSE(folder_holds_files(dir.path() / "fichier")) << "a file is not a folder";

  fs::create_directories(root);
  EXPECT_FALSE(folder_holds_files(root));
  // The engine's own files, clutter, office locks, a link and a FIFO: none is ever sent.
  test::write_file(root / ".tolvrane-racine", "marque");
  test::write_file(root / "Thumbs.db", "x");
  test::write_file(root / "~$rapport.docx", "x");
  fs::create_symlink(dir.path() / "fichier", root / "lien");
  ASSERT_EQ(::mkfifo((root / "tube").c_str(), 0600), 0);
  EXPECT_FALSE(folder_holds_files(root));

  fs::create_directories(root / "vide");
  EXPECT_TRUE(folder_holds_files(root)) << "an empty folder is created in the zone";
  fs::remove(root / "vide");
  test::write_file(root / "a   b.txt", "x");
  EXPECT_TRUE(folder_holds_files(root));
}

}  // namespace
}  // namespace tolvrane
