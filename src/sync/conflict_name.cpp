#include "sync/conflict_name.h"

#include <fmt/format.h>

#include <algorithm>

#include "utf8.h"

namespace tolvrane {

std::string conflict_device_word(std::string_view device_name) {
  std::string replaced(device_name);
  for (char& c : replaced) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '-';
        break;
      default:
        // Control characters too (white space aside, which is trimmed below): a NUL would cut
        // every path of the copy short.
        if ((static_cast<unsigned char>(c) < 0x20 && !(c >= 0x09 && c <= 0x0D)) || c == 0x7F) c = '-';
        break;
    }
  }
  std::string word(utf8::trim_white_space(replaced));
  return word.empty() ? std::string("poste") : word;
}

std::string conflict_date(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    return "1970-01-01 00h00";
  }
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %Hh%M", &local);
  return std::string(buffer, n);
}

std::string conflict_name(std::string_view name, std::string_view device_word, std::string_view date,
                          unsigned counter, std::size_t max_bytes) {
  // Bytes in a file name, on the local side as on most servers; never so few that the date and
  // the counter would not fit.
  const std::size_t limit = std::clamp<std::size_t>(max_bytes, 64, 255);
  const std::string suffix = counter > 1 ? fmt::format(" ({})", counter) : std::string();
  std::string_view stem = name;
  std::string_view ext;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  auto tail = [&](std::string_view word) { return fmt::format(" (conflit {} {}){}", word, date, suffix); };
  std::string marks = tail(device_word);
  if (stem.size() + marks.size() + ext.size() > limit) {
    // Too long for a file name: the stem gives way first, then the extension, then the device
    // word; the date and the counter stay, so that the names of one file stay distinct.
    constexpr std::size_t kLeastStem = 8;
    const std::size_t others = tail("").size();
    if (others + ext.size() + kLeastStem > limit) {
      stem = name;
      ext = {};
    }
    if (marks.size() + ext.size() + kLeastStem > limit) {
      marks = tail(utf8::prefix(device_word, limit - others - ext.size() - kLeastStem));
    }
    stem = utf8::prefix(stem, limit - std::min(limit, marks.size() + ext.size()));
  }
  return fmt::format("{}{}{}", stem, marks, ext);
}

std::string conflict_remote_path(std::string_view file_path, std::string_view sync_zone,
                                 std::string_view copy_name) {
  auto slash = file_path.rfind('/');
  if (slash == std::string_view::npos) {
    return fmt::format("{}/{}", sync_zone, copy_name);
  }
  return fmt::format("{}/{}", file_path.substr(0, slash), copy_name);
}

}  // namespace tolvrane
