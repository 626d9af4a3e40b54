#pragma once
// The user's settings (settings.json).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace tolvrane {

struct Settings {
  std::string webdav_url;
  std::string app_url;
  std::optional<std::string> username;
  std::optional<std::string> org;
  std::optional<std::filesystem::path> sync_root;
  std::optional<std::string> sync_zone;
  std::string device_name;
  std::vector<std::string> forced_writable;
  std::vector<std::string> forced_readonly;
  bool notifications = true;

  bool operator==(const Settings&) const = default;
};

// settings.json in the application's configuration folder (files::config_dir).
Result<std::filesystem::path> settings_path();
// Parses the whole file; a rejection carries a description of the fault.
Result<Settings> parse_settings(std::string_view text);
Settings default_settings();
// The device name from its sources in order of preference (COMPUTERNAME, the system host name,
// HOSTNAME, NAME; null = not set): the first that is valid UTF-8 and not blank, used untrimmed;
// "Poste de travail" when none qualifies.
std::string device_name_from(const char* computer_name, const char* system_host_name, const char* host_name,
                             const char* name);
// Never fails: defaults on any problem (one Warn record when the file exists but is unusable).
Settings load_settings();
// Writes a temporary file beside settings.json and renames it over it.
Status save_settings(const Settings& settings);
// The exact text save_settings writes.
std::string format_settings(const Settings& settings);

}  // namespace tolvrane
