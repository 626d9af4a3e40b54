/*
 * Stores, reads and removes credentials in the Secret Service through libsecret, keyed by service,
 * target and username attributes of one schema. Each public call runs its blocking libsecret work
 * through off_thread, which bounds the wait by call_limit_ and cancels past it. read and remove
 * first go through find_items, which searches, unlocks and refuses any item still locked.
 * from_gerror sorts GLib errors into an unreachable service or a failed operation.
 */
#include "platform/secret_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "files.h"

namespace tolvrane::platform {

namespace {

// Static so the schema outlives every call that passes its address; the attribute list ends with a
// null-named entry.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      kAppIdentifier.data(),  // a literal: NUL-terminated
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

std::string unreachable(std::string_view why) {
  return fmt::format("Couldn't access platform secure storage: {}", why);
}

// A service that cannot be reached (no session bus, no Secret Service on it, locked, no answer)
// differs from one that answered with a failure.
AppError from_gerror(const GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "erreur inconnue";
  // A missing error, any GIO error, a locked collection or a bus that cannot deliver the call all
  // count as unreachable; any other error is a failure of the service itself.
  bool cannot_reach = error == nullptr || error->domain == G_IO_ERROR ||
                      (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                      (error->domain == G_DBUS_ERROR &&
                       (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                        error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_NO_REPLY ||
                        error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_TIMED_OUT ||
                        error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
                        error->code == G_DBUS_ERROR_SPAWN_FAILED || error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED));
  if (cannot_reach) return from_keychain_error(unreachable(text));
  return from_keychain_error(fmt::format("Platform secure storage failure: {}", text));
}

// Runs `call` on a thread of its own and waits at most `limit`; past it the call is cancelled
// and left to end on its own.
template <class T>
Result<T> off_thread(std::chrono::milliseconds limit, std::function<Result<T>(GCancellable*)> call) {
  // Shared with the worker through a shared_ptr so that, after a timeout, the worker still writes
  // into live memory; the cancellable is released with the last owner.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<Result<T>> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, call = std::move(call)] {
      Result<T> result = call(shared->cancellable);
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(result));
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    // A failure to create the thread reports the service as unreachable instead of throwing.
    return from_keychain_error(unreachable(e.what()));
  }
  std::unique_lock lock(shared->mutex);
  // The predicate guards against spurious wake-ups. On timeout the call is cancelled, but the
  // detached thread keeps running, and its later result is dropped with the shared state.
  if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return from_keychain_error(unreachable("le service de secrets ne répond pas"));
  }
  return std::move(*shared->result);
}

}  // namespace

Status SecretServiceStore::write(const CredentialEntry& entry, std::string_view secret) {
  // The entry and a copy of the secret are captured by value because the lambda may outlive this
  // call when it times out.
  auto done = off_thread<bool>(call_limit_, [entry, bytes = std::string(secret)](GCancellable* cancel) -> Result<bool> {
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    std::string label = fmt::format("Tolvrane Drive : {}", entry.username);
    GError* error = nullptr;
    // The secret is stored as binary in the default collection. The label shows the username, and
    // all three attributes identify the item.
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancel,
                                                    &error, "service", entry.service.c_str(), "target",
                                                    entry.target.c_str(), "username", entry.username.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) {
      AppError failure = from_gerror(error);
      if (error != nullptr) g_error_free(error);
      return failure;
    }
    return true;
  });
  if (!done.ok()) return done.error();
  return {};
}

namespace {

constexpr const char* kLockedText = "le trousseau est verrouillé";

// The items of the entry, unlocked when the service can (it may ask the user). A locked keyring
// hides its items from plain lookups: here it is an error, never "no entry", so that a sign-out
// cannot leave the token behind and a start-up does not report a missing token.
struct Found {
  GList* items = nullptr;
  ~Found() { g_list_free_full(items, g_object_unref); }
};

Status find_items(const CredentialEntry& entry, GCancellable* cancel, Found& found) {
  GError* error = nullptr;
  // The search matches on service and target only, so items of any username are found.
  // SECRET_SEARCH_UNLOCK lets the service unlock them, possibly by asking the user.
  found.items = secret_password_search_sync(
      schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      cancel, &error, "service", entry.service.c_str(), "target", entry.target.c_str(), nullptr);
  if (error != nullptr) {
    AppError failure = from_gerror(error);
    g_error_free(error);
    return failure;
  }
  for (GList* l = found.items; l != nullptr; l = l->next) {
    // A single item still locked makes the whole search an error.
    if (SECRET_IS_ITEM(l->data) && secret_item_get_locked(SECRET_ITEM(l->data))) {
      return from_keychain_error(unreachable(kLockedText));
    }
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::read(const CredentialEntry& entry) {
  using Secret = std::optional<std::string>;
  return off_thread<Secret>(call_limit_, [entry](GCancellable* cancel) -> Result<Secret> {
    Found found;
    Status searched = find_items(entry, cancel, found);
    if (!searched.ok()) return searched.error();
    // No matching item means no stored secret, not an error.
    if (found.items == nullptr) return Secret();
    GError* error = nullptr;
    // Only the first matching item is read when several match.
    SecretValue* value =
        secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(found.items->data), cancel, &error);
    if (error != nullptr) {
      AppError failure = from_gerror(error);
      g_error_free(error);
      if (value != nullptr) secret_value_unref(value);
      return failure;
    }
    // A null value without an error is treated as a locked item.
    if (value == nullptr) return from_keychain_error(unreachable(kLockedText));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Secret secret(std::string(bytes, length));
    secret_value_unref(value);
    return secret;
  });
}

Result<bool> SecretServiceStore::remove(const CredentialEntry& entry) {
  return off_thread<bool>(call_limit_, [entry](GCancellable* cancel) -> Result<bool> {
    Found found;
    Status searched = find_items(entry, cancel, found);
    if (!searched.ok()) return searched.error();
    // Nothing found returns false without calling clear. Otherwise the result says whether clear
    // removed something, using the same service-and-target match as the search.
    if (found.items == nullptr) return false;
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), cancel, &error, "service", entry.service.c_str(), "target",
                                                  entry.target.c_str(), nullptr);
    if (error != nullptr) {
      AppError failure = from_gerror(error);
      g_error_free(error);
      return failure;
    }
    return removed != FALSE;
  });
}

}  // namespace tolvrane::platform
