/*
 * Turns drive keys (remote-style paths below the zone) into paths relative to the sync folder, and
 * checks single names. local_rel_for is the core: it checks that the key lies in the zone, then
 * splits the rest on "/", dropping empty pieces and refusing any piece that is not a plain
 * component. local_path_for joins its result to the root. synced_rel_for also refuses pieces the
 * walks leave out. Nothing here reads the file system.
 */
#include "sync/paths.h"

#include <fmt/format.h>

#include "sync/reserved_names.h"
#include "utf8.h"

namespace tolvrane {

bool is_plain_component(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  // The view is given length 3 so the NUL byte is in the set; the literal alone would end before
  // it.
  if (piece.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A letter then a colon, as in "C:x", is refused; "1:x" passes.
  if (piece.size() >= 2 && piece[1] == ':') {
    const char c = piece[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

bool is_syncable_name(std::string_view piece) {
  return is_plain_component(piece) && utf8::valid(piece);
}

Result<std::string> local_rel_for(std::string_view sync_zone, std::string_view key) {
  // The zone must end at a "/": with zone "/Z", both "/Z" and "/Z/a" are inside, but "/Zed/a" is
  // not.
  const bool inside = key == sync_zone || (key.size() > sync_zone.size() && key.starts_with(sync_zone) &&
                                           key[sync_zone.size()] == '/');
  if (!inside) {
    return AppError::protocol(fmt::format("chemin hors de « {} » : {}", sync_zone, key));
  }
  std::string out;
  std::string_view rest = key.substr(sync_zone.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled or trailing slashes give empty pieces, which are skipped: "/Z//a/" gives "a".
    if (piece.empty()) continue;
    if (!is_plain_component(piece)) {
      return AppError::protocol(fmt::format("chemin distant invalide : {}", key));
    }
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

Result<std::filesystem::path> local_path_for(const std::filesystem::path& sync_root, std::string_view sync_zone,
                                             std::string_view key) {
  auto rel = local_rel_for(sync_zone, key);
  if (!rel.ok()) return std::move(rel).error();
  // The zone itself maps to sync_root as it is, with no trailing separator.
  return rel->empty() ? sync_root : sync_root / *rel;
}

std::optional<std::string> synced_rel_for(std::string_view sync_zone, std::string_view key) {
  auto rel = local_rel_for(sync_zone, key);
  // The zone itself, like any key outside it, has no kept copy.
  if (!rel.ok() || rel->empty()) return std::nullopt;
  std::string_view rest = *rel;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!is_syncable_name(piece) || is_ignored(piece)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return std::move(rel).value();
}

std::string last_piece(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::size_t path_depth(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '/' ? 1 : 0;
  return n;
}

}  // namespace tolvrane
