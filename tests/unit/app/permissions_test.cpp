/*
 * Checks the page permission table and the decisions authorize_page_command takes for calls from
 * the page. It covers which plugin commands pass from which window, that the app's own commands
 * pass only from the local origin, how opener addresses are matched, and the whole-text glob
 * matcher. The helper authorize fills in the defaults of a call from the main window on the local
 * page, so each case changes only the part it is about.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/permissions.h"

using namespace tolvrane::app;

namespace {

constexpr const char* kPage = "tolvrane://localhost/index.html";

// The third field of PageCall is always "main"; only the command, the window label and the address
// vary between cases.
Authorization authorize(std::string_view command, std::string_view window = "main", std::string_view uri = kPage) {
  return authorize_page_command(page_permissions(), PageCall{command, window, "main", uri});
}

}  // namespace

TEST(PagePermissions, KeysAndGrantsPerPlugin) {
  struct Count {
    int keys = 0;
    int grants = 0;
  };
  std::map<std::string, Count> per_plugin;
  int keys = 0, grants = 0;
  for (const auto& [key, list] : page_permissions().granted) {
    // Every key must start with "plugin:", and its seven characters are skipped to get the plugin
    // name: "plugin:dialog|open" has its bar at 13, so substr(7, 6) gives "dialog".
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    auto& c = per_plugin[key.substr(7, bar - 7)];
    ++c.keys;
    c.grants += static_cast<int>(list.size());
    ++keys;
    grants += static_cast<int>(list.size());
    // Each grant is limited to the window labelled "main", comes from the local origin, and has no
    // webview list and no scope of its own.
    for (const auto& g : list) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_EQ(g.origin, GrantOrigin::Local) << key;
      EXPECT_FALSE(g.scope.has_value()) << key;
    }
  }
  // The per-plugin key counts below add up to 106. Grants exceed keys by five: autostart has three
  // extra grants, dialog one and opener one, which gives 111.
  EXPECT_EQ(keys, 106);
  EXPECT_EQ(grants, 111);

  const std::map<std::string, std::pair<int, int>> expected = {
      {"app", {8, 8}},       {"event", {4, 4}},     {"image", {5, 5}},  {"menu", {22, 22}},
      {"path", {8, 8}},      {"resources", {1, 1}}, {"tray", {12, 12}}, {"webview", {4, 4}},
      {"window", {28, 28}},  {"autostart", {3, 6}}, {"dialog", {2, 3}}, {"log", {1, 1}},
      {"opener", {3, 4}},    {"process", {1, 1}},   {"updater", {4, 4}},
  };
  // The sizes are compared before the loop because per_plugin[plugin] inserts a zero count for a
  // missing plugin, and that would hide a plugin absent from the table.
  EXPECT_EQ(per_plugin.size(), expected.size());
  for (const auto& [plugin, want] : expected) {
    EXPECT_EQ(per_plugin[plugin].keys, want.first) << plugin;
    EXPECT_EQ(per_plugin[plugin].grants, want.second) << plugin;
  }
  EXPECT_FALSE(per_plugin.count("notification"));
  EXPECT_TRUE(page_permissions().refused.empty());
  EXPECT_TRUE(page_permissions().command_scopes.empty());
  EXPECT_FALSE(page_permissions().has_app_permissions);
}

TEST(PagePermissions, PluginCommandsFromTheMainWindow) {
  struct Case {
    const char* command;
    bool granted;
  };
  // Matching is exact and case-sensitive: "plugin:Dialog|open" and the name with a trailing blank
  // are refused, as is every command of a plugin with no key at all.
  const Case cases[] = {
      {"plugin:dialog|open", true},           {"plugin:dialog|message", true},
      {"plugin:dialog|save", false},          {"plugin:process|restart", true},
      {"plugin:process|exit", false},         {"plugin:notification|notify", false},
      {"plugin:notification|is_permission_granted", false},
      {"plugin:notification|request_permission", false},
      {"plugin:window|hide", false},          {"plugin:window|close", false},
      {"plugin:window|show", false},          {"plugin:window|set_title", false},
      {"plugin:window|is_visible", true},     {"plugin:window|title", true},
      {"plugin:window|inner_size", true},     {"plugin:opener|open_url", true},
      {"plugin:event|listen", true},          {"plugin:event|unlisten", true},
      {"plugin:updater|check", true},         {"plugin:updater|download_and_install", true},
      {"plugin:autostart|enable", true},      {"plugin:app|version", true},
      {"plugin:app|app_hide", false},         {"plugin:webview|print", false},
      {"plugin:nothing|at_all", false},       {"plugin:Dialog|open", false},
      {"plugin:dialog|open ", false},
  };
  for (const auto& c : cases) {
    auto a = authorize(c.command);
    if (c.granted) {
      EXPECT_EQ(a.outcome, Authorization::Outcome::Granted) << c.command;
      EXPECT_FALSE(a.grants.empty()) << c.command;
    } else {
      EXPECT_EQ(a.outcome, Authorization::Outcome::Refused) << c.command;
      // Every refusal carries the same text built from the command name, whatever the reason for
      // it.
      EXPECT_EQ(a.refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // Two grants behave as one, and both apply.
  EXPECT_EQ(authorize("plugin:opener|open_url").grants.size(), 2u);
}

TEST(PagePermissions, OwnCommandsPassFromTheLocalPageOnly) {
  for (const char* name : {"get_session", "sync_now", "no_such_command", "Get_Session"}) {
    EXPECT_EQ(authorize(name).outcome, Authorization::Outcome::OwnCommand) << name;
    // Another window label: own commands still pass, plugin commands do not.
    EXPECT_EQ(authorize(name, "other").outcome, Authorization::Outcome::OwnCommand) << name;
  }
  // Window labels are matched whole and case-sensitively against "main", so "Main", "main2" and
  // the empty label all fail for plugin commands.
  for (const char* label : {"other", "Main", "main2", ""}) {
    auto a = authorize("plugin:dialog|open", label);
    EXPECT_EQ(a.outcome, Authorization::Outcome::Refused) << label;
    EXPECT_EQ(a.refusal, "Command plugin:dialog|open not allowed by ACL");
  }
}

TEST(PagePermissions, AnyPageOutsideTheOriginIsRefusedEverything) {
  // Lookalike hosts, another port, user info, another scheme, an upper-case scheme and an empty
  // address all count as remote. From any of them even the app's own commands are refused.
  const char* remote[] = {
      "https://evil.example/", "http://localhost/index.html", "tolvrane://localhost.evil.example/",
      "tolvrane://localhost:8080/", "tolvrane://other/", "tolvrane://localhost@evil/", "about:blank",
      "file:///tmp/index.html", "", "TOLVRANE://localhost/",
  };
  for (const char* uri : remote) {
    for (const char* cmd : {"get_session", "plugin:dialog|open", "plugin:event|listen"}) {
      auto a = authorize(cmd, "main", uri);
      EXPECT_EQ(a.outcome, Authorization::Outcome::Refused) << uri << " " << cmd;
      EXPECT_EQ(a.refusal, std::string("Command ") + cmd + " not allowed by ACL");
    }
  }
  // A local address may leave out the final slash and may carry a path, a query and a fragment.
  for (const char* local : {"tolvrane://localhost/", "tolvrane://localhost", "tolvrane://localhost/assets/x?y#z"}) {
    EXPECT_TRUE(is_local_page(local)) << local;
  }
}

TEST(PagePermissions, OpenerAddressPatterns) {
  // The two grants of open_url are taken once and checked against each address below.
  const auto grants = authorize("plugin:opener|open_url").grants;
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:someone@example.org", true},  {"tel:+33123456789", true},
      {"http://example.org", true},          {"https://app.example.org/app", true},
      {"http://", true},                     {"http:x", false},
      {"http:/x", false},                    {"HTTPS://x", false},
      {"Mailto:x", false},                   {"file:///etc/passwd", false},
      {"file://", false},                    {"ftp://example.org", false},
      {"javascript:alert(1)", false},        {"", false},
      {" https://x", false},                 {"tolvrane://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(page_permissions(), grants, c.url), c.allowed) << c.url;

  // A deny pattern wins over an allow pattern.
  PagePermissions table = build_page_permissions();
  // The deny pattern goes into a local table built by build_page_permissions, while the grants
  // still come from the open_url call above.
  table.global_scopes["opener"].deny.push_back({{"url", "https://blocked.example/*"}});
  // This address would pass the https allow pattern, so its refusal shows that the deny side wins;
  // an address outside the deny pattern still passes.
  EXPECT_FALSE(opener_allows(table, grants, "https://blocked.example/x"));
  EXPECT_TRUE(opener_allows(table, grants, "https://fine.example/x"));
}

TEST(Glob, WholeTextMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The pattern must cover the whole text: "*" matches any run of characters, including none, and
  // "?" matches exactly one. Text characters are never patterns, so "a*" rejects the text "*",
  // whose first character is not "a". "*a" against "aaaa" needs the star to take the first three
  // characters.
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"main", "xmain", false},
      {"m*", "main", true},       {"*", "", true},          {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},   {"*/x", "a/b/x", true},   {"a?c", "abc", true},
      {"a?c", "ac", false},       {"**", "anything", true}, {"a*", "*", false},
      {"*a", "aaaa", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}
