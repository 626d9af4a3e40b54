#pragma once
// UTF-8 checks shared by the local stores: file contents, environment values and database
// texts are bytes here, and only valid UTF-8 may be taken as text.

#include <string_view>

namespace tolvrane::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view text);
// True when `text` (valid UTF-8) holds only Unicode white space, or nothing.
bool blank(std::string_view text);

}  // namespace tolvrane::utf8
