#include "commands/dispatch.h"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <exception>

#include "commands/account.h"
#include "commands/file_commands.h"
#include "commands/reveal.h"
#include "commands/settings_commands.h"
#include "commands/zones.h"
#include "error.h"
#include "log.h"
#include "agent/scheduler.h"

namespace tolvrane {

namespace {

using json = nlohmann::ordered_json;
using Body = CommandAnswer (*)(const AppHandle&, const CommandArgs&);

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::commands"); }

// The state a command takes from the handle; absent only before start-up has built it.
AppState& state_of(const AppHandle& app, std::string_view command) {
  if (!app.state) {
    throw ArgumentRefusal{fmt::format(
        "invalid args `state` for command `{}`: the application state is not available yet", command)};
  }
  return *app.state;
}

CommandAnswer get_session(const AppHandle& app, const CommandArgs&) {
  return CommandAnswer::resolve(to_json(session_info(state_of(app, "get_session"))));
}

CommandAnswer get_sync_status(const AppHandle& app, const CommandArgs&) {
  return CommandAnswer::resolve(to_json(status_snapshot(state_of(app, "get_sync_status"))));
}

CommandAnswer reveal_command(const AppHandle& app, const CommandArgs&) {
  Status done = reveal_sync_root(app, state_of(app, "reveal_sync_root"));
  if (!done.ok()) return CommandAnswer::failure(done.error());
  return CommandAnswer::resolve(nullptr);
}

// Takes only the handle: the pass's outcome shows in the status and its event, never here.
CommandAnswer sync_now(const AppHandle& app, const CommandArgs&) {
  sync_once(app);
  return CommandAnswer::resolve(nullptr);
}

// A task command that answers later, from a thread of its own choosing.
using Deferred = void (*)(const AppHandle&, const CommandArgs&, AnswerFn);

struct Entry {
  CommandInfo info;
  Body body;  // none until the command's own module is built: answered as not handled
  Deferred deferred = nullptr;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {{"get_session", RunsOn::MainThread}, &get_session},
      {{"connect_with_token", RunsOn::Task}, &connect_with_token_command},
      {{"connect_with_browser", RunsOn::Task}, nullptr, &connect_with_browser_command},
      {{"disconnect", RunsOn::MainThread}, &disconnect_command},
      {{"list_zones", RunsOn::Task}, &list_zones_command},
      {{"list_dir", RunsOn::Task}, &list_dir_command},
      {{"create_folder", RunsOn::Task}, &create_folder_command},
      {{"upload_file", RunsOn::Task}, &upload_file_command},
      {{"download_file", RunsOn::Task}, &download_file_command},
      {{"open_file", RunsOn::Task}, &open_file_command},
      {{"local_copy", RunsOn::Task}, &local_copy_command},
      {{"rename_entry", RunsOn::Task}, &rename_entry_command},
      {{"delete_entry", RunsOn::Task}, &delete_entry_command},
      {{"set_sync_root", RunsOn::MainThread}, &set_sync_root_command},
      {{"set_sync_zone", RunsOn::MainThread}, &set_sync_zone_command},
      {{"set_zone_writable", RunsOn::MainThread}, &set_zone_writable_command},
      {{"set_notifications", RunsOn::MainThread}, &set_notifications_command},
      {{"set_hosts", RunsOn::MainThread}, &set_hosts_command},
      {{"reveal_sync_root", RunsOn::MainThread}, &reveal_command},
      {{"sync_now", RunsOn::Task}, &sync_now},
      {{"get_sync_status", RunsOn::MainThread}, &get_sync_status},
  };
  return table;
}

// The text arguments, checked before any command runs or is started: a path, a name or an
// address never holds a control character (a NUL cuts it short in every system call, a line
// break splits a header or a log record), and no text is larger than its command can use, so
// that a huge argument is refused at once instead of filling settings.json or a request. Each
// refusal is the command's own error; nothing has been done.
constexpr std::size_t kMaxPathBytes = 8 * 1024;
constexpr std::size_t kMaxTextBytes = 64 * 1024;

struct TextRule {
  std::string_view command;
  std::string_view key;
  std::string_view label;  // how the command's own errors name the argument
  bool plain;              // a path, a name or an address: no control character, a path's size
  bool trimmed = false;    // the command trims white space at both ends: line breaks there are fine
};

constexpr std::string_view kRemotePath = "Chemin distant invalide";

constexpr TextRule kTextRules[] = {
    {"connect_with_token", "username", "Identifiant invalide", true, true},
    {"connect_with_token", "token", "Jeton invalide", false},
    {"list_dir", "path", kRemotePath, true},
    {"create_folder", "path", kRemotePath, true},
    {"upload_file", "folder", kRemotePath, true},
    {"upload_file", "localPath", "Chemin de fichier invalide", true},
    {"download_file", "path", kRemotePath, true},
    {"open_file", "path", kRemotePath, true},
    {"local_copy", "path", kRemotePath, true},
    {"rename_entry", "from", kRemotePath, true},
    {"rename_entry", "to", kRemotePath, true},
    {"delete_entry", "path", kRemotePath, true},
    {"set_sync_root", "path", "Chemin de dossier invalide", true},
    {"set_sync_zone", "path", "Zone invalide", true},
    {"set_zone_writable", "path", "Zone invalide", true},
    {"set_hosts", "webdavUrl", "Adresse WebDAV invalide", true},
    {"set_hosts", "appUrl", "Adresse de l'application invalide", true},
};

// The first refused text argument of the call; a missing key or another type is the reader's to
// refuse.
std::optional<AppError> refused_text(std::string_view command, const json& args) {
  if (!args.is_object()) return std::nullopt;
  for (const TextRule& rule : kTextRules) {
    if (rule.command != command) continue;
    auto it = args.find(rule.key);
    if (it == args.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    const std::size_t limit = rule.plain ? kMaxPathBytes : kMaxTextBytes;
    if (text.size() > limit) {
      return AppError::other(fmt::format("{} : {} octets, au-delà des {} acceptés.", rule.label, text.size(), limit));
    }
    if (!rule.plain) continue;
    std::string_view checked = text;
    if (rule.trimmed) {
      constexpr std::string_view kBlanks = " \t\n\v\f\r";
      const std::size_t first = checked.find_first_not_of(kBlanks);
      checked = first == std::string_view::npos
                    ? std::string_view()
                    : checked.substr(first, checked.find_last_not_of(kBlanks) - first + 1);
    }
    for (unsigned char c : checked) {
      if (c < 0x20 || c == 0x7F) {
        return AppError::other(fmt::format("{} : caractère de contrôle U+{:04X} refusé.", rule.label, c));
      }
    }
  }
  return std::nullopt;
}

// Runs a body; nothing it throws leaves here.
CommandAnswer run_body(Body body, const AppHandle& app, const std::string& command, const json& args) {
  try {
    CommandArgs reader(command, args);
    return body(app, reader);
  } catch (const ArgumentRefusal& refusal) {
    return CommandAnswer::reject(refusal.text);
  } catch (const std::exception& e) {
    log().error("commande {} interrompue : {}", command, e.what());
    return CommandAnswer::failure(AppError::other(e.what()));
  } catch (...) {
    log().error("commande {} interrompue", command);
    return CommandAnswer::failure(AppError::other("erreur interne"));
  }
}

}  // namespace

AppState& command_state(const AppHandle& app, std::string_view command) { return state_of(app, command); }

CommandAnswer CommandAnswer::failure(const AppError& error) { return reject(serialize_error(error)); }

std::string CommandAnswer::dump() const { return json_text ? *json_text : dump_json(value); }

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

WorkerPool::~WorkerPool() {
  impl_->pool.stop();
  impl_->pool.join();
}

void WorkerPool::spawn(std::function<void()> task) { asio::post(impl_->pool, std::move(task)); }

const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& e : entries()) out.push_back(e.info);
    return out;
  }();
  return infos;
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

