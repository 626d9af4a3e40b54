#pragma once
// HTTP-dates (IMF-fixdate, the obsolete RFC 850 form, asctime) read with full validation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvrane {

// An HTTP-date in one of its three forms, as seconds since 1970; none when unreadable.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The IMF-fixdate of a time in seconds since 1970 ("Sun, 06 Nov 1994 08:49:37 GMT"); none for a
// time before 1970 or past the year 9999.
std::optional<std::string> format_http_date(std::int64_t seconds);

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace tolvrane
