/*
 * Checks how credential entries are named and bounded, how a token is turned into the stored
 * secret and back, and how read, store and delete behave against an in-memory credential store.
 * Entry names and the token codec are pure functions whose limits and error texts are pinned
 * exactly. The store operations combine both, so a refused entry or an over-long token must fail
 * before anything reaches the store. Failures injected into the memory store show that each
 * operation passes the store's own error up unchanged.
 */
#include "auth/credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_credentials.h"

namespace tolvrane {
namespace {

using test::MemoryCredentialStore;

// Soft check: a wrong kind is reported but the text is still returned, so the caller's own
// comparison also runs and shows what came back.
std::string keychain_text(const AppError& e) {
  EXPECT_EQ(e.kind(), ErrorKind::Keychain);
  return e.text();
}

TEST(CredentialEntry, TargetIsTheEmailAFullStopAndTheService) {
  auto entry = credential_entry("marie@example.org");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->service, "com.tolvrane.drive");
  EXPECT_EQ(entry->username, "marie@example.org");
  // The target joins the username, a full stop and the service, so the test address followed by
  // "." and the service name gives the string below.
  EXPECT_EQ(entry->target, "marie@example.org.com.tolvrane.drive");
}

// The username limit counts UTF-8 bytes, not characters: 513 bytes pass and 514 fail, whichever
// letters make them up, and an empty address is accepted.
TEST(CredentialEntry, Limits) {
  struct Case {
    std::string email;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(513, 'a'), ""},
      {std::string(514, 'a'), "Attribute 'username' is longer than platform limit of 513 chars"},
      // 171 three-byte letters: 513 bytes although only 171 characters.
      {[] { std::string s; for (int i = 0; i < 171; ++i) s += "\xE2\x82\xAC"; return s; }(), ""},
      {[] { std::string s = "a"; for (int i = 0; i < 171; ++i) s += "\xE2\x82\xAC"; return s; }(),
       "Attribute 'username' is longer than platform limit of 513 chars"},
      {std::string("ma\0rie@example.org", 18), "Attribute username is invalid: it contains a NUL character"},
      {"marie\xFF@example.org", "Attribute username is invalid: it is not valid UTF-8"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto entry = credential_entry(c.email);
    if (c.error.empty()) {
      // Streaming the size identifies the failing case, since several emails are long runs or hold
      // unprintable bytes.
      EXPECT_TRUE(entry.ok()) << c.email.size();
    } else {
      ASSERT_FALSE(entry.ok()) << c.email.size();
      EXPECT_EQ(keychain_text(entry.error()), c.error);
      // message() is text() behind the keychain kind's fixed French prefix, so both are checked
      // from one expected text.
      EXPECT_EQ(entry.error().message(), "Trousseau système inaccessible : " + c.error);
    }
  }
}

// Every case must also round-trip: decoding the blob gives back the original UTF-8 token byte for
// byte.
TEST(TokenCodec, EncodesUtf16LittleEndianWithoutTerminator) {
  struct Case {
    std::string token;
    std::string blob;
  };
  const Case cases[] = {
      {"", ""},
      {"ab", std::string("a\0b\0", 4)},
      {"\xC3\xA9", std::string("\xE9\0", 2)},                       // é: one unit
      {"\xE2\x82\xAC", std::string("\xAC\x20", 2)},                 // €: one unit above 0xFF
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},     // 😀: a surrogate pair
  };
  for (const auto& c : cases) {
    auto blob = encode_token(c.token);
    ASSERT_TRUE(blob.ok()) << c.token;
    EXPECT_EQ(*blob, c.blob) << c.token;
    auto back = decode_token(*blob);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.token);
  }
}

