/*
 * Maps a file path to a Content-Type by the extension of its last path component, lowered and
 * compared against a fixed table of seventeen extensions.
 */
#include "assets/content_type.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace tolvrane::assets {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
  }};
  // Only the last component is examined, so a dot in a folder name is ignored: "/v1.2/readme" has
  // no extension.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name ending in a dot falls through to opaque bytes. "/App.JS" gives "js", and "/.css" gives
  // "css".
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [known, type] : types) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tolvrane::assets
