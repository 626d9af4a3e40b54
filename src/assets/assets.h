#pragma once
// The page's files embedded in the program (brotli-compressed at build time, looked up by a
// perfect hash computed at build time), the content-security policy they are served under, and
// the default window icon. No GLib here: the URI scheme handler of the platform layer calls
// `AssetTable::embedded().serve(path)` and copies the answer into its response.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/content_type.h"
#include "error.h"

namespace tolvrane::assets {

// The stored policy. It names only what our layer has: the page's own origin (our URI scheme) as
// 'self', data addresses for images and fonts, and no network origin at all: commands go through
// the web view's script message handler, which no connect-src governs. A document is sent with a
// script directive added (see `complete_policy`).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src ipc:";

// One embedded file as stored.
struct StoredAsset {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> compressed;  // brotli stream
  std::size_t size = 0;  // bytes after decompression
  std::string_view content_type;
};

// One file as it is sent.
struct ServedAsset {
  std::string path;  // the entry that answered (after the fallbacks)
  std::string content_type;
  std::vector<std::uint8_t> body;  // decompressed
  // The "Content-Security-Policy" header: for documents (".html") only.
  std::optional<std::string> content_security_policy;
};

class AssetTable {
 public:
  // `slots` and `seed` are a perfect hash of the entries' paths (find_perfect_hash);
  // `script_hashes` are the hash sources ('sha256-…') added to every document's script directive.
  // The entries and the texts that the hashes view must outlive the table (the embedded ones are
  // static data).
  AssetTable(std::span<const StoredAsset> entries, std::vector<std::int32_t> slots,
             std::uint64_t seed, std::string_view policy,
             std::vector<std::string_view> script_hashes);

  // A table over `entries` with its perfect hash computed now (tests and tools; the embedded table
  // comes with its hash). Nothing when two entries share a path.
  static std::optional<AssetTable> index(std::span<const StoredAsset> entries,
                                         std::string_view policy,
                                         std::vector<std::string_view> script_hashes);

  // The table compiled into the program, under kContentSecurityPolicy.
  static const AssetTable& embedded();

  // The entry with exactly this path, or null.
  const StoredAsset* find(std::string_view path) const;
  // The entry that answers a request: "/" (or an empty path) is "/index.html"; a path not in the
  // table is tried with ".html" appended, then with "/index.html" appended, and is finally the
  // document "/index.html". Null only when the table has no document.
  const StoredAsset* resolve(std::string_view request_path) const;
  // resolve + decompression + headers. Fails when the table has no document or an entry does not
  // decompress to its recorded size.
  Result<ServedAsset> serve(std::string_view request_path) const;

  // The policy header for a served path: the completed policy for ".html", nothing otherwise.
  std::optional<std::string> policy_header(std::string_view path) const;

  std::span<const StoredAsset> entries() const { return entries_; }
  const std::string& policy() const { return policy_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const StoredAsset> entries_;
  std::vector<std::int32_t> slots_;
  std::uint64_t seed_;
  std::string policy_;
  std::vector<std::string_view> script_hashes_;
  std::string document_policy_;
};

// The decompressed bytes of an entry; an error when the stream is invalid or its length differs
// from the recorded size.
Result<std::vector<std::uint8_t>> decompress(const StoredAsset& asset);

// Completes a policy for a document: the script directive is created when missing, gets 'self'
// when it lacks it, and gets every script hash it does not already hold; the style directive gets
// the style hashes the same way, and stays as written when there are none. Other directives are
// kept in their order; an added directive comes last. Directives are joined with "; ".
std::string complete_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> style_hashes = {});

// The default window icon: the first image of icons/icon.ico, 16 × 16 pixels of 8-bit RGBA, rows
// from top to bottom. The window and the tray use it.
inline constexpr int kDefaultIconSize = 16;
std::span<const std::uint8_t, 1024> default_window_icon();

}  // namespace tolvrane::assets