// The secret limit is 1280 UTF-16 units, reported as 2560 because that is the blob's size in
// bytes: 1280 single-unit letters fit and 1281 do not.
TEST(TokenCodec, SecretLimitCountsUtf16Units) {
  EXPECT_TRUE(encode_token(std::string(1280, 'x')).ok());
  auto over = encode_token(std::string(1281, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(keychain_text(over.error()), "Attribute 'secret' is longer than platform limit of 2560 chars");
  // 640 emoji are 1280 units (2560 bytes): the limit exactly; one more is over.
  std::string emoji;
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(encode_token(emoji).ok());
  EXPECT_FALSE(encode_token(emoji + "x").ok());
}

// Every malformed blob, whether of odd length or holding an unpaired surrogate, gives the same
// keychain text.
TEST(TokenCodec, RefusesBlobsThatAreNotUtf16) {
  const std::string bad[] = {
      std::string("a", 1),                    // odd length
      std::string("a\0b", 3),                 // odd length
      std::string("\x3D\xD8", 2),             // lone high surrogate at the end
      std::string("\x3D\xD8" "a\0", 4),       // high surrogate followed by a letter
      std::string("\x00\xDE", 2),             // lone low surrogate
  };
  for (const auto& blob : bad) {
    auto token = decode_token(blob);
    ASSERT_FALSE(token.ok()) << blob.size();
    EXPECT_EQ(keychain_text(token.error()), "Data is not UTF-8 encoded");
  }
}

// Reading an account with no entry is a success carrying an empty optional, not an error. A second
// store under the same address replaces the first rather than adding an entry.
TEST(TokenOperations, StoreReadReplaceDelete) {
  MemoryCredentialStore store;
  auto none = read_token(store, "marie@example.org");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store_token(store, "marie@example.org", "jeton-1").ok());
  ASSERT_TRUE(store_token(store, "marie@example.org", "jeton-2").ok());
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);  // one credential per e-mail
  const auto& stored = entries.begin()->second;
  EXPECT_EQ(stored.entry.target, "marie@example.org.com.tolvrane.drive");
  // Seven letters become 14 bytes, each followed by a zero high byte, so the stored secret is the
  // encoded token, not the UTF-8 text.
  EXPECT_EQ(stored.secret, std::string("j\0e\0t\0o\0n\0-\0" "2\0", 14));

  auto read = read_token(store, "marie@example.org");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value_or(""), "jeton-2");
  // Another address has its own target, so it finds nothing even while one entry is stored.
  EXPECT_FALSE(read_token(store, "paul@example.org")->has_value());

  ASSERT_TRUE(delete_token(store, "marie@example.org").ok());
  EXPECT_TRUE(store.entries().empty());
  // Deleting what is not there is not an error.
  EXPECT_TRUE(delete_token(store, "marie@example.org").ok());
}

TEST(TokenOperations, DamagedSecretReadsAsKeychainError) {
  MemoryCredentialStore store;
  // put_raw stores bytes without encoding them; three bytes cannot be whole UTF-16 units, so the
  // read must fail at decoding.
  store.put_raw(*credential_entry("marie@example.org"), std::string("abc", 3));
  auto read = read_token(store, "marie@example.org");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "Trousseau système inaccessible : Data is not UTF-8 encoded");
}

// The injected write failure's text comes back as it was given. The over-long username and the
// over-long token are refused before any write, so the store stays empty after all three calls.
TEST(TokenOperations, StoreFailuresAndRefusedEntriesWriteNothing) {
  MemoryCredentialStore store;
  store.fail_next_write(from_keychain_error("Platform secure storage failure: boom"));
  auto failed = store_token(store, "marie@example.org", "t");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Platform secure storage failure: boom");
  EXPECT_FALSE(store_token(store, std::string(514, 'a'), "t").ok());
  EXPECT_FALSE(store_token(store, "marie@example.org", std::string(1281, 't')).ok());
  EXPECT_TRUE(store.entries().empty());

  // Each injected failure is used up by the one call that follows it, and read and delete report
  // it rather than treating it as no entry.
  store.fail_next_read(from_keychain_error("Couldn't access platform secure storage: x"));
  EXPECT_FALSE(read_token(store, "marie@example.org").ok());
  store.fail_next_remove(from_keychain_error("Couldn't access platform secure storage: x"));
  EXPECT_FALSE(delete_token(store, "marie@example.org").ok());
}

}  // namespace
}  // namespace tolvrane
