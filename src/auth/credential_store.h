#pragma once
// The desktop's credential store as the core sees it: one secret per entry, read, written and
// removed by the entry's identity. The shell backs it with the Secret Service; unit tests use an
// in-memory one. Every failure is a `keychain` error carrying the store's own description.

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tolvrane {

// Who a secret belongs to: the service (the application identifier), the account and the
// target name that joins them ("{username}.{service}"). Built and checked by credential_entry.
struct CredentialEntry {
  std::string service;
  std::string username;
  std::string target;
  bool operator==(const CredentialEntry&) const = default;
};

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

}  // namespace tolvrane
