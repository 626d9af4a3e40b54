/*
 * Builds the drive browser's listings. list_zones sends PROPFIND depth 1 on "/" and keeps its
 * folders as zones, each judged writable from its OPTIONS Allow header and then from the forced
 * lists in the settings. list_dir sends PROPFIND depth 1 on one folder, renames each entry to the
 * last piece of its path, and passes the result to browser_order, which drops duplicate paths and
 * sorts folders first, then by lower-cased name, then by path. The page receives zones as JSON
 * objects and folder listings as JSON text that listing_json writes by hand.
 */
#include "commands/zones.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "commands/name_order.h"
#include "log.h"
#include "utf8.h"

namespace tolvrane {

namespace {

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::commands"); }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Strips the same six blanks that the C locale's isspace accepts, at both ends only.
std::string_view trim_blanks(std::string_view piece) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
  return piece;
}

// Only an ASCII case-insensitive match of exactly three bytes counts, so "put" and "Put" pass and
// "PUTS" does not.
bool equals_put(std::string_view piece) {
  if (piece.size() != 3) return false;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  return upper(piece[0]) == 'P' && upper(piece[1]) == 'U' && upper(piece[2]) == 'T';
}

// A JSON string as the program's JSON writer gives it: UTF-8 kept, bytes that are not UTF-8 as
// U+FFFD, quote, backslash and control characters escaped.
void append_json_string(std::string& out, std::string_view text) {
  // The text is copied only when it is not valid UTF-8; valid text is escaped in place.
  std::string repaired;
  if (!utf8::valid(text)) {
    repaired = utf8::sanitized(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string listing_json(const std::vector<RemoteEntry>& entries) {
  std::string out;
  out.reserve(entries.size() * 128 + 2);
  out += '[';
  for (const RemoteEntry& e : entries) {
    // The output starts as "[" of length one, so a comma goes before every object but the first.
    if (out.size() > 1) out += ',';
    out += "{\"path\":";
    append_json_string(out, e.path);
    out += ",\"name\":";
    append_json_string(out, e.name);
    out += e.is_dir ? ",\"isDir\":true,\"size\":" : ",\"isDir\":false,\"size\":";
    // An unknown size or date is written as null rather than omitted, so every object has the same
    // five keys in the same order.
    out += e.size ? std::to_string(*e.size) : std::string("null");
    out += ",\"lastModified\":";
    out += e.lastModified ? std::to_string(*e.lastModified) : std::string("null");
    out += '}';
  }
  out += ']';
  return out;
}

nlohmann::ordered_json to_json(const Zone& zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = zone.path;
  j["name"] = zone.name;
  j["writable"] = zone.writable;
  j["serverWritable"] = zone.server_writable;
  j["forced"] = zone.forced;
  // A zone whose server sent no Allow header, or whose OPTIONS failed, shows allow as null.
  j["allow"] = zone.allow ? nlohmann::ordered_json(*zone.allow) : nlohmann::ordered_json(nullptr);
  return j;
}

// Splits the Allow value on commas and compares each trimmed piece with PUT. "GET, put ,OPTIONS"
// is true; an empty value is a single empty piece and is false. The loop runs while start <= size
// so that the piece after the last comma is checked too; after it, start becomes size + 1 and the
// loop ends.
bool allow_lists_put(std::string_view allow) {
  std::size_t start = 0;
  while (start <= allow.size()) {
    std::size_t comma = allow.find(',', start);
    if (comma == std::string_view::npos) comma = allow.size();
    if (equals_put(trim_blanks(allow.substr(start, comma - start)))) return true;
    start = comma + 1;
  }
  return false;
}

Result<std::vector<Zone>> list_zones(AppState& state) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  const Settings copy = settings(state);

  auto top = client->propfind("/", 1, EntityTags::Skip);
  if (!top.ok()) return std::move(top).error();

  std::vector<Zone> zones;
  for (RemoteEntry& entry : *top) {
    // Only folders become zones; plain files at the top of the drive are skipped.
    if (!entry.is_dir) continue;
    Zone zone;
    auto allowed = client->allowed_methods(entry.path);
    if (allowed.ok() && allowed->has_value()) {
      zone.allow = **allowed;
      zone.server_writable = allow_lists_put(*zone.allow);
    }  // no header, or a failed OPTIONS: the server is taken to allow writing
    const bool in_writable = contains(copy.forced_writable, entry.path);
    const bool in_readonly = contains(copy.forced_readonly, entry.path);
    // The read-only list always wins: a folder the server refuses becomes writable when it is in
    // forced_writable, while a folder in forced_readonly is read-only even when the server allows
    // PUT or the folder is in both lists.
    zone.writable = (zone.server_writable || in_writable) && !in_readonly;
    zone.forced = in_writable || in_readonly;
    log().info("zone {} — Allow: {}", entry.path, zone.allow ? *zone.allow : std::string("(aucun en-tête)"));
    // The path and name are moved only after the log line has used them.
    zone.path = std::move(entry.path);
    zone.name = std::move(entry.name);
    zones.push_back(std::move(zone));
  }
  return zones;
}

std::vector<RemoteEntry> browser_order(std::vector<RemoteEntry> entries, std::string_view path) {
  if (entries.size() < 2) return entries;

  // Duplicate paths are rare: look for one before sorting by path to find them.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  bool duplicates = false;
  for (const RemoteEntry& e : entries) duplicates = duplicates || !seen.insert(e.path).second;
  seen.clear();
  if (duplicates) {
    // Equal paths side by side, the latest dated first, undated ones after in the server's order.
    std::stable_sort(entries.begin(), entries.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
      if (int c = a.path.compare(b.path); c != 0) return c < 0;
      if (a.lastModified && b.lastModified) return *a.lastModified > *b.lastModified;
      return a.lastModified.has_value() && !b.lastModified.has_value();
    });
    const std::size_t before = entries.size();
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const RemoteEntry& a, const RemoteEntry& b) { return a.path == b.path; }),
                  entries.end());
    log().warn("{} : {} entrées en double renvoyées par le serveur (même chemin) — ignorées", path,
               before - entries.size());
    if (entries.size() < 2) return entries;
  }

  // Each lower-case key is computed once per entry instead of inside every comparison.
  struct Keyed {
    std::string key;
    RemoteEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (RemoteEntry& e : entries) {
    std::string key = full_lower_case(e.name);
    keyed.push_back({std::move(key), std::move(e)});
  }
  // Names equal in lower case go by path (the paths are unique by now).
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    if (int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.entry.path.compare(b.entry.path) < 0;
  });
  entries.clear();
  for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
  return entries;
}

