/*
 * Checks parse_http_date, which reads the three HTTP date forms into seconds since the Unix epoch
 * and returns nullopt for anything else. The tables pin the two-digit-year rule of the RFC 850
 * form, leap years, and that the weekday must agree with the date. Each row's input is streamed on
 * failure.
 */
#include <gtest/gtest.h>

#include "webdav/http_date.h"

namespace tolvrane {
namespace {

// The IMF-fixdate, RFC 850 and asctime forms of one instant give the same count. asctime accepts a
// day padded with a space or with a zero, and four-digit years run up to 9999.
TEST(HttpDate, TheThreeForms) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Wed, 16 Dec 2026 05:39:09 GMT", 1797399549},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_http_date(in), out) << in;
}

// Two-digit years 70 to 99 are read as 19xx and 00 to 69 as 20xx. A weekday that fits only the
// other century is refused, as is a four-digit year in this form.
TEST(HttpDate, Rfc850CenturyRule) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},                 // 70 is 1970
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},         // 00 is 2000
      {"Tuesday, 31-Dec-69 00:00:00 GMT", 3155673600},         // 69 is 2069
      {"Wednesday, 31-Dec-69 23:59:59 GMT", std::nullopt},     // not 1969: that would be a Wednesday
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},      // four digits do not belong here
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_http_date(in), out) << in;
}

// The Gregorian leap rule holds in all three forms: a year divisible by 4 is a leap year, except a
// century not divisible by 400.
TEST(HttpDate, LeapDays) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},  // divisible by 400
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},  // divisible by 100 only
      {"Thu Feb 29 12:00:00 2024", 1709208000},
      {"Thursday, 29-Feb-24 12:00:00 GMT", 1709208000},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_http_date(in), out) << in;
}

// Parsing is strict. It refuses a wrong weekday, instants before the epoch, any zone but
// upper-case GMT, a wrong case of a day or month name, and unpadded or out-of-range fields,
// including second 60. It also refuses extra, leading or trailing blanks, other formats and
// trailing text.
TEST(HttpDate, RefusedTexts) {
  const char* cases[] = {
      "Mon, 06 Nov 1994 08:49:37 GMT",   // wrong weekday
      "Monday, 06-Nov-94 08:49:37 GMT",  // wrong weekday
      "Mon Nov  6 08:49:37 1994",        // wrong weekday
      "Wed, 31 Dec 1969 23:59:59 GMT",   // before 1970
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "Sun, 06 Nov 1994 08:49:37",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 November 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun,  06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Thu, 31 Apr 1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun, 06-Nov-94 08:49:37 GMT",  // a short day name in the RFC 850 form
      "Sun, 06 Nov 1994 08:49:37 +0000",
      "1994-11-06T08:49:37Z",
      "784111777",
      "",
      "Sun, 06 Nov 1994 08:49:37 GMTx",
  };
  for (const char* in : cases) EXPECT_EQ(parse_http_date(in), std::nullopt) << in;
}

}  // namespace
}  // namespace tolvrane
