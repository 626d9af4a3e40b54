// The plugin layer's own bookkeeping: the page's event subscriptions, and the question before a
// zone change, which asks nothing when the local folder holds nothing that would be sent.

#include <gtest/gtest.h>

#include <fstream>

#include "app/plugins.h"
#include "paths.h"

namespace tolvrane {
namespace {

TEST(EventSubscriptions, AnEventIsListenedUntilItsLastSubscriptionEnds) {
  app::EventListeners listeners;
  auto a = listeners.listen("sync:status");
  auto b = listeners.listen("sync:status");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(listeners.listened("sync:status"));
  EXPECT_FALSE(listeners.listened("sync:progress"));
  listeners.unlisten("sync:status", *a);
  EXPECT_TRUE(listeners.listened("sync:status"));
  listeners.unlisten("sync:progress", *b);  // the id under another name ends nothing
  EXPECT_TRUE(listeners.listened("sync:status"));
  listeners.unlisten("sync:status", *b);
  EXPECT_FALSE(listeners.listened("sync:status"));

  listeners.listen("sync:activity");
  listeners.clear();
  EXPECT_FALSE(listeners.listened("sync:activity"));

  for (std::string bad : {"", "sync status", "a\"b", "é", "x;alert(1)"}) {
    EXPECT_FALSE(listeners.listen(bad)) << bad;
  }
  for (std::string good : {"sync:status", "a-b/c_d:9"}) EXPECT_TRUE(listeners.listen(good)) << good;
}

class InlineExecutor final : public CommandExecutor {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void to_main(std::function<void()> fn) override { fn(); }
};

// Without a local folder holding anything, the box is never shown (there is no display here:
// showing it would fail the test) and the answer is the set's yes, at once.
TEST(ZoneChangeQuestion, AnsweredAtOnceWhenTheLocalFolderHoldsNothingToSend) {
  test::TempDir dir;
  const std::filesystem::path root = dir.path() / "Tolvrane";
  std::filesystem::create_directories(root);
  std::ofstream(root / ".tolvrane-racine") << "marque";
  std::ofstream(root / "desktop.ini") << "x";
  auto store = StateStore::open_store(dir.path() / "state.db");
  ASSERT_TRUE(store.ok());
  AppHandle handle;
  handle.state = std::make_shared<AppState>(default_settings(), *store);
  app::PluginHost host;
  InlineExecutor executor;
  const app::PagePermissions permissions;
  const std::vector<app::CommandGrant> grants;

  auto ask = [&](nlohmann::ordered_json args) {
    const std::string command = "plugin:dialog|message";
    std::optional<CommandAnswer> got;
    app::run_plugin(host, handle, executor, app::PluginCall{command, args, grants, permissions},
                    [&](CommandAnswer a) { got = std::move(a); });
    return got;
  };
  nlohmann::ordered_json args = {{"message", "Changer ?"}, {"kind", "warning"}, {"buttons", "OkCancel"},
                                 {"onlyIfSyncRootHoldsFiles", true}};
  struct Case {
    const char* what;
    std::optional<std::string> root;
    const char* buttons;
    const char* answer;
  };
  for (const Case& c : std::vector<Case>{{"no local folder", std::nullopt, "OkCancel", "Ok"},
                                         {"a folder that is not there", (dir.path() / "absent").native(), "OkCancel", "Ok"},
                                         {"only ignored names", root.native(), "OkCancel", "Ok"},
                                         {"only ignored names, yes or no", root.native(), "YesNo", "Yes"}}) {
    handle.state->settings.lock()->sync_root = c.root;
    args["buttons"] = c.buttons;
    auto got = ask(args);
    ASSERT_TRUE(got.has_value()) << c.what << ": no answer at once";
    EXPECT_TRUE(got->ok) << c.what;
    EXPECT_EQ(got->value, c.answer) << c.what;
  }

  args["onlyIfSyncRootHoldsFiles"] = "oui";
  auto refused = ask(args);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "invalid args `onlyIfSyncRootHoldsFiles` for command `message`: expected a boolean");
}

}  // namespace
}  // namespace tolvrane
