// A locked keyring: the store answers with a `keychain` error within its bound instead of
// waiting for someone to type a password.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>

#include "auth/credentials.h"
#include "keyring_environment.h"
#include "platform/secret_store.h"
#include "private_keyring.h"

namespace tolvrane {
namespace {

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(service);
  return locked;
}

// In a process of its own, with a keyring of its own: the lock would stay for the other tests.
TEST(LockedKeyringChild, AnswersWithinTheBound) {
  if (!test::is_child_run() || std::getenv("TOLVRANE_AUTH_LOCKED") == nullptr) GTEST_SKIP();
  test::PrivateKeyring keyring;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str(), 1);
  platform::SecretServiceStore store(std::chrono::seconds(3));
  ASSERT_TRUE(store_token(store, "verrou@example.org", "t").ok());
  ASSERT_TRUE(lock_default_collection());

  auto started = std::chrono::steady_clock::now();
  auto read = read_token(store, "verrou@example.org");
  ASSERT_FALSE(read.ok()) << "read from a locked keyring: " << read->value_or("(none)");
  EXPECT_EQ(read.error().text(), "Couldn't access platform secure storage: le trousseau est verrouillé");
  // A sign-out must not count a locked entry as already gone.
  auto removed = delete_token(store, "verrou@example.org");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind(), ErrorKind::Keychain);
  auto stored = store_token(store, "verrou@example.org", "u");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind(), ErrorKind::Keychain);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(LockedKeyring, AnswersWithinTheBound) {
  if (test::is_child_run()) GTEST_SKIP();
  EXPECT_EQ(test::run_child("LockedKeyringChild.AnswersWithinTheBound", {{"TOLVRANE_AUTH_LOCKED", "1"}}), 0);
}

}  // namespace
}  // namespace tolvrane
