#pragma once
// The PROPFIND request body and the reader of multistatus answers (pure functions).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "webdav/remote_entry.h"

namespace tolvrane {

// The fixed 197-byte request body: the four properties every listing reads.
extern const std::string_view kPropfindBody;
// The same with getetag (214 bytes): the sync engine tells versions of a file apart by their tags.
extern const std::string_view kPropfindTaggedBody;

// One response element while it is being read.
struct PendingEntry {
  std::optional<std::string> href;
  std::optional<std::string> displayname;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> lastModified;
  std::optional<std::string> etag;
  bool collection = false;
};

// The longest entity tag kept; a longer one is read as none.
inline constexpr std::size_t kMaxETagBytes = 256;

// The entry of one finished response element; none without an href. `base_path` as for
// parse_multistatus.
std::optional<RemoteEntry> finish_response(const PendingEntry& pending, std::string_view base_path = {});
// The same, taking the texts of `pending` rather than copying them.
std::optional<RemoteEntry> finish_response(PendingEntry&& pending, std::string_view base_path = {});

// A getcontentlength text: Unicode white space around it ignored, an optional "+" and decimal
// digits that fit 64 bits; none otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Reads a decoded multistatus text into entries, one per complete response element, in their
// order. `base_path` is the decoded path part of the WebDAV address without trailing "/" ("" when
// it has none): a path equal to it becomes "/", a path below it loses it, any other path stays
// as it is; a name taken from the path is taken from the shortened one. Malformed XML gives
// Protocol with a one-line English description, and no entries.
Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text, std::string_view base_path = {});

// Every trailing "/" removed; "/" when nothing is left.
std::string normalize_path(std::string_view path);

// "%XX" escapes decoded, malformed UTF-8 replaced by U+FFFD.
std::string percent_decode(std::string_view text);
// The same, telling whether anything was replaced.
std::string percent_decode(std::string_view text, bool& replaced);

}  // namespace tolvrane
