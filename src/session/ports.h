#pragma once
// The desktop services the core talks through. The shell gives the platform's implementations
// (src/platform); tests give the recording doubles of tests/support.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tolvrane {

// The desktop notification service. Shows one notification with a title and a body, nothing
// else. An error carries the service's own description of the refusal.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status show(const std::string& title, const std::string& body) = 0;
};

// Opening addresses, files and folders with the desktop's default handlers.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address (https://..., mailto:...) with its default handler. A failure is an
  // `other` error carrying the launcher's own reason.
  virtual Status open_url(const std::string& url) = 0;
  // Opens a local file or folder with its default handler (a folder shows in the file manager).
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

// Broadcast of an event ("sync:status", ...) to every window. Never fails; undeliverable
// events are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Who a stored credential belongs to: the service (the application identifier), the account and
// the target name that joins them ("{username}.{service}"). Built and checked by the sign-in.
struct CredentialEntry {
  std::string service;
  std::string username;
  std::string target;
  bool operator==(const CredentialEntry&) const = default;
};

// The desktop's credential store: one secret per entry, read, written and removed by the entry's
// identity. Every failure is a `keychain` error carrying the store's own description.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates the entry or replaces its secret.
  virtual Status write(const CredentialEntry& entry, std::string_view secret) = 0;
  // The stored secret bytes, or none when the entry does not exist.
  virtual Result<std::optional<std::string>> read(const CredentialEntry& entry) = 0;
  // true when an entry was removed, false when there was none.
  virtual Result<bool> remove(const CredentialEntry& entry) = 0;
};

// The user's folders the drive browser writes into. Neither folder need exist yet; a failure
// carries the platform's own reason.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The application's cache folder (the preview copies go into its "apercu").
  virtual Result<std::filesystem::path> cache_dir() = 0;
  // The user's Downloads folder.
  virtual Result<std::filesystem::path> downloads_dir() = 0;
};

// The wall clock of the pass bookkeeping: Unix seconds.
using Clock = std::function<std::int64_t()>;

}  // namespace tolvrane
