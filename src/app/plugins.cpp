/*
 * Carries out the plugin commands the page calls. run_plugin compares the command text and
 * dispatches to a handler. Arguments are read through Args, whose faults are thrown as
 * ArgumentRefusal and become a refusal at the one catch. Handlers reply through AnswerFn, either
 * at once or later from a dialog or executor callback. Updater state lives in host.resources under
 * a rid taken from host.next_resource: check creates a record, download stores its package,
 * install uses that package, and resources|close removes the record. Slow updater work runs in
 * executor.spawn, and host is touched again only inside executor.to_main.
 */
#include "app/plugins.h"

#include <fmt/format.h>

#include <utility>

#include "app/context.h"
#include "commands/file_commands.h"
#include "session/ports.h"
#include "log.h"
#include "platform/dialogs.h"

namespace tolvrane::app {

namespace {

using json = nlohmann::ordered_json;

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::updater"); }

CommandAnswer refuse(std::string text) { return CommandAnswer::reject(std::move(text)); }

// Reads the arguments of a plugin command; every fault is the call's plain-text refusal.
class Args {
 public:
  // Refusals name the command without its plugin ("open_url").
  Args(const std::string& command, const json& args)
      : command_(command.substr(command.find('|') + 1)), args_(args) {}

  // Absent and null keys both give nullptr, so an optional argument may be sent as null. Arguments
  // that are not an object throw for any key.
  const json* find(std::string_view key) const {
    if (!args_.is_object()) fail(key, "the arguments are not a JSON object");
    auto it = args_.find(key);
    return it == args_.end() || it->is_null() ? nullptr : &*it;
  }
  // Example: {"url": 5} for open_url throws "invalid args `url` for command `open_url`: invalid
  // type: number, expected a string".
  std::string text(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) fail(key, fmt::format("command {} missing required key {}", command_, key));
    if (!v->is_string()) fail(key, fmt::format("invalid type: {}, expected a string", v->type_name()));
    return v->get<std::string>();
  }
  std::uint64_t id(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) fail(key, fmt::format("command {} missing required key {}", command_, key));
    // Only non-negative integers pass is_number_unsigned. Values such as -1 or 1.5 are refused.
    if (!v->is_number_unsigned()) fail(key, fmt::format("invalid type: {}, expected an unsigned integer", v->type_name()));
    return v->get<std::uint64_t>();
  }
  // Because this never returns, callers may use a value unchecked once its check has passed.
  [[noreturn]] void fail(std::string_view key, std::string_view why) const {
    throw ArgumentRefusal{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why)};
  }

 private:
  // Holds the text after the first '|', e.g. "open_url" from "plugin:opener|open_url". When there
  // is no '|', find gives npos, npos + 1 wraps to 0, and the whole command is kept.
  std::string command_;
  // A reference, so an Args must not outlive the JSON it was built on. In run_plugin it lives for
  // a single call.
  const json& args_;
};

// Optional members of a nested options object.
std::optional<std::string> member_text(const Args& a, const json& object, std::string_view key) {
  // Works on a nested object the caller has already checked to be an object. An absent or null
  // member gives nullopt.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) a.fail(key, fmt::format("invalid type: {}, expected a string", it->type_name()));
  return it->get<std::string>();
}

bool member_bool(const Args& a, const json& object, std::string_view key) {
  auto it = object.find(key);
  // An absent or null flag reads as false.
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) a.fail(key, fmt::format("invalid type: {}, expected a boolean", it->type_name()));
  return it->get<bool>();
}

CommandAnswer open_url(const PluginCall& call, const AppHandle& app, const Args& a) {
  std::string url = a.text("url");
  // The checks run in order: a string url, no "with", the opener scopes over call.grants, then an
  // opener being present. Only after all four does the address open. For example, "mailto:x"
  // passes through the allow pattern "mailto:*".
  if (a.find("with") != nullptr) return refuse("opening an address with a named application is not supported");
  if (!opener_allows(call.permissions, call.grants, url)) return refuse(fmt::format("Not allowed to open url {}", url));
  if (!app.opener) return refuse("no opener is available");
  Status opened = app.opener->open_url(url);
  if (!opened.ok()) return refuse(opened.error().message());
  return CommandAnswer::resolve(nullptr);
}

