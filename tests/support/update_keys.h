#pragma once
// Release keys made at test time with libsodium, and signatures in the format the updater reads
// (see src/platform/update_signature.h), so that no test depends on a key or a tool from outside.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvrane::test {

struct TestUpdateKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  // The build setting's form: the whole public-key file in base64 (152 characters).
  std::string public_key_setting() const;
  // A signature file's text. `prehashed`: the "ED" form over BLAKE2b-512 of the data.
  std::string sign(std::string_view data, bool prehashed, const std::string& trusted_comment) const;
};

TestUpdateKey make_test_update_key();
// A signature file's text with one base64 digit of its line `line` (0-based) changed.
std::string flip_signature_digit(std::string signature, int line, std::size_t column);
std::string base64_encode(std::string_view bytes);

}  // namespace tolvrane::test
