#pragma once
// The single entry through which the page reaches the program's own commands: the table of the
// twenty-one names, the reading of their named arguments, and where each runs (at once on the main
// thread, or as a task whose answer is brought back to the main thread).

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/app_handle.h"

namespace tolvrane {

// How an invocation ends: resolved with a JSON value, or rejected with a plain text (a refusal
// of the channel) or with the {"code","message"} object of a command's own failure.
struct CommandAnswer {
  bool ok = true;
  nlohmann::ordered_json value;
  // A success already written as JSON text (large listings), sent as it is in place of `value`.
  std::optional<std::string> json_text;

  static CommandAnswer resolve(nlohmann::ordered_json v) { return {true, std::move(v), std::nullopt}; }
  static CommandAnswer resolve_text(std::string text) { return {true, nullptr, std::move(text)}; }
  static CommandAnswer reject(nlohmann::ordered_json v) { return {false, std::move(v), std::nullopt}; }
  static CommandAnswer failure(const AppError& error);
  // The answer's value as JSON text.
  std::string dump() const;
};

using AnswerFn = std::function<void(CommandAnswer)>;

struct Invocation {
  std::string command;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  AnswerFn answer;  // called exactly once, on the main thread, when the name is recognised
};

// Where task commands run and how their answers reach the main thread again. Must outlive
// every task it was given.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual void spawn(std::function<void()> task) = 0;
  virtual void to_main(std::function<void()> fn) = 0;
};

// A fixed pool of worker threads; tasks that are still queued when it is destroyed are dropped.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void spawn(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class RunsOn { MainThread, Task };

struct CommandInfo {
  std::string_view name;
  RunsOn runs;
};

// The twenty-one commands of the page, in the order of the table.
const std::vector<CommandInfo>& command_table();

// The plain-text refusal of a name that no command answers.
std::string command_not_found_text(std::string_view command);

// A named argument that cannot be supplied: the plain text the call is refused with.
struct ArgumentRefusal {
  std::string text;
};

// The named arguments of one invocation, read by their exact keys. Each reader throws
// ArgumentRefusal; the dispatcher turns it into the call's refusal before the body runs.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::ordered_json& args)
      : command_(command), args_(args) {}
  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // true, false, or none for null and for a missing key.
  std::optional<bool> optional_boolean(std::string_view key) const;

 private:
  const nlohmann::ordered_json* find(std::string_view key) const;
  [[noreturn]] void refuse(std::string_view key, std::string_view why) const;
  std::string_view command_;
  const nlohmann::ordered_json& args_;
};

// The state a command takes from the handle; refused (ArgumentRefusal) only before start-up has
// built it.
AppState& command_state(const AppHandle& app, std::string_view command);

// Runs the command named by the invocation when it is one of the table's with a body: main-thread
// commands are answered before this returns, task commands later from the main thread. Returns
// false, without answering, for any other name (the caller answers command_not_found_text).
// The text arguments are checked before a command runs or is started (control characters in
// paths, names and addresses, the size of every text): a refused one is answered at once with
// the command's own error.
bool invoke_handler(const AppHandle& app, CommandExecutor& executor, Invocation invocation);

}  // namespace tolvrane