Result<std::vector<RemoteEntry>> list_dir(AppState& state, std::string_view path) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  auto listed = client->propfind(path, 1, EntityTags::Skip);
  if (!listed.ok()) return std::move(listed).error();
  // Shown under the name a download or a preview writes, the last piece of its path: a display
  // name of the server's own ("Rapport.pdf" on run.desktop) would show one file and save another.
  for (RemoteEntry& e : *listed) {
    // A path without a slash is taken whole as its own last piece.
    const std::size_t slash = e.path.rfind('/');
    const std::string_view piece =
        slash == std::string::npos ? std::string_view(e.path) : std::string_view(e.path).substr(slash + 1);
    // The name is rewritten only when it differs, which saves a copy for the usual entry.
    if (e.name != piece) e.name.assign(piece);
  }
  return browser_order(std::move(listed).value(), path);
}

CommandAnswer list_zones_command(const AppHandle& app, const CommandArgs&) {
  // The command's state comes from command_state under the command's name; a failed listing
  // returns its error unchanged.
  auto zones = list_zones(command_state(app, "list_zones"));
  if (!zones.ok()) return CommandAnswer::failure(zones.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Zone& z : *zones) out.push_back(to_json(z));
  return CommandAnswer::resolve(std::move(out));
}

CommandAnswer list_dir_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "list_dir");
  auto entries = list_dir(state, args.string("path"));
  if (!entries.ok()) return CommandAnswer::failure(entries.error());
  // Written straight as text: a folder of thousands of entries is the page's largest answer.
  return CommandAnswer::resolve_text(listing_json(*entries));
}

}  // namespace tolvrane
