/*
 * Builds the credential entry of an account e-mail and converts the token between UTF-8 text and
 * its stored UTF-16LE bytes, then joins both to a CredentialStore. store_token, read_token and
 * delete_token each build and check the entry first, so a bad e-mail fails before the store is
 * called. store_token encodes before writing and read_token decodes after reading, so a stored
 * token reads back as the same text.
 */
#include "auth/credentials.h"

#include <fmt/format.h>

#include "utf8.h"

namespace tolvrane {

namespace {

// The texts of the credential layer; they become the payload of the `keychain` kind.
AppError too_long(std::string_view attribute, std::size_t limit) {
  return from_keychain_error(fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit));
}

AppError invalid(std::string_view attribute, std::string_view why) {
  return from_keychain_error(fmt::format("Attribute {} is invalid: {}", attribute, why));
}

AppError bad_encoding() { return from_keychain_error("Data is not UTF-8 encoded"); }

// Text that reaches the store as an attribute: a NUL would cut it short there (and name another
// entry), and the store speaks UTF-8 only.
std::optional<AppError> check_text(std::string_view attribute, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return invalid(attribute, "it contains a NUL character");
  if (!utf8::valid(text)) return invalid(attribute, "it is not valid UTF-8");
  return std::nullopt;
}

}  // namespace

// The e-mail is checked before it is copied; the length limits are then checked in bytes on the
// built strings.
Result<CredentialEntry> credential_entry(std::string_view email) {
  if (auto bad = check_text("username", email)) return *bad;
  CredentialEntry entry;
  entry.service = std::string(kCredentialService);
  entry.username = std::string(email);
  entry.target = fmt::format("{}.{}", email, kCredentialService);
  if (entry.username.size() > kMaxCredentialUsername) return too_long("username", kMaxCredentialUsername);
  if (entry.target.empty()) return invalid("target", "it is empty");
  if (entry.target.size() > kMaxCredentialTarget) return too_long("target", kMaxCredentialTarget);
  return entry;
}

// Each code point from utf8::next becomes one 16-bit unit, or a surrogate pair above U+FFFF,
// written low byte first. For example, é (U+00E9) gives E9 00, and U+1F600 gives D83D DE00, stored
// as 3D D8 00 DE.
Result<std::string> encode_token(std::string_view token) {
  std::string blob;
  blob.reserve(token.size() * 2);
  auto unit = [&blob](char16_t u) {
    blob.push_back(static_cast<char>(u & 0xFF));
    blob.push_back(static_cast<char>(u >> 8));
  };
  std::size_t pos = 0;
  while (pos < token.size()) {
    char32_t c = 0;
    if (!utf8::next(token, pos, c)) return bad_encoding();
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (c >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  // The limit is on the encoded bytes, so at most 1280 UTF-16 units fit.
  if (blob.size() > kMaxCredentialSecret) return too_long("secret", kMaxCredentialSecret);
  return blob;
}

Result<std::string> decode_token(std::string_view blob) {
  if (blob.size() % 2 != 0) return bad_encoding();
  std::string token;
  token.reserve(blob.size() / 2);
  auto unit_at = [&blob](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(blob[i]) |
                                 (static_cast<unsigned char>(blob[i + 1]) << 8));
  };
  for (std::size_t i = 0; i < blob.size(); i += 2) {
    char16_t u = unit_at(i);
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a unit after it; with a 2-byte blob holding only D83D, i + 2 equals
      // the size.
      if (i + 2 >= blob.size()) return bad_encoding();
      char16_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return bad_encoding();
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high one before it cannot start a character.
      return bad_encoding();
    }
    utf8::append(c, token);
  }
  return token;
}

Status store_token(CredentialStore& store, std::string_view email, std::string_view token) {
  auto entry = credential_entry(email);
  if (!entry.ok()) return entry.error();
  auto blob = encode_token(token);
  if (!blob.ok()) return blob.error();
  return store.write(*entry, *blob);
}

Result<std::optional<std::string>> read_token(CredentialStore& store, std::string_view email) {
  auto entry = credential_entry(email);
  if (!entry.ok()) return entry.error();
  auto blob = store.read(*entry);
  if (!blob.ok()) return blob.error();
  // A missing entry is an empty optional, not an error.
  if (!blob->has_value()) return std::optional<std::string>();
  auto token = decode_token(**blob);
  if (!token.ok()) return token.error();
  return std::optional<std::string>(std::move(*token));
}

Status delete_token(CredentialStore& store, std::string_view email) {
  auto entry = credential_entry(email);
  if (!entry.ok()) return entry.error();
  auto removed = store.remove(*entry);
  // Whether anything was removed is dropped, so deleting twice succeeds both times.
  if (!removed.ok()) return removed.error();
  return {};
}

}  // namespace tolvrane
