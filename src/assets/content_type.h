#pragma once
// The Content-Type of an embedded file, chosen by its extension. Shared by the build-time packer
// (which stores it in the table) and the library.

#include <string_view>

namespace tolvrane::assets {

// Text types carry their charset; scripts get the JavaScript MIME type that module scripts need.
// Unknown extensions are sent as opaque bytes.
std::string_view content_type_for(std::string_view path);

}  // namespace tolvrane::assets
