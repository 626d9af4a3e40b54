/*
 * Signs the agent in and out. A pasted token and a browser pairing both fill a SignIn and end in
 * complete_sign_in, which works in a fixed order: it proves the token against the drive, stores
 * it, saves the account in the settings, then installs the client, starts the watcher and a pass.
 * The browser route checks the address, opens the listener and the browser on the calling thread,
 * then hands the wait to a BlockingExecutor. disconnect undoes the account step by step, and
 * restore_client rebuilds the client at start-up, only logging its failures.
 */
#include "auth/signin.h"

#include <exception>
#include <memory>
#include <thread>

#include "auth/credentials.h"
#include "auth/pairing.h"
#include "session/ports.h"
#include "config/settings.h"
#include "log.h"
#include "agent/scheduler.h"
#include "agent/start_watcher.h"
#include "utf8.h"
#include "webdav/client.h"

namespace tolvrane {

namespace {

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::commands"); }

constexpr const char* kEmptyFieldsText = "Renseignez votre e-mail et votre jeton.";

// The handle's credential store; a handle built without one behaves as a store that cannot be
// reached.
Result<CredentialStore*> credentials_of(const AppHandle& app) {
  // A handle without a store gets the same keychain error an unreachable store would give, so
  // callers meet one kind of failure.
  if (!app.credentials) return from_keychain_error("Couldn't access platform secure storage: aucun trousseau");
  return app.credentials.get();
}

}  // namespace

Result<SessionInfo> complete_sign_in(const AppHandle& app, const SignIn& sign_in) {
  AppState& state = *app.state;
  // The drive is asked before anything is written: a token it refuses is never stored and the
  // settings stay as they were.
  auto client = WebDavClient::open_session(sign_in.webdav_url, sign_in.email, sign_in.token);
  if (!client.ok()) return client.error();
  // No lock is held while the drive is asked or while the credential is written.
  Status proven = client->check_connection();
  if (!proven.ok()) return proven.error();
  auto credentials = credentials_of(app);
  if (!credentials.ok()) return credentials.error();
  // The token is stored before the settings are touched; if a later step fails, it stays stored
  // while the account is left unchanged.
  Status stored = store_token(**credentials, sign_in.email, sign_in.token);
  if (!stored.ok()) return stored.error();

  {
    // The settings stay locked through the clear and the save; the block ends before session_info,
    // which reads the settings again.
    auto settings = state.settings.lock();
    // Rows of the state database describe the previous account's drive: met with another
    // account's drive, every file it lacks would read as deleted there and be deleted here.
    bool other_account = !settings->username.has_value() || *settings->username != sign_in.email;
    // Same e-mail but another organisation still counts as another account, e.g. stored org "A"
    // and callback org "B". When either side names no organisation, only the e-mail decides.
    if (sign_in.from_pairing && settings->org && sign_in.org && *settings->org != *sign_in.org) other_account = true;
    if (other_account) {
      // If clearing fails, nothing is saved and no client is installed.
      Status cleared = state.store.clear_store();
      if (!cleared.ok()) return cleared.error();
    }
    settings->username = sign_in.email;
    // A token sign-in leaves org alone here (connect_with_token resets it first); a pairing writes
    // it, even when empty.
    if (sign_in.from_pairing) settings->org = sign_in.org;
    Status saved = save_settings(*settings);
    if (!saved.ok()) return saved.error();
  }
  // The client is installed only once the settings are saved, and the info is read before the
  // watcher and the pass start.
  state.client.set(std::move(*client));
  SessionInfo info = session_info(state);
  start_watcher(state);
  trigger_sync(app);
  return info;
}

Result<SessionInfo> connect_with_token(const AppHandle& app, std::string_view username, std::string_view token) {
  std::string_view email = utf8::trim_white_space(username);
  std::string_view secret = utf8::trim_white_space(token);
  if (email.empty() || secret.empty()) return AppError::other(kEmptyFieldsText);
  AppState& state = *app.state;
  // The reset is only written when complete_sign_in saves the settings; the copy taken next
  // already lacks the organisation.
  state.settings.lock()->org.reset();
  Settings copy = settings(state);
  SignIn sign_in;
  sign_in.webdav_url = copy.webdav_url;
  sign_in.email = std::string(email);
  sign_in.token = std::string(secret);
  return complete_sign_in(app, sign_in);
}

Result<SessionInfo> disconnect(const AppHandle& app) {
  AppState& state = *app.state;
  Settings copy = settings(state);
  // With no stored account there is no credential to delete. If deleting fails, the sign-out stops
  // with every other part untouched.
  if (copy.username) {
    auto credentials = credentials_of(app);
    if (!credentials.ok()) return credentials.error();
    Status removed = delete_token(**credentials, *copy.username);
    if (!removed.ok()) return removed.error();
  }
  {
    auto settings = state.settings.lock();
    settings->username.reset();
    settings->org.reset();
    Status saved = save_settings(*settings);
    if (!saved.ok()) return saved.error();
  }
  // The client is dropped before the store is cleared, so no new pass can start with the old
  // account's client.
  state.client.lock()->reset();
  // Clearing advances the store's generation: a pass still running for the old account has its
  // later writes refused, so none of its rows outlives the sign-out.
  Status cleared = state.store.clear_store();
  if (!cleared.ok()) return cleared.error();
  state.status.set(SyncStatus{});
  {
    auto watcher = state.watcher.lock();
    watcher->reset();
  }
  return session_info(state);
}

// Each failure below leaves the client empty, and the agent starts signed out.
void restore_client(AppState& state, CredentialStore& credentials) {
  Settings copy = settings(state);
  if (!copy.username) return;
  auto token = read_token(credentials, *copy.username);
  if (!token.ok()) {
    log().error("trousseau inaccessible : {}", token.error().message());
    return;
  }
  if (!token->has_value()) {
    log().info("aucun jeton dans le trousseau pour {}", *copy.username);
    return;
  }
  auto client = WebDavClient::open_session(copy.webdav_url, *copy.username, **token);
  if (!client.ok()) {
    log().error("client WebDAV non initialisable : {}", client.error().message());
    return;
  }
  state.client.set(std::move(*client));
}

bool ThreadPerJob::spawn(std::function<void()> job) {
  try {
    // A thread that cannot start throws std::system_error, which is turned into false. The thread
    // is detached, so the job must own everything it uses.
    std::thread(std::move(job)).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void connect_with_browser(const AppHandle& app, BlockingExecutor& blocking, SessionReply reply) {
  Settings copy = settings(*app.state);
  // Only a web address is handed to the browser: another scheme would give the state to
  // whatever application claims it.
  if (!is_web_address(copy.app_url)) {
    reply(AppError::other(kBadAppAddressText));
    return;
  }
  auto listener = LoopbackListener::open();
  if (!listener.ok()) {
    reply(AppError::other("écoute locale impossible : " + listener.error().text()));
    return;
  }
  // Without a port there is no address the browser could call back on.
  auto port = listener->port();
  if (!port) {
    reply(AppError::other("adresse d'écoute inattendue"));
    return;
  }
  auto state_value = new_pairing_state();
  if (!state_value.ok()) {
    reply(state_value.error());
    return;
  }
  std::string url = pairing_url(copy.app_url, *port, *state_value, copy.device_name);
  // A handle without an opener fails like an opener that could not open the page.
  Status opened = app.opener ? app.opener->open_url(url) : Status(AppError::other("aucun lanceur"));
  if (!opened.ok()) {
    reply(AppError::other("ouverture du navigateur : " + opened.error().text()));
    return;
  }

  // The reply is shared between the job and this thread: whichever ends the pairing calls it.
  auto once = std::make_shared<SessionReply>(std::move(reply));
  // Shared pointers keep the lambda copyable, as std::function requires of what it holds.
  auto waiter = std::make_shared<CallbackWaiter>(CallbackWaiter{std::move(*state_value), std::move(*listener)});
  // The handle is captured by value, so its shared state outlives the caller for the whole wait.
  bool started = blocking.spawn([app, once, waiter, webdav_url = copy.webdav_url] {
    // Every path below replaces this outcome; it is the answer only if none does.
    Result<SessionInfo> outcome = AppError::other("appairage interrompu");
    try {
      // Uses the steady clock and kPairingWait, so the wait ends after 300 seconds at most.
      auto callback = wait_for_callback(std::move(*waiter));
      if (!callback.ok()) {
        outcome = std::move(callback).error();
      } else {
        SignIn sign_in;
        sign_in.webdav_url = webdav_url;
        sign_in.email = std::move(callback->username);
        sign_in.token = std::move(callback->token);
        sign_in.from_pairing = true;
        sign_in.org = std::move(callback->org);
        outcome = complete_sign_in(app, sign_in);
      }
    } catch (const std::exception& e) {
      outcome = AppError::other(std::string("appairage interrompu : ") + e.what());
    } catch (...) {
      outcome = AppError::other("appairage interrompu : erreur inconnue");
    }
    (*once)(std::move(outcome));
  });
  // When spawn fails the job never runs, so the reply is called here instead; either way it is
  // called exactly once.
  if (!started) (*once)(AppError::other("appairage interrompu : la tâche d'attente n'a pas pu démarrer"));
}

}  // namespace tolvrane