// The affirmative answer of a button set, as the box would give it.
std::string yes_of(platform::MessageButtons b) {
  // YesNo and YesNoCancel give "Yes"; Ok and OkCancel give "Ok".
  return b == platform::MessageButtons::YesNo || b == platform::MessageButtons::YesNoCancel ? "Yes" : "Ok";
}

void dialog_message(PluginHost& host, const AppHandle& app, const Args& a, const AnswerFn& answer) {
  platform::MessageOptions options;
  options.message = a.text("message");
  if (const json* t = a.find("title")) {
    if (!t->is_string()) a.fail("title", "expected a string");
    options.title = t->get<std::string>();
  }
  if (const json* k = a.find("kind")) {
    // A kind that is not a string becomes "", which falls to the failure branch with the same
    // message.
    std::string kind = k->is_string() ? k->get<std::string>() : "";
    if (kind == "info") options.kind = platform::MessageKind::Info;
    else if (kind == "warning") options.kind = platform::MessageKind::Warning;
    else if (kind == "error") options.kind = platform::MessageKind::Error;
    else a.fail("kind", "expected \"info\", \"warning\" or \"error\"");
  }
  if (const json* b = a.find("buttons")) {
    std::string buttons = b->is_string() ? b->get<std::string>() : "";
    if (buttons == "Ok") options.buttons = platform::MessageButtons::Ok;
    else if (buttons == "OkCancel") options.buttons = platform::MessageButtons::OkCancel;
    else if (buttons == "YesNo") options.buttons = platform::MessageButtons::YesNo;
    else if (buttons == "YesNoCancel") options.buttons = platform::MessageButtons::YesNoCancel;
    else a.fail("buttons", "expected \"Ok\", \"OkCancel\", \"YesNo\" or \"YesNoCancel\"");
  }
  // The page's question before the synced zone changes: it only matters when the local folder
  // holds something that would be sent, which is looked at now, when the user has chosen.
  if (const json* only = a.find("onlyIfSyncRootHoldsFiles")) {
    if (!only->is_boolean()) a.fail("onlyIfSyncRootHoldsFiles", "expected a boolean");
    // The box is skipped and answered as if confirmed only when the flag is true, a state exists,
    // and either no sync root is set or the root holds no files. In every other case the box is
    // shown.
    if (only->get<bool>() && app.state) {
      const std::optional<std::string> root = settings(*app.state).sync_root;
      if (!root || !folder_holds_files(*root)) return answer(CommandAnswer::resolve(yes_of(options.buttons)));
    }
  }
  // parent_window is optional; without it, nullptr is passed as the parent.
  GtkWindow* parent = host.parent_window ? host.parent_window() : nullptr;
  // answer is captured by value because the box replies after dialog_message has returned.
  platform::show_message(parent, options,
                         [answer](std::string button) { answer(CommandAnswer::resolve(std::move(button))); });
}

void dialog_open(PluginHost& host, const Args& a, const AnswerFn& answer) {
  platform::OpenOptions options;
  if (const json* o = a.find("options")) {
    if (!o->is_object()) a.fail("options", "expected an object");
    options.directory = member_bool(a, *o, "directory");
    options.multiple = member_bool(a, *o, "multiple");
    options.title = member_text(a, *o, "title").value_or("");
    options.default_path = member_text(a, *o, "defaultPath");
    // A null filters value is treated like an absent one.
    if (auto f = o->find("filters"); f != o->end() && !f->is_null()) {
      if (!f->is_array()) a.fail("filters", "expected a list");
      for (const auto& item : *f) {
        if (!item.is_object()) a.fail("filters", "expected a list of {name, extensions}");
        platform::FileFilter filter;
        filter.name = member_text(a, item, "name").value_or("");
        // Extensions that are missing, or not a list, leave the filter without any extension and
        // raise no fault.
        if (auto e = item.find("extensions"); e != item.end() && e->is_array()) {
          for (const auto& ext : *e) {
            if (!ext.is_string()) a.fail("extensions", "expected a list of texts");
            filter.extensions.push_back(ext.get<std::string>());
          }
        }
        options.filters.push_back(std::move(filter));
      }
    }
  }
  // multiple is taken out before the call so the callback does not need options.
  const bool multiple = options.multiple;
  GtkWindow* parent = host.parent_window ? host.parent_window() : nullptr;
  // There are three outcomes. An error refuses. No choice resolves null. A choice resolves either
  // its first path or, when multiple is set, a JSON array of every path.
  platform::show_open(parent, options, [answer, multiple](Result<std::optional<std::vector<std::string>>> chosen) {
    if (!chosen.ok()) {
      answer(refuse(chosen.error().message()));
      return;
    }
    if (!chosen->has_value()) {
      answer(CommandAnswer::resolve(nullptr));
      return;
    }
    const auto& paths = **chosen;
    if (!multiple) {
      answer(CommandAnswer::resolve(paths.front()));
      return;
    }
    json list = json::array();
    for (const auto& p : paths) list.push_back(p);
    answer(CommandAnswer::resolve(std::move(list)));
  });
}

