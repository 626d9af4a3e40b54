#pragma once
// HTTP-dates (IMF-fixdate, the obsolete RFC 850 form, asctime) read with full validation.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvrane {

// An HTTP-date in one of its three forms, as seconds since 1970; none when unreadable.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace tolvrane
