#include "app/channel.h"

#include <fmt/format.h>

#include "app/context.h"
#include "session/ports.h"
#include "error.h"

namespace tolvrane::app {

namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxMessageDepth = 64;

CommandAnswer refuse(std::string text) { return CommandAnswer::reject(std::move(text)); }

// The plugin operations this layer serves; every other granted key is answered as not handled.
CommandAnswer run_plugin(const ChannelContext& ctx, const std::string& command, const json& args,
                         const std::vector<CommandGrant>& grants) {
  if (command == "plugin:app|version") return CommandAnswer::resolve(std::string(kVersion));
  if (command == "plugin:app|name") return CommandAnswer::resolve(std::string(kProductName));
  if (command == "plugin:app|identifier") return CommandAnswer::resolve(std::string(kIdentifier));

  if (command == "plugin:opener|open_url") {
    std::string url;
    try {
      url = CommandArgs("open_url", args).string("url");
    } catch (const ArgumentRefusal& refusal) {
      return refuse(refusal.text);
    }
    if (args.contains("with") && !args["with"].is_null()) {
      return refuse("opening an address with a named application is not supported");
    }
    if (!opener_allows(*ctx.permissions, grants, url)) {
      return refuse(fmt::format("Not allowed to open url {}", url));
    }
    if (!ctx.app.opener) return refuse("no opener is available");
    Status opened = ctx.app.opener->open_url(url);
    if (!opened.ok()) return refuse(opened.error().message());
    return CommandAnswer::resolve(nullptr);
  }
  // Granted, but unscoped they would let any script in the page open any local file; the page
  // never calls them.
  if (command == "plugin:opener|open_path" || command == "plugin:opener|reveal_item_in_dir") {
    return refuse(not_allowed_text(command));
  }
  return refuse(not_handled_text(command));
}

}  // namespace

std::string not_handled_text(std::string_view command) { return fmt::format("Command {} not handled", command); }

std::string event_script(std::string_view event, const json& payload) {
  return "window.__tolvrane_dispatch&&window.__tolvrane_dispatch(" + dump_json(json(std::string(event))) + "," +
         dump_json(json(dump_json(payload))) + ")";
}

std::string reply_json(const CommandAnswer& answer) {
  json out = json::object();
  out["ok"] = answer.ok;
  out[answer.ok ? "value" : "error"] = answer.value;
  return dump_json(out);
}

void handle_page_message(const ChannelContext& ctx, const PageSource& source, std::string_view message,
                         ReplyFn reply) {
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
    case Authorization::Outcome::Granted:
      reply(reply_json(run_plugin(ctx, command, args, auth.grants)));
      return;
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
