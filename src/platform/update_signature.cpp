/*
 * Parses minisign public keys and signatures into fixed byte arrays and verifies update data
 * against them with libsodium. Each parser takes either the raw file text or its base64, decodes
 * the base64 lines through base64_decode, and checks the two-byte algorithm tag and exact lengths
 * before copy_into pulls the fields out. verify_update and verify_update_file share check_ready
 * (libsodium initialised, key ids equal) and verify_signed, which checks the content signature and
 * then the global signature over signature plus trusted comment; they differ only in how the
 * message reaches it, whole or as a BLAKE2b-512 digest. trusted_field reads named fields from a
 * comment that has passed verification.
 */
#include "platform/update_signature.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tolvrane::platform {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kMaxCommentLength = 1024;

// sodium_init runs once, on first use, through the function-local static; a negative result is
// kept and makes every later call report failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

AppError bad_key(std::string_view why) { return AppError::other("clé de mise à jour invalide : " + std::string(why)); }
AppError bad_signature(std::string_view why) {
  return AppError::other("signature de la mise à jour invalide : " + std::string(why));
}

// Lines without their "\n" (and a "\r" before it); a last empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An empty text is refused here, so base64_decode never succeeds with an empty result.
bool is_base64_text(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The caller must already have checked that bytes holds at least from + N bytes; the length tests
// before each call are what make the memcpy stay inside.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t from) {
  std::memcpy(out.data(), bytes.data() + from, N);
}

}  // namespace

bool base64_decode(std::string_view text, std::string& out) {
  // Padding is required: "QQ==" decodes but "QQ" is refused. Three bytes per four characters is
  // the upper bound, e.g. 56 characters give room for 42 bytes, exactly the 2+8+32 of a key.
  if (!sodium_ready() || text.size() % 4 != 0 || !is_base64_text(text)) return false;
  std::string buffer(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // The decoder must have consumed every character, so nothing after the padding slips through
  // unread.
  if (end != text.data() + text.size()) return false;
  buffer.resize(length);
  out = std::move(buffer);
  return true;
}

Result<UpdatePublicKey> parse_update_public_key(std::string_view text) {
  std::string_view line = text;
  std::string file;
  // The whole file in base64, or its second line alone.
  if (base64_decode(text, file) && file.substr(0, kUntrusted.size()) == kUntrusted) {
    auto lines = split_lines(file);
    // The decoded file's final "\n" adds no third line, since split_lines drops a last empty line.
    if (lines.size() != 2) return bad_key("deux lignes attendues");
    line = lines[1];
    std::string bytes;
    if (!base64_decode(line, bytes)) return bad_key("la seconde ligne n'est pas du base64");
    file = std::move(bytes);
  } else {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!base64_decode(line, file)) return bad_key("ni un fichier de clé ni une clé en base64");
  }
  // 42 bytes: tag "Ed" at 0, key id at 2, the 32-byte Ed25519 key at 10.
  if (file.size() != 2 + 8 + 32) return bad_key("longueur inattendue");
  if (file.compare(0, 2, "Ed") != 0) return bad_key("algorithme inconnu");
  UpdatePublicKey key;
  copy_into(key.key_id, file, 2);
  copy_into(key.key, file, 10);
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view text) {
  std::string decoded;
  std::string_view file = text;
  // Text starting with the untrusted-comment prefix is taken as the file itself; anything else
  // must be its base64, with trailing newlines trimmed before decoding.
  if (file.substr(0, kUntrusted.size()) != kUntrusted) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    if (!base64_decode(trimmed, decoded)) return bad_signature("ni un fichier de signature ni son base64");
    file = decoded;
  }
  auto lines = split_lines(file);
  if (lines.size() != 4) return bad_signature("quatre lignes attendues");
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) return bad_signature("commentaire non signé absent");
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return bad_signature("commentaire signé absent");

  UpdateSignature sig;
  std::string bytes;
  // 74 bytes: the tag, the key id at 2, the 64-byte signature at 10; "Ed" signs the data itself,
  // "ED" its BLAKE2b-512 digest.
  if (!base64_decode(lines[1], bytes) || bytes.size() != 2 + 8 + 64) return bad_signature("signature illisible");
  if (bytes.compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else if (bytes.compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else {
    return bad_signature("algorithme inconnu");
  }
  copy_into(sig.key_id, bytes, 2);
  copy_into(sig.signature, bytes, 10);

  // Kept exactly as written after the prefix: these bytes are what the global signature covers, so
  // trimming them would break verification.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (sig.trusted_comment.size() > kMaxCommentLength) return bad_signature("commentaire signé trop long");
  if (!base64_decode(lines[3], bytes) || bytes.size() != 64) return bad_signature("signature globale illisible");
  copy_into(sig.global_signature, bytes, 0);
  return sig;
}

namespace {

// `message` is the content itself, or its BLAKE2b-512 digest for the pre-hashed form.
Status verify_signed(const UpdatePublicKey& key, const UpdateSignature& sig, const unsigned char* message,
                     unsigned long long message_length) {
  // Both checks must pass; because the global signature covers the 64 signature bytes followed by
  // the comment, a trusted comment cannot be moved from one signature to another.
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_length, key.key.data()) != 0) {
    return bad_signature("le contenu ne correspond pas");
  }

  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return bad_signature("commentaire signé altéré");
  }
  return {};
}

