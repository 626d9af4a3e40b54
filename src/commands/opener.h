#pragma once
// Opening addresses, files and folders with the desktop's default handlers. The shell backs it
// with the desktop's launcher; tests replace it with a recorder.

#include <filesystem>
#include <string>

#include "error.h"

namespace tolvrane {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address (https://..., mailto:...) with its default handler. A failure is an
  // `other` error carrying the launcher's own reason.
  virtual Status open_url(const std::string& url) = 0;
  // Opens a local file or folder with its default handler (a folder shows in the file manager).
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

}  // namespace tolvrane
