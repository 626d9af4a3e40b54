#include "sync/conflict_name.h"

#include <fmt/format.h>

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
                          unsigned counter) {
  const std::string suffix = counter > 1 ? fmt::format(" ({})", counter) : std::string();
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    return fmt::format("{} (conflit {} {}){}{}", name.substr(0, dot), device_word, date, suffix, name.substr(dot));
  }
  return fmt::format("{} (conflit {} {}){}", name, device_word, date, suffix);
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
