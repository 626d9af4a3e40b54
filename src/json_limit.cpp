/*
 * Scans the text once, counting brackets outside strings, and stops at the first opening bracket
 * that goes past the limit.
 */
#include "json_limit.h"

namespace tolvrane {

std::optional<std::string> json_nesting_fault(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quotation mark included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return "JSON imbriqué sur plus de " + std::to_string(max_depth) + " niveaux";
        break;
      case ']':
      case '}':
        // A stray closer never takes the count below zero, so "]]{{" with a limit of 1 fails at
        // the second "{".
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace tolvrane