CommandAnswer autostart(PluginHost& host, std::string_view which) {
  if (!host.autostart) return refuse("le démarrage automatique n'est pas disponible");
  if (which == "is_enabled") {
    auto enabled = host.autostart->is_enabled();
    if (!enabled.ok()) return refuse(enabled.error().message());
    return CommandAnswer::resolve(*enabled);
  }
  // Any value other than "is_enabled" and "enable" disables. run_plugin passes only those three
  // literals.
  Status done = which == "enable" ? host.autostart->enable() : host.autostart->disable();
  if (!done.ok()) return refuse(done.error().message());
  return CommandAnswer::resolve(nullptr);
}

json offer_json(std::uint64_t rid, const platform::UpdateOffer& offer) {
  // ordered_json keeps keys in insertion order: rid, currentVersion, version, date, body, rawJson.
  json out = json::object();
  out["rid"] = rid;
  out["currentVersion"] = offer.current_version;
  out["version"] = offer.version;
  out["date"] = offer.date ? json(*offer.date) : json(nullptr);
  out["body"] = offer.body ? json(*offer.body) : json(nullptr);
  // raw is dumped with invalid UTF-8 replaced, then parsed back, so rawJson always holds valid
  // UTF-8 text.
  out["rawJson"] = json::parse(offer.raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return out;
}

void updater_check(PluginHost& host, CommandExecutor& executor, const AnswerFn& answer) {
  if (!host.updater) {
    answer(refuse("le service de mise à jour n'est pas disponible"));
    return;
  }
  auto updater = host.updater;
  // host goes into the worker as a raw pointer, but it is dereferenced only inside the to_main
  // callback, never on the worker thread.
  PluginHost* h = &host;
  executor.spawn([updater, h, &executor, answer]() {
    auto offer = updater->check();
    executor.to_main([h, answer, offer = std::move(offer)]() mutable {
      if (!offer.ok()) {
        log().warn("recherche de mise à jour en échec : {}", offer.error().message());
        answer(refuse(offer.error().message()));
        return;
      }
      if (!offer->has_value()) {
        answer(CommandAnswer::resolve(nullptr));
        return;
      }
      // The rid is next_resource before the increment. It is taken, and the record stored, on the
      // main thread, so next_resource and resources change only there.
      const std::uint64_t rid = h->next_resource++;
      json record = offer_json(rid, **offer);
      // A new record has no package and is not busy.
      h->resources[rid] = UpdateResource{std::move(**offer), nullptr, false};
      answer(CommandAnswer::resolve(std::move(record)));
    });
  });
}

// The update record `rid`, marked busy; none (the call answered) when there is no such record,
// it has no downloaded package and one is `needed`, or a download or install runs.
UpdateResource* claim_update(PluginHost& host, std::uint64_t rid, bool needs_package, const AnswerFn& answer) {
  auto it = host.resources.find(rid);
  if (it == host.resources.end()) {
    answer(refuse(fmt::format("ressource inconnue : {}", rid)));
    return nullptr;
  }
  if (needs_package && !it->second.package) {
    answer(refuse("aucun paquet téléchargé pour cette mise à jour"));
    return nullptr;
  }
  if (it->second.busy) {
    answer(refuse("une installation de cette mise à jour est déjà en cours"));
    return nullptr;
  }
  // busy is set here on the main thread. The to_main callbacks of updater_fetch and
  // updater_install clear it, so a second download or install of the same rid is refused until the
  // first one ends.
  it->second.busy = true;
  return &it->second;
}

// Download (and, when `install`, install) the update of `rid`, sending Started, Progress... and
// Finished to the page's channel `channel` (0: none).
void updater_fetch(PluginHost& host, CommandExecutor& executor, std::uint64_t rid, std::uint64_t channel, bool install,
                   const AnswerFn& answer) {
  // needs_package is false, so a download may start on a record that already holds a package.
  UpdateResource* resource = claim_update(host, rid, false, answer);
  if (resource == nullptr) return;
  auto updater = host.updater;
  // The worker gets its own offer and never reads host.resources.
  platform::UpdateOffer offer = resource->offer;
  PluginHost* h = &host;
  // Each event goes through to_main, so send_to_channel runs on the main thread. Channel 0 drops
  // every event.
  auto send = [h, &executor, channel](json message) {
    if (channel == 0) return;
    executor.to_main([h, channel, message = std::move(message)]() mutable {
      if (h->send_to_channel) h->send_to_channel(channel, std::move(message));
    });
  };
  executor.spawn([updater, offer = std::move(offer), h, &executor, rid, install, answer, send]() {
    platform::DownloadEvents events;
    // These callbacks hold send by reference. send is a member of the worker closure and outlives
    // the download call.
    events.started = [&send](std::optional<std::uint64_t> length) {
      json data = json::object();
      data["contentLength"] = length ? json(*length) : json(nullptr);
      send(json{{"event", "Started"}, {"data", data}});
    };
    events.progress = [&send](std::uint64_t chunk) {
      send(json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
    auto package = updater->download(offer, events);
    Status installed;
    if (package.ok()) {
      // Finished is sent only after a successful download, before any install. A failed download
      // sends no Finished.
      send(json{{"event", "Finished"}, {"data", nullptr}});
      if (install) installed = updater->install(**package);
    }
    executor.to_main([h, rid, install, answer, package = std::move(package), installed = std::move(installed)]() mutable {
      auto res = h->resources.find(rid);
      // busy is cleared before the result is checked, so a failed download or install can be
      // retried on the same rid.
      if (res != h->resources.end()) res->second.busy = false;
      if (!package.ok()) {
        answer(refuse(package.error().message()));
        return;
      }
      if (install && !installed.ok()) {
        log().warn("installation de la mise à jour en échec : {}", installed.error().message());
        answer(refuse(installed.error().message()));
        return;
      }
      // Only a plain download keeps its package, for a later updater|install. After
      // download_and_install, nothing is stored.
      if (!install && res != h->resources.end()) res->second.package = std::move(*package);
      answer(CommandAnswer::resolve(nullptr));
    });
  });
}

void updater_install(PluginHost& host, CommandExecutor& executor, std::uint64_t rid, const AnswerFn& answer) {
  UpdateResource* resource = claim_update(host, rid, true, answer);
  if (resource == nullptr) return;
  auto updater = host.updater;
  // claim_update with needs_package true has already made sure package is set before the worker
  // dereferences it.
  auto package = resource->package;
  PluginHost* h = &host;
  executor.spawn([updater, package, h, &executor, rid, answer]() {
    Status installed = updater->install(*package);
    executor.to_main([h, rid, answer, installed = std::move(installed)]() {
      if (auto res = h->resources.find(rid); res != h->resources.end()) res->second.busy = false;
      if (!installed.ok()) {
        answer(refuse(installed.error().message()));
        return;
      }
      answer(CommandAnswer::resolve(nullptr));
    });
  });
}

}  // namespace

bool is_event_name(std::string_view name) {
  // Only non-empty names made of ASCII letters, digits, '-', '/', ':' and '_' pass. "sync:done"
  // passes; "sync done" fails.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> EventListeners::listen(const std::string& event) {
  // A refused name uses no id. Ids come from one counter for all events, so no two listeners share
  // an id.
  if (!is_event_name(event)) return std::nullopt;
  const std::uint64_t id = next_++;
  by_event_[event].insert(id);
  return id;
}

void EventListeners::unlisten(const std::string& event, std::uint64_t id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  it->second.erase(id);
  // Removing the last id removes the event as well, so listened reports only events that still
  // have a listener. An unknown event or id is ignored.
  if (it->second.empty()) by_event_.erase(it);
}

bool EventListeners::listened(std::string_view event) const { return by_event_.find(event) != by_event_.end(); }

// next_ is left as it is, so ids are not reused after a clear.
void EventListeners::clear() { by_event_.clear(); }

void run_plugin(PluginHost& host, const AppHandle& app, CommandExecutor& executor, const PluginCall& call,
                AnswerFn answer) {
  const std::string& command = call.command;
  // An ArgumentRefusal thrown anywhere in the dispatch, helpers included, ends at the catch below
  // as a refusal answer.
  try {
    Args a(command, call.args);
    if (command == "plugin:app|version") return answer(CommandAnswer::resolve(host.version));
    if (command == "plugin:app|name") return answer(CommandAnswer::resolve(std::string(kProductName)));
    if (command == "plugin:app|identifier") return answer(CommandAnswer::resolve(std::string(kIdentifier)));

    if (command == "plugin:event|listen") {
      std::string event = a.text("event");
      auto id = host.listeners.listen(event);
      // listen refuses the name without throwing. fail then throws, so the *id below is reached
      // only with a value.
      if (!id) a.fail("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
      return answer(CommandAnswer::resolve(*id));
    }
    if (command == "plugin:event|unlisten") {
      std::string event = a.text("event");
      // event is read before eventId, so a missing event is the fault reported first.
      host.listeners.unlisten(event, a.id("eventId"));
      return answer(CommandAnswer::resolve(nullptr));
    }

    if (command == "plugin:opener|open_url") return answer(open_url(call, app, a));
    // Granted, but unscoped they would let any script in the page open any local file; the page
    // never calls them.
    if (command == "plugin:opener|open_path" || command == "plugin:opener|reveal_item_in_dir") {
      return answer(refuse(not_allowed_text(command)));
    }

    // The dialog and updater handlers answer by themselves, possibly later, so nothing more is
    // answered here.
    if (command == "plugin:dialog|message") return dialog_message(host, app, a, answer);
    if (command == "plugin:dialog|open") return dialog_open(host, a, answer);

    if (command == "plugin:autostart|is_enabled") return answer(autostart(host, "is_enabled"));
    if (command == "plugin:autostart|enable") return answer(autostart(host, "enable"));
    if (command == "plugin:autostart|disable") return answer(autostart(host, "disable"));

    if (command == "plugin:process|restart") {
      if (!host.restart) return answer(refuse("le redémarrage n'est pas disponible"));
      Status restarted = host.restart();  // returns only when the new process could not start
      // A restart that returns has failed either way. An ok Status falls back to the generic text.
      return answer(refuse(restarted.ok() ? std::string("redémarrage impossible") : restarted.error().message()));
    }

    if (command == "plugin:updater|check") return updater_check(host, executor, answer);
    if (command == "plugin:updater|download" || command == "plugin:updater|download_and_install") {
      const std::uint64_t rid = a.id("rid");
      // When onEvent is absent or null, the channel is 0 and no progress events are sent.
      const std::uint64_t channel = a.find("onEvent") != nullptr ? a.id("onEvent") : 0;
      return updater_fetch(host, executor, rid, channel, command == "plugin:updater|download_and_install", answer);
    }
    if (command == "plugin:updater|install") return updater_install(host, executor, a.id("rid"), answer);

    if (command == "plugin:resources|close") {
      const std::uint64_t rid = a.id("rid");
      auto it = host.resources.find(rid);
      if (it == host.resources.end()) return answer(refuse(fmt::format("ressource inconnue : {}", rid)));
      // A record that a download or install is using cannot be closed.
      if (it->second.busy) return answer(refuse("ressource en cours d'utilisation"));
      host.resources.erase(it);
      return answer(CommandAnswer::resolve(nullptr));
    }
  } catch (const ArgumentRefusal& refusal) {
    return answer(refuse(refusal.text));
  }
  // Reached by any command that no branch above takes, e.g. the granted "plugin:menu|new".
  answer(refuse(fmt::format("Command {} not handled", command)));
}

}  // namespace tolvrane::app
