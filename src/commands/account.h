#pragma once
// The page's three account commands: the token sign-in, the browser sign-in and the sign-out.

#include "commands/dispatch.h"

namespace tolvrane {

// Arguments "username" and "token" (texts); answers the SessionInfo.
CommandAnswer connect_with_token_command(const AppHandle& app, const CommandArgs& args);
// No arguments. Answers later, once the browser called back (or the pairing failed): the wait
// runs on threads of its own, never on a worker of the commands.
void connect_with_browser_command(const AppHandle& app, const CommandArgs& args, AnswerFn reply);
// No arguments; runs on the main thread.
CommandAnswer disconnect_command(const AppHandle& app, const CommandArgs& args);

}  // namespace tolvrane
