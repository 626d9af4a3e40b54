#pragma once
// The account of the agent: signing in with a pasted token or through the browser, the one
// completion both end with, signing out, and the start-up restore from the stored token.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/ports.h"
#include "session/app_handle.h"
#include "error.h"

namespace tolvrane {

// A proven-to-be sign-in: the drive address the caller read, the account and its token, and for a
// browser pairing the organisation the callback named (none when it named none).
struct SignIn {
  std::string webdav_url;
  std::string email;
  std::string token;
  bool from_pairing = false;
  std::optional<std::string> org;
};

// Proves the token against the drive, stores it, saves the account, swaps the drive client,
// restarts the watcher and starts a pass. Signing in as another account than the stored one
// empties the state database first: its rows describe the other account's drive.
Result<SessionInfo> complete_sign_in(const AppHandle& app, const SignIn& sign_in);

// The token sign-in of the page: both texts trimmed of white space; empty ones are refused.
Result<SessionInfo> connect_with_token(const AppHandle& app, std::string_view username, std::string_view token);

// Forgets the account: its credential, the settings' account, the drive client, the state
// database's rows, the status and the watcher.
Result<SessionInfo> disconnect(const AppHandle& app);

// At start-up, before the state is shared: the drive client from the stored token, without
// asking the server. Never fails; its outcome is one log record at most.
void restore_client(AppState& state, CredentialStore& credentials);

// Where the long wait for the browser runs, so that it never holds a worker of the commands.
class BlockingExecutor {
 public:
  virtual ~BlockingExecutor() = default;
  // Runs the job on another thread; false when it could not be started.
  virtual bool spawn(std::function<void()> job) = 0;
};

// A thread of its own for every job.
class ThreadPerJob final : public BlockingExecutor {
 public:
  bool spawn(std::function<void()> job) override;
};

using SessionReply = std::function<void(Result<SessionInfo>)>;

// The browser sign-in: opens the loopback listener and the browser on the calling thread, then
// waits for the callback and completes the sign-in on `blocking`. `reply` is called exactly once,
// from whichever thread ends the pairing.
void connect_with_browser(const AppHandle& app, BlockingExecutor& blocking, SessionReply reply);

}  // namespace tolvrane
