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
    return from_keychain_error(unreachable(e.what()));
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return from_keychain_error(unreachable("le service de secrets ne répond pas"));
  }
  return std::move(*shared->result);
}

}  // namespace

Status SecretServiceStore::write(const CredentialEntry& entry, std::string_view secret) {
  auto done = off_thread<bool>(call_limit_, [entry, bytes = std::string(secret)](GCancellable* cancel) -> Result<bool> {
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    std::string label = fmt::format("Tolvrane Drive : {}", entry.username);
    GError* error = nullptr;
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

Result<std::optional<std::string>> SecretServiceStore::read(const CredentialEntry& entry) {
  using Found = std::optional<std::string>;
  return off_thread<Found>(call_limit_, [entry](GCancellable* cancel) -> Result<Found> {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), cancel, &error, "service", entry.service.c_str(),
                                                            "target", entry.target.c_str(), nullptr);
    if (error != nullptr) {
      AppError failure = from_gerror(error);
      g_error_free(error);
      if (value != nullptr) secret_value_unref(value);
      return failure;
    }
    if (value == nullptr) return Found();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Found secret(std::string(bytes, length));
    secret_value_unref(value);
    return secret;
  });
}

Result<bool> SecretServiceStore::remove(const CredentialEntry& entry) {
  return off_thread<bool>(call_limit_, [entry](GCancellable* cancel) -> Result<bool> {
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
