/*
 * Tests the page channel: handle_page_message takes a raw message text and its source (window,
 * label and page address), and answers exactly once through a callback, either with ok and a value
 * or with ok false and an error. The fixture builds an app state from default settings, so no
 * account is signed in, and adds a recording opener and event sink, and an executor that runs
 * every command inline. A refusal by the channel itself comes back as a plain error string. A
 * command's own failure comes back as an object with a code and a message. The tests cover own
 * commands, malformed and deeply nested messages, plugin commands under the permission table, the
 * opener's accepted addresses, and refusals by window and origin.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/channel.h"
#include "app/plugins.h"
#include "doubles.h"
#include "config/settings.h"
#include "paths.h"
#include "state/store.h"

using namespace tolvrane;
using namespace tolvrane::app;
using json = nlohmann::ordered_json;

namespace {

// Runs each spawned task and each main-thread callback at once on the caller's thread, so the
// reply is given before handle_page_message returns and send can count it.
class InlineExecutor final : public CommandExecutor {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void to_main(std::function<void()> fn) override { fn(); }
};

struct Channel : ::testing::Test {
  test::TempDir dir;
  InlineExecutor executor;
  // Records the URLs and paths it is asked to open instead of opening them; the opener tests read
  // these lists to prove what was or was not opened.
  std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
  ChannelContext ctx;
  PluginHost plugins;

  void SetUp() override {
    plugins.version = "0.2.0";
    ctx.plugins = &plugins;
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    ctx.permissions = &page_permissions();
    ctx.executor = &executor;
    // Default settings hold no account, which is why get_session reports connected false and
    // list_dir fails with not_connected.
    ctx.app.state = std::make_shared<AppState>(default_settings(), *store);
    ctx.app.opener = opener;
    ctx.app.events = std::make_shared<test::RecordingEventSink>();
  }

  // Posts the raw text as coming from the given window and page address, requires exactly one
  // reply, and returns the parsed reply, or a null JSON if none came.
  json send(const std::string& message, std::string_view uri = "tolvrane://localhost/",
            std::string_view window = "main") {
    std::optional<std::string> reply;
    int replies = 0;
    handle_page_message(ctx, PageSource{window, "main", uri}, message, [&](std::string r) {
      reply = std::move(r);
      ++replies;
    });
    EXPECT_EQ(replies, 1) << message;
    return reply ? json::parse(*reply) : json();
  }

  json call(const std::string& cmd, json args = json::object(), std::string_view uri = "tolvrane://localhost/",
            std::string_view window = "main") {
    return send(json{{"id", 7}, {"cmd", cmd}, {"args", std::move(args)}}.dump(), uri, window);
  }

  // The channel's own refusal form, where the error is a bare string rather than a code and
  // message object.
  static json refused(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
};

}  // namespace

// Command names are matched exactly: "Get_session" differs only by case and is answered as not
// found.
TEST_F(Channel, OwnCommandsAnswerInTheReplyForm) {
  json r = call("get_session");
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(r["value"].is_object());
  EXPECT_EQ(r["value"]["connected"], false);

  EXPECT_EQ(call("reveal_sync_root"),
            json::parse(R"({"ok":false,"error":{"code":"other","message":"Aucun dossier local choisi."}})"));
  EXPECT_EQ(call("Get_session"), refused("Command Get_session not found"));
  // A task command's own failure comes back in the same form.
  EXPECT_EQ(call("list_dir", {{"path", "/"}}),
            json::parse(R"({"ok":false,"error":{"code":"not_connected","message":"Aucun compte connecté."}})"));
}

// An empty text, non-JSON, an array, an object without cmd, a numeric cmd and a bare JSON string
// are each answered with a string error rather than dispatched.
TEST_F(Channel, MessagesThatAreNotCommands) {
  for (const char* m : {"", "not json", "[]", "{\"id\":1}", "{\"cmd\":12}", "\"get_session\""}) {
    json r = send(m);
    EXPECT_EQ(r["ok"], false) << m;
    EXPECT_TRUE(r["error"].is_string()) << m;
  }
  // Arguments left out count as an empty object.
  EXPECT_EQ(send(R"({"id":1,"cmd":"get_session"})")["ok"], true);
}

// With 500000 levels of nesting, the own command, the task command and the plugin command are each
// answered with a string error instead of crashing the test.
TEST_F(Channel, DeeplyNestedArgumentsAreRefusedWithoutCrashing) {
  // A page can post any text; a deep nest must not exhaust the main thread's stack.
  const std::size_t depth = 500000;
  for (const char* cmd : {"get_session", "sync_now", "plugin:opener|open_url"}) {
    std::string message = std::string(R"({"id":1,"cmd":")") + cmd + R"(","args":{"url":)";
    message += std::string(depth, '[') + std::string(depth, ']') + "}}";
    json r = send(message);
    EXPECT_EQ(r["ok"], false) << cmd;
    EXPECT_TRUE(r["error"].is_string()) << cmd;
  }
  // Ordinary nesting still passes.
  EXPECT_EQ(send(R"({"id":1,"cmd":"get_session","args":{"a":[[[{"b":[1]}]]]}})")["ok"], true);
}

// Four plugin commands are outside the permission table; the others reach their plugin, which
// checks types and values of arguments before acting, or answers that no plugin serves them.
TEST_F(Channel, PluginCommands) {
  EXPECT_EQ(call("plugin:dialog|save"), refused("Command plugin:dialog|save not allowed by ACL"));
  EXPECT_EQ(call("plugin:process|exit"), refused("Command plugin:process|exit not allowed by ACL"));
  EXPECT_EQ(call("plugin:notification|notify", {{"title", "x"}}),
            refused("Command plugin:notification|notify not allowed by ACL"));
  EXPECT_EQ(call("plugin:window|hide"), refused("Command plugin:window|hide not allowed by ACL"));
  // Bad arguments are refused before any dialog or download starts, and nothing is left half done.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "x"}, {"buttons", "Maybe"}}),
            refused("invalid args `buttons` for command `message`: expected \"Ok\", \"OkCancel\", \"YesNo\" or \"YesNoCancel\""));
  EXPECT_EQ(call("plugin:dialog|message", {{"message", 1}})["ok"], false);
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}})["ok"], false);
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"filters", {{{"name", "PDF"}, {"extensions", {1}}}}}}}})["ok"], false);
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", -1}})["ok"], false);
  // 99 names no open resource, so the install is refused with the resource error rather than the
  // argument error.
  EXPECT_EQ(call("plugin:updater|install", {{"rid", 99}}), refused("ressource inconnue : 99"));
  EXPECT_EQ(call("plugin:resources|close", json::object())["ok"], false);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "sync:status"}, {"eventId", "1"}})["ok"], false);
  // Granted, but served by no plugin of this program.
  EXPECT_EQ(call("plugin:menu|new"), refused("Command plugin:menu|new not handled"));
  EXPECT_EQ(call("plugin:app|version"), (json{{"ok", true}, {"value", TOLVRANE_VERSION}}));
  // Granted by the table, refused by the opener: unscoped, they would open any local file.
  EXPECT_EQ(call("plugin:opener|open_path", {{"path", "/etc"}}),
            refused("Command plugin:opener|open_path not allowed by ACL"));
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"paths", {"/etc"}}}),
            refused("Command plugin:opener|reveal_item_in_dir not allowed by ACL"));
  EXPECT_TRUE(opener->paths.empty());
}

// Only the https and mailto addresses reach the opener, in call order; file, a scheme-only http,
// an upper-case scheme and javascript are refused, as is an extra "with" argument.
TEST_F(Channel, OpenerOpensOnlyTheFourAddressForms) {
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://app.example.org/app"}}),
            json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:a@example.org"}})["ok"], true);
  for (const char* url : {"file:///etc/passwd", "http:x", "HTTPS://x", "javascript:1"}) {
    json r = call("plugin:opener|open_url", {{"url", url}});
    EXPECT_EQ(r["ok"], false) << url;
  }
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://x"}, {"with", "firefox"}})["ok"], false);
  // A missing url and a numeric url each give the exact argument error of open_url.
  EXPECT_EQ(call("plugin:opener|open_url", json::object()),
            refused("invalid args `url` for command `open_url`: command open_url missing required key url"));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", 3}}),
            refused("invalid args `url` for command `open_url`: invalid type: number, expected a string"));
  EXPECT_EQ(opener->urls, (std::vector<std::string>{"https://app.example.org/app", "mailto:a@example.org"}));
}

// A window other than "main" keeps the own command get_session but loses plugin:app|version, while
// a page address that only starts like the app's own, or any other origin, is refused even for
// get_session.
TEST_F(Channel, OtherWindowsAndOtherOrigins) {
  EXPECT_EQ(call("plugin:app|version", json::object(), "tolvrane://localhost/", "other"),
            refused("Command plugin:app|version not allowed by ACL"));
  EXPECT_EQ(call("get_session", json::object(), "tolvrane://localhost/", "other")["ok"], true);
  for (const char* uri : {"https://evil.example/", "tolvrane://localhost.evil/", "about:blank"}) {
    EXPECT_EQ(call("get_session", json::object(), uri), refused("Command get_session not allowed by ACL")) << uri;
  }
}
