#pragma once
// The names the engine keeps for itself in the sync folder, and the ignore rule beside them:
// every name it makes there begins with ".tolvrane", so that neither the watcher nor a pass ever
// takes one of its own files for the user's, and a file of the drive never takes one locally.

#include <string_view>

namespace tolvrane {

// What every name of the engine's own begins with.
inline constexpr std::string_view kBrandPrefix = ".tolvrane";

// A pass's download temporaries: kPartPrefix, 16 random hex digits, kPartSuffix (the ignore rule
// hides both ends). The local walk removes those of exactly that form left by a pass that was
// stopped; other names ending in kPartSuffix stay, ignored.
inline constexpr std::string_view kPartPrefix = ".tolvrane-";
inline constexpr std::string_view kPartSuffix = ".tolvrane-part";

// The drive browser's download temporaries: kBrowserDownloadPrefix and 16 random hex digits.
// They never end like a part file, so a walk never removes one whose download is under way.
inline constexpr std::string_view kBrowserDownloadPrefix = ".tolvrane-dl-";

// The marker file at the top of the sync folder, which tells the real folder from an empty
// stand-in (a disk not mounted).
inline constexpr std::string_view kRootMarkerName = ".tolvrane-dossier";

// True for the names the engine keeps for itself (above): a file of the drive never takes one of
// them locally, and the browser never makes one on the drive.
bool is_engine_name(std::string_view name);

// True when the file name (one path component, UTF-8 bytes) is neither watched nor synced: the
// engine's own names, system clutter and office lock files.
bool is_ignored(std::string_view name);

}  // namespace tolvrane
