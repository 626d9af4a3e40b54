#pragma once
// Checking an update package against the release key: the minisign public-key and signature
// formats, verified with libsodium (Ed25519, BLAKE2b-512 for the pre-hashed form).
//
// Public key: the base64 text of a whole public-key file, that is of
//   "untrusted comment: <text>\n" + base64("Ed" | key id (8 bytes) | Ed25519 key (32 bytes)) + "\n"
// (152 characters for the usual comment). The bare second line alone is accepted too.
// Signature: the text of a signature file, or that text in base64 (as an update manifest holds it):
//   "untrusted comment: <text>"
//   base64("Ed" or "ED" | key id (8) | signature (64))      "ED": the signature covers BLAKE2b-512 of the data
//   "trusted comment: <text>"
//   base64(global signature (64))                            covers the signature and the trusted comment

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace tolvrane::platform {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Result<UpdatePublicKey> parse_update_public_key(std::string_view text);
Result<UpdateSignature> parse_update_signature(std::string_view text);

// Both signatures must verify with `key`, whose id must be the signature's. On success the
// trusted comment can be believed.
Status verify_update(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view data);
// The same for the first `size` bytes of an open file, read in pieces (the pre-hashed form) or
// through a mapping of the file (the legacy form signs the whole content at once), never copied
// whole into memory.
Status verify_update_file(const UpdatePublicKey& key, const UpdateSignature& signature, int fd, std::uint64_t size);

// The value of the field "<name>:<value>" in a trusted comment whose fields are separated by
// tabs or blanks; empty when it is not there.
std::string trusted_field(std::string_view trusted_comment, std::string_view name);

// Standard base64 with padding; none when the text is not exactly that.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace tolvrane::platform
