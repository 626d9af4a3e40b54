/*
 * Keeps secrets in a map keyed by the entry's target, all under one mutex. An error armed with a
 * fail_next_ call is used up by the next call of that kind, which returns it before touching the
 * map, so one call fails and the calls after it work again.
 */
#include "memory_credentials.h"

namespace tolvrane::test {

namespace {

// Moving from an optional leaves it engaged, so the reset is what disarms the slot for the next
// call.
std::optional<AppError> take(std::optional<AppError>& slot) {
  std::optional<AppError> out = std::move(slot);
  slot.reset();
  return out;
}

}  // namespace

Status MemoryCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto failure = take(write_failure_)) return *failure;
  // Counted only after the armed-failure check, so a failed write leaves writes() unchanged.
  ++writes_;
  entries_[entry.target] = Stored{entry, std::string(secret)};
  return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  if (auto failure = take(read_failure_)) return *failure;
  auto it = entries_.find(entry.target);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.secret);
}

Result<bool> MemoryCredentialStore::remove(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  if (auto failure = take(remove_failure_)) return *failure;
  // True only when an entry with that target existed; removing an absent one succeeds with false.
  return entries_.erase(entry.target) > 0;
}

std::map<std::string, MemoryCredentialStore::Stored> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Unlike write, this counts nothing and ignores an armed write failure.
void MemoryCredentialStore::put_raw(const CredentialEntry& entry, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[entry.target] = Stored{entry, std::move(secret)};
}

void MemoryCredentialStore::fail_next_write(AppError error) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(error);
}

void MemoryCredentialStore::fail_next_read(AppError error) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(error);
}

void MemoryCredentialStore::fail_next_remove(AppError error) {
  std::lock_guard lock(mutex_);
  remove_failure_ = std::move(error);
}

int MemoryCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace tolvrane::test
