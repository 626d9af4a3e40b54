/*
 * Serves the embedded page files: a request path goes through fallbacks to a stored entry found by
 * perfect hash, the entry's brotli stream is decompressed and checked against its recorded size,
 * and documents get a policy header. The document policy is computed once, in the constructor, by
 * complete_policy, which parses the stored policy into directives of tokens, adds 'self' and the
 * script hashes, and joins them again. embedded() builds a single table from the generated data on
 * its first call, while index() searches the hash for the given entries now.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <vector>

#include "assets/generated.h"
#include "assets/perfect_hash.h"

namespace tolvrane::assets {

namespace {

// The entry that answers "/" and any path that every other try misses.
constexpr std::string_view kDocument = "/index.html";

// Only the path's letters are lowered, which works because the suffix is already lowercase, so
// "/A.HTML" matches.
bool ends_with_html(std::string_view path) {
  constexpr std::string_view suffix = ".html";
  if (path.size() < suffix.size()) return false;
  auto tail = path.substr(path.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// Only these five ASCII whitespace characters are stripped, whatever the locale.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Token 0 is the directive name. Runs of whitespace make no empty tokens, so " script-src  'self'
// " gives {"script-src", "'self'"}.
std::vector<std::string> split_tokens(std::string_view directive) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < directive.size()) {
    while (i < directive.size() && std::isspace(static_cast<unsigned char>(directive[i]))) ++i;
    std::size_t j = i;
    while (j < directive.size() && !std::isspace(static_cast<unsigned char>(directive[j]))) ++j;
    if (j > i) tokens.emplace_back(directive.substr(i, j - i));
    i = j;
  }
  return tokens;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Directive names are case-insensitive; source expressions such as 'self' are too.
bool holds(const std::vector<std::string>& tokens, std::string_view source) {
  const std::string wanted = lower(std::string(source));
  // The search starts after token 0, so the directive name never counts as a source.
  return std::any_of(tokens.begin() + 1, tokens.end(),
                     [&](const std::string& t) { return lower(t) == wanted; });
}

// Only the directive's name is lowered before the comparison, so `name` must be passed in
// lowercase.
void add_sources(std::vector<std::vector<std::string>>& directives, std::string_view name,
                 std::span<const std::string_view> hashes) {
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const auto& d) { return lower(d.front()) == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name)});
    // Taken again after push_back, which may have reallocated and invalidated the old iterator.
    it = directives.end() - 1;
  }
  auto& tokens = *it;
  // 'self' goes right after the name; the hashes are appended at the end in their given order.
  if (!holds(tokens, "'self'")) tokens.insert(tokens.begin() + 1, "'self'");
  for (auto hash : hashes) {
    if (!holds(tokens, hash)) tokens.emplace_back(hash);
  }
}

}  // namespace

std::string complete_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> style_hashes) {
  std::vector<std::vector<std::string>> directives;
  std::size_t start = 0;
  // `<=` makes the text after the last ';' (or the whole policy when there is none) one more
  // piece. An empty piece, such as the one after a trailing ';', gives no tokens and is dropped,
  // so "a b;;c" yields {"a","b"} and {"c"}.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto tokens = split_tokens(trim(policy.substr(start, end - start)));
    if (!tokens.empty()) directives.push_back(std::move(tokens));
    start = end + 1;
  }
  // The script directive is completed even with no hashes. The stored policy has none, so with one
  // hash 'sha256-X' the output ends "connect-src ipc:; script-src 'self' 'sha256-X'".
  add_sources(directives, "script-src", script_hashes);
  if (!style_hashes.empty()) add_sources(directives, "style-src", style_hashes);

  std::string out;
  for (const auto& tokens : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out += ' ';
      out += tokens[i];
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> decompress(const StoredAsset& asset) {
  // One byte more than recorded: a stream longer than its record is caught as an error too.
  std::vector<std::uint8_t> out(asset.size + 1);
  // The capacity of the buffer on the way in, the number of bytes written on the way out.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                              &decoded, out.data());
  // With a recorded size of 100 the buffer holds 101 bytes: a stream that needs more does not
  // return success, and one that decodes to 99 or 101 bytes fails the size check.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return AppError::other(fmt::format("décompression de {} : données invalides", asset.path));
  }
  out.resize(decoded);
  return out;
}

// document_policy_ is declared after policy_ and script_hashes_, so both are already set when
// complete_policy reads them; no style hashes are passed.
AssetTable::AssetTable(std::span<const StoredAsset> entries, std::vector<std::int32_t> slots,
                       std::uint64_t seed, std::string_view policy,
                       std::vector<std::string_view> script_hashes)
    : entries_(entries),
      slots_(std::move(slots)),
      seed_(seed),
      policy_(policy),
      script_hashes_(std::move(script_hashes)),
      document_policy_(complete_policy(policy_, script_hashes_)) {}

std::optional<AssetTable> AssetTable::index(std::span<const StoredAsset> entries,
                                            std::string_view policy,
                                            std::vector<std::string_view> script_hashes) {
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.path);
  // The hash is searched over the paths in entry order, so each slot value is an entry index.
  auto hash = find_perfect_hash(paths);
  if (!hash) return std::nullopt;
  return AssetTable(entries, std::move(hash->slots), hash->seed, policy, std::move(script_hashes));
}

const AssetTable& AssetTable::embedded() {
  // A function-local static: built once on the first call, with initialisation that the language
  // makes thread-safe.
  static const AssetTable table(
      std::span<const StoredAsset>(generated::kEntries, generated::kEntryCount),
      std::vector<std::int32_t>(generated::kSlots, generated::kSlots + generated::kSlotCount),
      generated::kSeed, kContentSecurityPolicy,
      std::vector<std::string_view>(generated::kScriptHashes,
                                    generated::kScriptHashes + generated::kScriptHashCount));
  return table;
}

const StoredAsset* AssetTable::find(std::string_view path) const {
  const auto i = perfect_hash_index(seed_, slots_, path);
  // A path outside the table still lands on some slot, which may be free (-1), so the stored path
  // is compared before answering.
  if (i < 0 || static_cast<std::size_t>(i) >= entries_.size()) return nullptr;
  const StoredAsset& entry = entries_[static_cast<std::size_t>(i)];
  return entry.path == path ? &entry : nullptr;
}

const StoredAsset* AssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  // For example, "docs/" becomes "/docs" and is tried as "/docs", then "/docs.html", then
  // "/docs/index.html", then falls back to "/index.html"; "" and "///" both become "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // "/docs/" asks for the same thing as "/docs"; the tries below add their own separator.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return find(kDocument);
  if (const auto* e = find(path)) return e;
  if (const auto* e = find(path + ".html")) return e;
  if (const auto* e = find(path + "/index.html")) return e;
  return find(kDocument);
}

std::optional<std::string> AssetTable::policy_header(std::string_view path) const {
  // serve passes the entry's path rather than the request's, so "/about" answered by "/about.html"
  // gets the header.
  if (!ends_with_html(path)) return std::nullopt;
  return document_policy_;
}

Result<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  const StoredAsset* entry = resolve(request_path);
  // Null only when even "/index.html" is missing.
  if (entry == nullptr) return AppError::not_found();
  auto body = decompress(*entry);
  if (!body.ok()) return std::move(body).error();
  ServedAsset served;
  served.path = std::string(entry->path);
  served.content_type = std::string(entry->content_type);
  served.body = std::move(body).value();
  served.content_security_policy = policy_header(entry->path);
  return served;
}

std::span<const std::uint8_t, 1024> default_window_icon() {
  // 1024 bytes are 16 × 16 pixels of 4 bytes each.
  return std::span<const std::uint8_t, 1024>(generated::kDefaultIcon, 1024);
}

}  // namespace tolvrane::assets
