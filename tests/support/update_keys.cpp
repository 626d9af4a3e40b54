/*
 * Makes release keys and signature files for the updater's tests with libsodium: an Ed25519 pair
 * with a random 8-byte key id, a base64 public-key setting, and signature text. Each binary line
 * is a two-letter algorithm tag, the key id, then the key or the signature, in base64.
 * `make_test_update_key` must come first; it initialises libsodium before the random bytes are
 * drawn.
 */
#include "update_keys.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace tolvrane::test {

namespace {

std::string bytes_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

// The encoded length counts a terminating NUL, which is dropped here: 3 bytes give 5, and 4
// characters are returned.
std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TestUpdateKey make_test_update_key() {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  TestUpdateKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.id.data(), key.id.size());
  return key;
}

// Skips `line` newlines, then changes the character at `column` of that line. 'A' becomes 'B' and
// anything else becomes 'A', so the character always changes.
std::string flip_signature_digit(std::string sig, int line, std::size_t column) {
  std::size_t pos = 0;
  for (int i = 0; i < line; ++i) pos = sig.find('\n', pos) + 1;
  char& c = sig[pos + column];
  c = c == 'A' ? 'B' : 'A';
  return sig;
}

std::string TestUpdateKey::public_key_setting() const {
  std::uint64_t number = 0;
  // Reads the id as little-endian, so id bytes 01 02 … 08 print as "0807060504030201".
  for (int i = 7; i >= 0; --i) number = (number << 8) | id[static_cast<std::size_t>(i)];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(number));
  // 2 + 8 + 32 = 42 bytes, which encode to 56 base64 characters.
  std::string line = "Ed" + bytes_of(id.data(), id.size()) + bytes_of(public_key.data(), public_key.size());
  std::string file = std::string("untrusted comment: minisign public key: ") + hex + "\n" + base64_encode(line) + "\n";
  return base64_encode(file);
}

std::string TestUpdateKey::sign(std::string_view data, bool prehashed, const std::string& trusted_comment) const {
  std::string message(data);
  if (prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this is BLAKE2b-512. The signature covers the digest
    // instead of the data.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message = bytes_of(digest, sizeof digest);
  }
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  // The global signature covers the data signature followed by the trusted comment, so altering
  // either one breaks it.
  std::string global_message = bytes_of(signature, sizeof signature) + trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key.data());
  std::string line = std::string(prehashed ? "ED" : "Ed") + bytes_of(id.data(), id.size()) +
                     bytes_of(signature, sizeof signature);
  return "untrusted comment: signature from test key\n" + base64_encode(line) + "\ntrusted comment: " +
         trusted_comment + "\n" + base64_encode(bytes_of(global, sizeof global)) + "\n";
}

}  // namespace tolvrane::test
