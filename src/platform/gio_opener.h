#pragma once
// The desktop's default-handler launch (GIO), behind the core's Opener.

#include "session/ports.h"

namespace tolvrane::platform {

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::filesystem::path& path) override;
};

}  // namespace tolvrane::platform
