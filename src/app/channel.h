#pragma once
// The page's command channel, without the web view: one message in, one reply text out.
//
// A message is the JSON text {"id": n, "cmd": "name", "args": {...}}; the reply is the JSON text
// {"ok": true, "value": ...} or {"ok": false, "error": <plain text or {"code","message"}>}.
// Every message is checked against the page's permissions first; the program's own commands go
// to the dispatcher, plugin commands to the few plugin operations the layer serves.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/permissions.h"
#include "session/app_handle.h"
#include "commands/dispatch.h"

namespace tolvrane::app {

struct PluginHost;  // app/plugins.h

struct ChannelContext {
  const PagePermissions* permissions = nullptr;
  AppHandle app;
  CommandExecutor* executor = nullptr;
  PluginHost* plugins = nullptr;  // none: every plugin command is answered as not handled
};

struct PageSource {
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_uri;
};

using ReplyFn = std::function<void(std::string reply_json)>;

// Answers the message exactly once through `reply` (at once, or later on the main thread for a
// task command, a dialog or a download).
void handle_page_message(const ChannelContext& ctx, const PageSource& source, std::string_view message,
                         ReplyFn reply);

std::string reply_json(const CommandAnswer& answer);

std::string not_handled_text(std::string_view command);

// The script that hands one event to the page: its name and its payload's JSON text, each passed
// as a string literal, so no payload text can end the call or run as code.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);
// The script that hands one message to the page's channel `channel` (the same literal rule).
std::string channel_script(std::uint64_t channel, const nlohmann::ordered_json& message);

}  // namespace tolvrane::app
