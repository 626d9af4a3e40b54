#pragma once
// The page's permissions for plugin commands ("plugin:<name>|<command>"): which keys the page in
// the main window may invoke, and the address patterns the opener is held to. Fixed at build
// time; nothing changes it while the program runs.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvrane::app {

enum class GrantOrigin { Local, Remote };

struct CommandGrant {
  std::vector<std::string> windows;   // window-label glob patterns
  std::vector<std::string> webviews;  // page-label glob patterns
  GrantOrigin origin = GrantOrigin::Local;
  std::string remote_pattern;         // address glob of a remote grant
  std::optional<std::uint64_t> scope;  // into command_scopes
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PagePermissions {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> refused;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;
  bool has_app_permissions = false;
};

// The compiled table: 106 keys with 111 grants, all for the window "main" and the local page.
const PagePermissions& page_permissions();
PagePermissions build_page_permissions();

// The page's own origin: the embedded files are served under it, and only a page there is answered.
inline constexpr std::string_view kPageScheme = "tolvrane";
inline constexpr std::string_view kPageOrigin = "tolvrane://localhost";
// Whether an address lies in the page's own origin (scheme, host and port exactly).
bool is_local_page(std::string_view uri);

struct PageCall {
  std::string_view command;       // as invoked
  std::string_view window_label;  // the window that holds the page
  std::string_view webview_label;
  std::string_view page_uri;      // the page's current address
};

struct Authorization {
  enum class Outcome { OwnCommand, Granted, Refused } outcome = Outcome::Refused;
  std::vector<CommandGrant> grants;  // the grants that apply, for a granted plugin command
  std::string refusal;               // "Command {} not allowed by ACL"
};

Authorization authorize_page_command(const PagePermissions& table, const PageCall& call);

std::string not_allowed_text(std::string_view command);

// A glob over the whole text: "*" matches any run of characters ("/" included), "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's check for "plugin:opener|open_url": no deny pattern matches and an allow pattern does.
bool opener_allows(const PagePermissions& table, const std::vector<CommandGrant>& grants, std::string_view url);

}  // namespace tolvrane::app
