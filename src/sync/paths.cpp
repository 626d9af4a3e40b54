#include "sync/paths.h"

#include <fmt/format.h>

namespace tolvrane {

namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when it is invalid there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > bytes.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
  }
  return len;
}

// How many bytes of an invalid sequence at bytes[i] one U+FFFD stands for (the maximal
// prefix that could have started a valid sequence, at least one byte).
std::size_t invalid_prefix_length(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < bytes.size(); ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(bytes, i);
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_plain_component(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  if (piece.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (piece.size() >= 2 && piece[1] == ':') {
    const char c = piece[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

bool is_syncable_name(std::string_view piece) {
  return is_plain_component(piece) && is_valid_utf8(piece) && piece.find("\xEF\xBF\xBD") == std::string_view::npos;
}

Result<std::filesystem::path> local_path_for(const std::filesystem::path& sync_root, std::string_view sync_zone,
                                             std::string_view key) {
  const bool inside = key == sync_zone || (key.size() > sync_zone.size() && key.starts_with(sync_zone) &&
                                           key[sync_zone.size()] == '/');
  if (!inside) {
    return AppError::protocol(fmt::format("chemin hors de « {} » : {}", sync_zone, key));
  }
  std::filesystem::path out = sync_root;
  std::string_view rest = key.substr(sync_zone.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (!is_plain_component(piece)) {
      return AppError::protocol(fmt::format("chemin distant invalide : {}", key));
    }
    out /= std::filesystem::path(std::string(piece));
  }
  return out;
}

std::size_t path_depth(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '/' ? 1 : 0;
  return n;
}

}  // namespace tolvrane
