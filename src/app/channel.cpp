#include "app/channel.h"

#include <fmt/format.h>

#include "app/plugins.h"
#include "error.h"

namespace tolvrane::app {

namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxMessageDepth = 64;
// No command's arguments come near this (each text has a limit of its own, far below): a larger
// message is refused before it is parsed, which would hold the main thread and its memory.
constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

CommandAnswer refuse(std::string text) { return CommandAnswer::reject(std::move(text)); }

}  // namespace

std::string not_handled_text(std::string_view command) { return fmt::format("Command {} not handled", command); }

std::string event_script(std::string_view event, const json& payload) {
  return "window.__tolvrane_dispatch&&window.__tolvrane_dispatch(" + dump_json(json(std::string(event))) + "," +
         dump_json(json(dump_json(payload))) + ")";
}

std::string channel_script(std::uint64_t channel, const json& message) {
  return "window.__tolvrane_channel&&window.__tolvrane_channel(" + std::to_string(channel) + "," +
         dump_json(json(dump_json(message))) + ")";
}

// {"ok":...,"value"/"error":...}, written around the answer's own text so that a large value is
// neither copied nor serialised twice.
std::string reply_json(const CommandAnswer& answer) {
  return std::string(answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + answer.dump() + "}";
}

void handle_page_message(const ChannelContext& ctx, const PageSource& source, std::string_view message,
                         ReplyFn reply) {
  if (message.size() > kMaxMessageBytes) {
    reply(reply_json(refuse("invalid command message: larger than 16 MiB")));
    return;
  }
  // Copying, comparing or printing a JSON value recurses once per level: a deep nest posted by
  // the page would exhaust the stack. No command's arguments come near this depth.
  bool too_deep = false;
  json request = json::parse(
      message,
      [&too_deep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxMessageDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep) {
    reply(reply_json(refuse("invalid command message: nested too deeply")));
    return;
  }
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    reply(reply_json(refuse("invalid command message: expected {\"cmd\": <name>, \"args\": {...}}")));
    return;
  }
  const std::string command = request["cmd"].get<std::string>();
  json args = request.contains("args") ? std::move(request["args"]) : json::object();

  Authorization auth = authorize_page_command(
      *ctx.permissions, PageCall{command, source.window_label, source.webview_label, source.page_uri});
  switch (auth.outcome) {
    case Authorization::Outcome::Refused:
      reply(reply_json(refuse(auth.refusal)));
      return;
    case Authorization::Outcome::Granted: {
      if (ctx.plugins == nullptr || ctx.executor == nullptr) {
        reply(reply_json(refuse(not_handled_text(command))));
        return;
      }
      PluginCall call{command, args, auth.grants, *ctx.permissions};
      run_plugin(*ctx.plugins, ctx.app, *ctx.executor, call,
                 [reply](CommandAnswer answer) { reply(reply_json(answer)); });
      return;
    }
    case Authorization::Outcome::OwnCommand:
      break;
  }

  Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.answer = [reply](CommandAnswer answer) { reply(reply_json(answer)); };
  if (!invoke_handler(ctx.app, *ctx.executor, std::move(inv))) {
    reply(reply_json(refuse(command_not_found_text(command))));
  }
}

}  // namespace tolvrane::app
