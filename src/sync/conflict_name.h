#pragma once
// How a conflict copy is named and where it goes: the device word, the date, the copy's name
// next to the file and its remote path.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace tolvrane {

// The device as it appears in conflict names: the characters that file names cannot hold on
// every system replaced by "-", white space trimmed, "poste" when nothing is left.
std::string conflict_device_word(std::string_view device_name);

// The local date and time of a conflict, "2024-03-05 14h07".
std::string conflict_date(std::time_t when);

// "{stem} (conflit {device} {date}){ext}"; a dot at the very start is no extension. The second
// and later free names of the same minute get " (n)" after the parenthesis. A name that would
// pass 255 bytes is shortened at a character boundary: the stem first, then the extension, then
// the device word. `max_bytes` (at least 64) bounds it lower for a server that refuses long names.
std::string conflict_name(std::string_view name, std::string_view device_word, std::string_view date,
                          unsigned counter = 1, std::size_t max_bytes = 255);

// The copy's remote path: the folder of `file_path` (the zone when it has no "/"), "/" and the name.
std::string conflict_remote_path(std::string_view file_path, std::string_view sync_zone,
                                 std::string_view copy_name);

}  // namespace tolvrane
