#pragma once
// A real Secret Service for tests: gnome-keyring (secrets component only) inside a private
// dbus-run-session, with its own temporary HOME, data and runtime folders, and its login keyring
// created and unlocked. Everything ends when the object is destroyed (or the test process dies:
// the session lives only as long as the pipe to it stays open).

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "paths.h"

namespace tolvrane::test {

class PrivateKeyring {
 public:
  // Throws std::runtime_error when the session or the keyring does not come up.
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // The private session bus (DBUS_SESSION_BUS_ADDRESS).
  const std::string& bus_address() const { return address_; }
  // The folder that holds the keyring's HOME and runtime folder.
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_{"tolvrane-keyring"};
  pid_t pid_ = -1;
  int keep_alive_fd_ = -1;
  std::string address_;
};

// A bus address where nothing listens: a process given it has no Secret Service at all.
std::string absent_bus_address();

}  // namespace tolvrane::test
