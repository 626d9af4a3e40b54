#pragma once
// The account's credential entry: its identity and the system's limits, the token's stored form
// (UTF-16 little-endian, no terminating zero) and the three operations on it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "session/ports.h"
#include "error.h"
#include "files.h"

namespace tolvrane {

inline constexpr std::string_view kCredentialService = kAppIdentifier;

// The limits of a stored credential, in bytes.
inline constexpr std::size_t kMaxCredentialUsername = 513;
inline constexpr std::size_t kMaxCredentialTarget = 32767;
inline constexpr std::size_t kMaxCredentialSecret = 2560;

// The entry of an account e-mail: target "{email}.com.tolvrane.drive", checked against the limits.
Result<CredentialEntry> credential_entry(std::string_view email);

// The token as stored: UTF-16LE code units, twice as many bytes as units, no zero at the end.
Result<std::string> encode_token(std::string_view token);
// The token back from its stored form: an odd length or invalid UTF-16 is a `keychain` error.
Result<std::string> decode_token(std::string_view blob);

// Writes the token of the e-mail, replacing an earlier one.
Status store_token(CredentialStore& store, std::string_view email, std::string_view token);
// The token of the e-mail, or none when nothing is stored for it.
Result<std::optional<std::string>> read_token(CredentialStore& store, std::string_view email);
// Removes the entry of the e-mail; an entry that does not exist counts as removed.
Status delete_token(CredentialStore& store, std::string_view email);

}  // namespace tolvrane