const nlohmann::ordered_json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) refuse(key, "the arguments are not a JSON object");
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void CommandArgs::refuse(std::string_view key, std::string_view why) const {
  throw ArgumentRefusal{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why)};
}

std::string CommandArgs::string(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) refuse(key, fmt::format("command {} missing required key {}", command_, key));
  if (!v->is_string()) refuse(key, fmt::format("invalid type: {}, expected a string", v->type_name()));
  return v->get<std::string>();
}

bool CommandArgs::boolean(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) refuse(key, fmt::format("command {} missing required key {}", command_, key));
  if (!v->is_boolean()) refuse(key, fmt::format("invalid type: {}, expected a boolean", v->type_name()));
  return v->get<bool>();
}

std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) refuse(key, fmt::format("invalid type: {}, expected a boolean or null", v->type_name()));
  return v->get<bool>();
}

bool invoke_handler(const AppHandle& app, CommandExecutor& executor, Invocation invocation) {
  const Entry* found = nullptr;
  for (const auto& e : entries()) {
    if (e.info.name == invocation.command) {  // byte for byte: no case folding, no trimming
      found = &e;
      break;
    }
  }
  if (found == nullptr || (found->body == nullptr && found->deferred == nullptr)) return false;

  if (auto refused = refused_text(invocation.command, invocation.args)) {
    invocation.answer(CommandAnswer::failure(*refused));
    return true;
  }

  if (found->deferred != nullptr) {
    Deferred deferred = found->deferred;
    executor.spawn([deferred, app, &executor, inv = std::move(invocation)]() mutable {
      // Whatever happens in the body, the invocation is answered once, on the main thread.
      auto answered = std::make_shared<std::atomic<bool>>(false);
      AnswerFn reply = [answered, &executor, answer_fn = std::move(inv.answer)](CommandAnswer answer) {
        if (answered->exchange(true)) return;
        executor.to_main([answer_fn, answer = std::move(answer)]() mutable { answer_fn(std::move(answer)); });
      };
      try {
        CommandArgs reader(inv.command, inv.args);
        deferred(app, reader, reply);
      } catch (const ArgumentRefusal& refusal) {
        reply(CommandAnswer::reject(refusal.text));
      } catch (const std::exception& e) {
        log().error("commande {} interrompue : {}", inv.command, e.what());
        reply(CommandAnswer::failure(AppError::other(e.what())));
      } catch (...) {
        log().error("commande {} interrompue", inv.command);
        reply(CommandAnswer::failure(AppError::other("erreur interne")));
      }
    });
    return true;
  }

  if (found->info.runs == RunsOn::MainThread) {
    CommandAnswer answer = run_body(found->body, app, invocation.command, invocation.args);
    invocation.answer(std::move(answer));
    return true;
  }

  Body body = found->body;
  executor.spawn([body, app, &executor, inv = std::move(invocation)]() mutable {
    CommandAnswer answer = run_body(body, app, inv.command, inv.args);
    executor.to_main([answer_fn = std::move(inv.answer), answer = std::move(answer)]() mutable {
      answer_fn(std::move(answer));
    });
  });
  return true;
}

}  // namespace tolvrane
