#pragma once
// The credential store on the Secret Service (libsecret): schema "com.tolvrane.drive", items with
// the attributes service, target and username, the secret kept as the raw bytes it is given.
// Every libsecret call runs on a thread of its own and is waited for at most a bounded time, so
// a locked, absent or hung service gives a `keychain` error instead of blocking the caller (the
// GTK main thread among them).

#include <chrono>

#include "session/ports.h"

namespace tolvrane::platform {

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds call_limit = std::chrono::seconds(20))
      : call_limit_(call_limit) {}
  Status write(const CredentialEntry& entry, std::string_view secret) override;
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
  Result<bool> remove(const CredentialEntry& entry) override;

 private:
  std::chrono::milliseconds call_limit_;
};

}  // namespace tolvrane::platform
