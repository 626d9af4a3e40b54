// The credential store on a real Secret Service.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>
#include <string>

#include "auth/credentials.h"
#include "keyring_environment.h"
#include "platform/secret_store.h"

namespace tolvrane {
namespace {

using platform::SecretServiceStore;

// What the Secret Service holds for a target, read with libsecret directly.
struct Item {
  // Every attribute of the item, including the schema name recorded as xdg:schema.
  std::map<std::string, std::string> attributes;
  std::string secret;
  std::string content_type;
  std::string label;
};

// Searches by the target attribute alone: SECRET_SCHEMA_DONT_MATCH_NAME keeps the schema name out
// of the query. SECRET_SEARCH_ALL returns every match rather than the first, and LOAD_SECRETS
// loads the secrets with the items.
std::vector<Item> items_with_target(const std::string& target) {
  static const SecretSchema schema = {"com.tolvrane.drive",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  GList* found = secret_password_search_sync(
      &schema, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error, "target", target.c_str(), nullptr);
  // A search error fails the calling test here.
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  std::vector<Item> items;
  for (GList* l = found; l != nullptr; l = l->next) {
    auto* retrievable = SECRET_RETRIEVABLE(l->data);
    Item item;
    GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      item.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    // The attribute table and the label are new references, released once they are copied.
    g_hash_table_unref(attributes);
    gchar* label = secret_retrievable_get_label(retrievable);
    item.label = label ? label : "";
    g_free(label);
    // Null when the secret cannot be read. The item is still returned, with an empty secret and
    // content type.
    SecretValue* secret = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, nullptr);
    if (secret != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      item.secret.assign(bytes, length);
      item.content_type = secret_value_get_content_type(secret);
      secret_value_unref(secret);
    }
    items.push_back(std::move(item));
  }
  // Frees the list and drops each item's reference.
  g_list_free_full(found, g_object_unref);
  return items;
}

TEST(SecretService, StoresOneItemPerAccountWithTheTokenInUtf16) {
  if (test::is_child_run()) GTEST_SKIP();
  SecretServiceStore store;
  const std::string email = "marie.secret@example.org";
  ASSERT_TRUE(store_token(store, email, "premier").ok());
  // The second store replaces the first, so only one item exists for the target afterwards.
  ASSERT_TRUE(store_token(store, email, "jeton-\xC3\xA9").ok());  // replaces, never adds

  // The target is the e-mail with the service name appended.
  auto items = items_with_target(email + ".com.tolvrane.drive");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes["service"], "com.tolvrane.drive");
  EXPECT_EQ(items[0].attributes["target"], email + ".com.tolvrane.drive");
  EXPECT_EQ(items[0].attributes["username"], email);
  EXPECT_EQ(items[0].attributes["xdg:schema"], "com.tolvrane.drive");
  // The secret is held as UTF-16 little-endian. The seven characters of "jeton-é" give 14 bytes,
  // and é, two UTF-8 bytes C3 A9, becomes the single unit E9 00.
  EXPECT_EQ(items[0].secret, std::string("j\0e\0t\0o\0n\0-\0\xE9\0", 14));

  auto read = read_token(store, email);
  ASSERT_TRUE(read.ok()) << read.error().message();
  // Reading converts the secret back to the UTF-8 that was stored.
  EXPECT_EQ(read->value_or(""), "jeton-\xC3\xA9");

  ASSERT_TRUE(delete_token(store, email).ok());
  EXPECT_TRUE(items_with_target(email + ".com.tolvrane.drive").empty());
  EXPECT_FALSE(read_token(store, email)->has_value());
  // Deleting an entry that is already gone still succeeds.
  EXPECT_TRUE(delete_token(store, email).ok());  // already gone: still success
}

// Deleting one account leaves the other account's token readable.
TEST(SecretService, AccountsDoNotShareEntries) {
  if (test::is_child_run()) GTEST_SKIP();
  SecretServiceStore store;
  ASSERT_TRUE(store_token(store, "a@example.org", "ta").ok());
  ASSERT_TRUE(store_token(store, "b@example.org", "tb").ok());
  ASSERT_TRUE(delete_token(store, "a@example.org").ok());
  EXPECT_FALSE(read_token(store, "a@example.org")->has_value());
  EXPECT_EQ(read_token(store, "b@example.org")->value_or(""), "tb");
  ASSERT_TRUE(delete_token(store, "b@example.org").ok());
}

TEST(SecretService, DamagedSecretIsAKeychainError) {
  if (test::is_child_run()) GTEST_SKIP();
  SecretServiceStore store;
  auto entry = credential_entry("odd@example.org");
  // Written through the raw entry, bypassing store_token. Three bytes cannot form a whole sequence
  // of 16-bit units.
  ASSERT_TRUE(store.write(*entry, std::string("abc", 3)).ok());
  auto read = read_token(store, "odd@example.org");
  ASSERT_FALSE(read.ok());
  // The damaged secret comes back as an error with the keychain's prefix, not as a token.
  EXPECT_EQ(read.error().message(), "Trousseau système inaccessible : Data is not UTF-8 encoded");
  ASSERT_TRUE(delete_token(store, "odd@example.org").ok());
}

}  // namespace
}  // namespace tolvrane