Status check_ready(const UpdatePublicKey& key, const UpdateSignature& sig) {
  if (!sodium_ready()) return bad_signature("bibliothèque de chiffrement indisponible");
  // Compared before any signature check, so a package signed with another key is reported as such
  // rather than as altered content.
  if (sig.key_id != key.key_id) return bad_signature("signée par une autre clé");
  return {};
}

AppError unreadable_package(int error) {
  return AppError::other("lecture du paquet de mise à jour : " + std::string(std::strerror(error)));
}

}  // namespace

Status verify_update(const UpdatePublicKey& key, const UpdateSignature& sig, std::string_view data) {
  TOLVRANE_TRY(check_ready(key, sig));
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return verify_signed(key, sig, message, data.size());
  // crypto_generichash_BYTES_MAX is 64, so this is unkeyed BLAKE2b-512, the digest the "ED" form
  // signs.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message, data.size(), nullptr, 0);
  return verify_signed(key, sig, digest.data(), digest.size());
}

Status verify_update_file(const UpdatePublicKey& key, const UpdateSignature& sig, int fd, std::uint64_t size) {
  TOLVRANE_TRY(check_ready(key, sig));
  if (!sig.prehashed) {
    // A zero-length mmap fails, so an empty file is verified as an empty message through a
    // one-byte static.
    static const unsigned char kNothing = 0;
    if (size == 0) return verify_signed(key, sig, &kNothing, 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return unreadable_package(errno);
    (void)::madvise(mapped, size, MADV_SEQUENTIAL);
    Status verified = verify_signed(key, sig, static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
    return verified;
  }
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  // A 1 MiB buffer read with pread at explicit offsets, so the descriptor's own position is
  // neither used nor changed.
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable_package(errno);
    if (got == 0) return unreadable_package(EIO);  // shorter than it was when received
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    done += static_cast<std::uint64_t>(got);
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  return verify_signed(key, sig, digest.data(), digest.size());
}

// Example: in "timestamp:1 file:app version:1.2.0", name "version" gives "1.2.0"; "versionx:1"
// does not match because the character after the name must be ':'; the first match wins, and
// "version:" gives empty, the same as absent.
std::string trusted_field(std::string_view comment, std::string_view name) {
  std::size_t pos = 0;
  while (pos < comment.size()) {
    std::size_t end = comment.find_first_of("\t ", pos);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(pos, end - pos);
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    // Steps past the separator; repeated blanks yield empty fields, which never match.
    pos = end + 1;
  }
  return {};
}

}  // namespace tolvrane::platform
