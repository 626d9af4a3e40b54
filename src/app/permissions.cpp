/*
 * Builds the fixed permission table once and decides, for each page call, whether its command may
 * run. build_page_permissions turns grant_list into one key per command, each holding local grants
 * for the window "main", and adds the opener's global URL scope; page_permissions keeps the result
 * in a function-local static. authorize_page_command checks the call's origin with is_local_page
 * and its labels with glob_match, then returns the matching grants. opener_allows later reads the
 * URL scopes named by those grants.
 */
#include "app/permissions.h"

#include <fmt/format.h>

#include <utility>

namespace tolvrane::app {

namespace {

// A name in granted_twice only takes effect if it is also in commands, because
// build_page_permissions looks it up only while walking commands.
struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> granted_twice;  // commands that the table lists with two grants
};

// What the page may call. The core modules hold exactly their default sets; of the plugins,
// the dialog's save, the process's exit and every notification command are left out, and the
// opener's open_path is added (refused by the channel itself: see channel.cpp).
const std::vector<PluginGrants>& grant_list() {
  // Initialised once, on the first call. The string_views refer to string literals, which live for
  // the whole program.
  static const std::vector<PluginGrants> list = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"},
       {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, {}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {}},
      {"autostart", {"disable", "enable", "is_enabled"}, {"disable", "enable", "is_enabled"}},
      {"dialog", {"message", "open"}, {"message"}},
      {"log", {"log"}, {}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url"}},
      {"process", {"restart"}, {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
  };
  return list;
}

// The pattern "main" has no wildcard, so it matches only the window labelled exactly "main", and
// only for the local page.
CommandGrant main_window_grant() {
  CommandGrant g;
  g.windows = {"main"};
  g.origin = GrantOrigin::Local;
  return g;
}

bool contains(const std::vector<std::string_view>& list, std::string_view v) {
  for (auto x : list) {
    if (x == v) return true;
  }
  return false;
}

// An empty pattern list never matches. A grant with no webview patterns is therefore decided by
// its window patterns alone.
bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

// Keeps the "url" string of each object entry. Entries that are not objects, or lack a string
// "url", are skipped, so they neither allow nor deny.
void url_patterns(const std::vector<nlohmann::json>& values, std::vector<std::string>& out) {
  for (const auto& v : values) {
    if (v.is_object() && v.contains("url") && v["url"].is_string()) out.push_back(v["url"].get<std::string>());
  }
}

}  // namespace

// Each command becomes a key such as "plugin:opener|open_url". It gets one grant, or two when
// granted_twice lists it. Because emplace keeps the first entry, a repeated key would keep its
// first grants.
PagePermissions build_page_permissions() {
  PagePermissions table;
  for (const auto& plugin : grant_list()) {
    for (auto command : plugin.commands) {
      std::vector<CommandGrant> grants{main_window_grant()};
      if (contains(plugin.granted_twice, command)) grants.push_back(main_window_grant());
      table.granted.emplace(fmt::format("plugin:{}|{}", plugin.plugin, command), std::move(grants));
    }
  }
  ScopeLists opener;
  // Each allow entry is the object {"url": pattern}, the shape url_patterns reads. No deny entries
  // are added.
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{"url", p}});
  table.global_scopes.emplace("opener", std::move(opener));
  // Being false, this lets authorize_page_command answer a non-plugin command from the local page
  // as OwnCommand without any lookup.
  table.has_app_permissions = false;
  return table;
}

const PagePermissions& page_permissions() {
  static const PagePermissions table = build_page_permissions();
  return table;
}

bool is_local_page(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Example: pattern "a*c" against "abxc". 'a' matches. '*' sets star to 1 and mark to 1. 'c' fails
// against 'b', so t goes back to mark+1, which is 2. 'c' fails against 'x', so t becomes 3. 'c'
// matches, leaving p at 3, the pattern's size, so the result is true. There is no escape: '*' and
// '?' in a pattern are never literal.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point per "*": linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// The own-command shortcut is taken before any table lookup. When the command is shorter than
// seven characters, substr returns the whole command, which compares unequal to "plugin:".
Authorization authorize_page_command(const PagePermissions& table, const PageCall& call) {
  Authorization out;
  const bool local = is_local_page(call.page_uri);
  const bool plugin = call.command.substr(0, 7) == "plugin:";
  if (!plugin && local && !table.has_app_permissions) {
    out.outcome = Authorization::Outcome::OwnCommand;
    return out;
  }

  auto refused = table.refused.find(call.command);
  auto granted = table.granted.find(call.command);
  // A key present in refused blocks every grant in granted for the same key.
  if (granted != table.granted.end() && refused == table.refused.end()) {
    for (const auto& grant : granted->second) {
      // A Local grant applies only to the local page. A Remote grant applies only to a page
      // outside it whose full address matches remote_pattern.
      const bool origin_ok = grant.origin == GrantOrigin::Local
                                 ? local
                                 : (!local && glob_match(grant.remote_pattern, call.page_uri));
      if (!origin_ok) continue;
      if (any_glob(grant.windows, call.window_label) || any_glob(grant.webviews, call.webview_label)) {
        // Every applicable grant is kept, so a command granted twice yields two entries.
        // opener_allows reads the scopes of all of them.
        out.grants.push_back(grant);
      }
    }
  }
  if (out.grants.empty()) {
    out.outcome = Authorization::Outcome::Refused;
    // For example, "plugin:dialog|save" is absent from the table and is refused with "Command
    // plugin:dialog|save not allowed by ACL".
    out.refusal = not_allowed_text(call.command);
    return out;
  }
  // A non-plugin command gets here only from a non-local page, or when has_app_permissions is set.
  // With a grant it still runs as the program's own command.
  out.outcome = plugin ? Authorization::Outcome::Granted : Authorization::Outcome::OwnCommand;
  return out;
}

bool opener_allows(const PagePermissions& table, const std::vector<CommandGrant>& grants, std::string_view url) {
  std::vector<std::string> allow, deny;
  if (auto it = table.global_scopes.find("opener"); it != table.global_scopes.end()) {
    url_patterns(it->second.allow, allow);
    url_patterns(it->second.deny, deny);
  }
  for (const auto& grant : grants) {
    // A grant without a scope adds nothing. A scope id missing from command_scopes is skipped as
    // well.
    if (!grant.scope) continue;
    if (auto it = table.command_scopes.find(*grant.scope); it != table.command_scopes.end()) {
      url_patterns(it->second.allow, allow);
      url_patterns(it->second.deny, deny);
    }
  }
  return !any_glob(deny, url) && any_glob(allow, url);
}

}  // namespace tolvrane::app
