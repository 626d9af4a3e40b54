/*
 * Turns a request path into a ServedFile by looking it up in the embedded asset table. A found
 * entry gives status 200 with its body, its type and its headers. A failed lookup gives a
 * plain-text 500 with no asset data.
 */
#include "app/page_files.h"

#include "assets/assets.h"
#include "log.h"

namespace tolvrane::app {

ServedFile serve_page_file(std::string_view path) {
  ServedFile out;
  auto served = assets::AssetTable::embedded().serve(path);
  if (!served.ok()) {
    // Only a broken build gets here (no document, or an entry that does not decompress).
    logging::logger("tolvrane_drive_lib::shell").error("page introuvable : {}", served.error().message());
    out.status = 500;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "page indisponible";
    out.headers = {{"Content-Type", out.content_type}, {"X-Content-Type-Options", "nosniff"}};
    return out;
  }
  out.content_type = served->content_type;
  out.body.assign(served->body.begin(), served->body.end());
  out.headers.emplace_back("Content-Type", out.content_type);
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Only entries that carry a policy get a Content-Security-Policy header; the others are sent
  // without one.
  if (served->content_security_policy) {
    out.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  }
  return out;
}

}  // namespace tolvrane::app
