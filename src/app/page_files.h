#pragma once
// What the page's own scheme answers for a path: the embedded file, its type and its headers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvrane::app {

struct ServedFile {
  int status = 200;
  std::string body;
  // Every response header, Content-Type among them (the web view's header setter replaces all).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
};

// The request's path ("/", "/assets/x.js", ...), without query or fragment.
ServedFile serve_page_file(std::string_view path);

}  // namespace tolvrane::app
