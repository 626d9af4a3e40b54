#pragma once
// Launch at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/com.tolvrane.drive.desktop)
// that starts the program's recorded executable path, with no arguments.

#include <filesystem>
#include <string>

#include "error.h"

namespace tolvrane::platform {

class Autostart {
 public:
  // `executable`: absolute path of the program; `autostart_dir`: empty = $XDG_CONFIG_HOME/autostart.
  static Result<Autostart> create(std::filesystem::path executable, std::filesystem::path autostart_dir = {});

  Result<bool> is_enabled() const;
  Status enable() const;   // writes the entry (replacing an older one in one step)
  Status disable() const;  // removes it; no entry counts as removed

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  Autostart(std::filesystem::path executable, std::filesystem::path entry)
      : executable_(std::move(executable)), entry_(std::move(entry)) {}
  std::filesystem::path executable_;
  std::filesystem::path entry_;
};

// The Exec value that starts exactly `path`: quoted and escaped for the desktop-entry format, or an
// error when the path cannot be written there (not UTF-8, control characters).
Result<std::string> desktop_exec_value(const std::filesystem::path& path);

// The whole autostart entry's text.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

}  // namespace tolvrane::platform
