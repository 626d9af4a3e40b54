#pragma once
// The order in which the drive browser shows a folder: folders first, then by name in lower case,
// with the full Unicode lower-case mapping (one character may become several; a capital sigma at
// the end of a word becomes the final form). Names are compared by the UTF-8 bytes of their
// lower-cased form, so letters beyond ASCII sort by code point, not by any language's alphabet.

#include <string>
#include <string_view>

namespace tolvrane {

// The full lower-case form of a UTF-8 text. Malformed bytes are kept as they are.
std::string full_lower_case(std::string_view text);

}  // namespace tolvrane
