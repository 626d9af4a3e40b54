/*
 * Opens URLs and local paths in the desktop's default application through GIO, reporting a failed
 * launch as an error that carries GIO's message.
 */
#include "platform/gio_opener.h"

#include <gio/gio.h>

#include <system_error>

namespace tolvrane::platform {

namespace {

Status launch(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "échec du lancement";
    g_clear_error(&error);
    return AppError::other(reason);
  }
  return {};
}

}  // namespace

Status GioOpener::open_url(const std::string& url) { return launch(url.c_str()); }

Status GioOpener::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);  // fails when the working folder is gone
  if (ec) return AppError::system({}, ec);
  GError* error = nullptr;
  // g_filename_to_uri accepts only absolute paths, hence the step above. The URI is freed after
  // launch whatever the launch's result.
  gchar* uri = g_filename_to_uri(full.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string reason = error != nullptr ? error->message : "chemin invalide";
    g_clear_error(&error);
    return AppError::other(reason);
  }
  Status done = launch(uri);
  g_free(uri);
  return done;
}

}  // namespace tolvrane::platform
