/*
 * Writes, checks and removes an XDG autostart entry that starts the program at login.
 * Autostart::create validates the executable path and fixes the entry's location once. enable
 * writes the text of autostart_entry_text, whose Exec line comes from desktop_exec_value. disable
 * deletes the file, and is_enabled only looks for something at that path.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "files.h"
#include "utf8.h"
#include "files.h"

namespace tolvrane::platform {

namespace fs = std::filesystem;

namespace {

const std::string kEntryName = std::string(kAppIdentifier) + ".desktop";

// Only absolute values count: a relative XDG_CONFIG_HOME is ignored in favour of
// HOME/.config/autostart, and an empty result makes create fail.
fs::path default_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / "autostart";
  return {};
}

}  // namespace

Result<std::string> desktop_exec_value(const fs::path& path) {
  const std::string& raw = path.native();
  if (!utf8::valid(raw)) return AppError::other("chemin du programme non représentable (UTF-8 attendu) : " + raw);
  // Inside a quoted argument, '"', '`', '$' and '\' take a backslash; then the value's own
  // escaping doubles every backslash, and '%' is written "%%" (field codes).
  std::string out = "\"";
  // UTF-8 is already checked, so bytes above 0x7f pass through unchanged, while any control byte
  // rejects the whole path. Example: /opt/a"b%c gives "/opt/a\\"b%%c", and one backslash in the
  // path becomes four.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return AppError::other("chemin du programme avec un caractère de contrôle : " + raw);
    switch (c) {
      case '"':
        out += "\\\\\"";
        break;
      case '`':
        out += "\\\\`";
        break;
      case '$':
        out += "\\\\$";
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}

Result<std::string> autostart_entry_text(const fs::path& executable) {
  auto exec = desktop_exec_value(executable);
  if (!exec.ok()) return exec.error();
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Tolvrane Drive\n"
      "Comment=Synchronisation du dossier local avec le drive\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec, kAppIdentifier);
}

Result<Autostart> Autostart::create(fs::path executable, fs::path autostart_dir) {
  if (executable.empty() || !executable.is_absolute()) return AppError::other("chemin du programme inconnu");
  // Checking the path here makes an unwritable path fail at creation rather than at the first
  // enable.
  auto check = desktop_exec_value(executable);
  if (!check.ok()) return check.error();
  if (autostart_dir.empty()) autostart_dir = default_autostart_dir();
  if (autostart_dir.empty()) return AppError::other("dossier de démarrage automatique introuvable : HOME non défini");
  return Autostart(std::move(executable), autostart_dir / kEntryName);
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as enabled. A missing
  // file yields not_found, which is not an error and gives false.
  auto status = fs::symlink_status(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return AppError::system(fmt::format("lecture de {}", entry_.string()), ec);
  }
  return fs::exists(status);
}

Status Autostart::enable() const {
  auto text = autostart_entry_text(executable_);
  if (!text.ok()) return text.error();
  const fs::path dir = entry_.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return AppError::system(fmt::format("création de {}", dir.string()), ec);
  return files::atomic_replace(entry_, *text);
}

Status Autostart::disable() const {
  // An absent entry (ENOENT) counts as removed, so disabling twice succeeds.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
    return AppError::system(fmt::format("suppression de {}", entry_.string()), errno);
  }
  return {};
}

}  // namespace tolvrane::platform
