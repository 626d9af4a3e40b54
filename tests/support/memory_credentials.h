#pragma once
// The credential store of the unit tests: entries in memory, each operation able to fail once
// with a chosen error, and the stored entries open to inspection.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "session/ports.h"

namespace tolvrane::test {

class MemoryCredentialStore final : public CredentialStore {
 public:
  Status write(const CredentialEntry& entry, std::string_view secret) override;
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
  Result<bool> remove(const CredentialEntry& entry) override;

  // The stored entries by target name, with their entry and raw secret.
  struct Stored {
    CredentialEntry entry;
    std::string secret;
  };
  std::map<std::string, Stored> entries() const;
  // Puts raw secret bytes in place, as another program (or a damaged store) could have.
  void put_raw(const CredentialEntry& entry, std::string secret);
  // The next operation of that kind fails with `error` and changes nothing.
  void fail_next_write(AppError error);
  void fail_next_read(AppError error);
  void fail_next_remove(AppError error);
  int writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Stored> entries_;
  std::optional<AppError> write_failure_, read_failure_, remove_failure_;
  int writes_ = 0;
};

}  // namespace tolvrane::test
