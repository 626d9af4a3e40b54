#pragma once
// The user's folders the drive browser writes into, from the XDG base and user directories.

#include "session/ports.h"

namespace tolvrane::platform {

class XdgKnownFolders final : public KnownFolders {
 public:
  // $XDG_CACHE_HOME/com.tolvrane.drive (default ~/.cache/com.tolvrane.drive).
  Result<std::filesystem::path> cache_dir() override;
  // The XDG user dir DOWNLOAD, else ~/Downloads.
  Result<std::filesystem::path> downloads_dir() override;
};

}  // namespace tolvrane::platform
