// Every test of this folder runs against a real Secret Service: gnome-keyring in a private
// session bus started here, once for the process. A child process that the tests start again
// (to play a restart, or a desktop without any Secret Service) says so through its environment
// and keeps the bus it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "keyring_environment.h"
#include "private_keyring.h"

namespace tolvrane::test {

namespace {

std::unique_ptr<PrivateKeyring>& keyring_slot() {
  static std::unique_ptr<PrivateKeyring> slot;
  return slot;
}

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (is_child_run()) return;
    keyring_slot() = std::make_unique<PrivateKeyring>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_slot()->bus_address().c_str(), 1);
  }
  void TearDown() override { keyring_slot().reset(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

}  // namespace

bool is_child_run() { return std::getenv(kChildRunVariable) != nullptr; }

const std::string& keyring_bus() { return keyring_slot()->bus_address(); }

}  // namespace tolvrane::test
