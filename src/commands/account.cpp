/*
 * Connects the page's account commands to the sign-in functions and turns their
 * Result<SessionInfo> into a CommandAnswer. A success resolves to the session as JSON, and a
 * failure carries its error. The token sign-in and the sign-out answer at once, while the browser
 * sign-in answers through its reply once the pairing ends.
 */
#include "commands/account.h"

#include "auth/signin.h"

namespace tolvrane {

namespace {

CommandAnswer session_answer(const Result<SessionInfo>& outcome) {
  if (!outcome.ok()) return CommandAnswer::failure(outcome.error());
  return CommandAnswer::resolve(to_json(*outcome));
}

// Pairings wait for the browser here, one thread each, apart from the commands' workers.
BlockingExecutor& pairing_executor() {
  // Built on the first browser sign-in and shared by every later one; each job still gets its own
  // thread.
  static ThreadPerJob executor;
  return executor;
}

}  // namespace

CommandAnswer connect_with_token_command(const AppHandle& app, const CommandArgs& args) {
  command_state(app, "connect_with_token");
  std::string username = args.string("username");
  std::string token = args.string("token");
  return session_answer(connect_with_token(app, username, token));
}

void connect_with_browser_command(const AppHandle& app, const CommandArgs&, AnswerFn reply) {
  command_state(app, "connect_with_browser");
  connect_with_browser(app, pairing_executor(),
                       [reply = std::move(reply)](Result<SessionInfo> outcome) { reply(session_answer(outcome)); });
}

CommandAnswer disconnect_command(const AppHandle& app, const CommandArgs&) {
  command_state(app, "disconnect");
  return session_answer(disconnect(app));
}

}  // namespace tolvrane
