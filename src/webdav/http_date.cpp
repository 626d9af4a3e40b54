/*
 * Reads and writes HTTP-dates as seconds since 1970. parse_http_date tries the three accepted
 * forms in turn, each through a fresh Cursor that must consume the whole text and fill a Fields
 * record. It then checks ranges, the day against its month and the weekday against the date before
 * converting through days_from_civil. format_http_date works the other way, walking years and
 * months forward from 1970, and writes only the IMF-fixdate form. Both directions share the name
 * tables, so their order (Sunday first, January first) fixes the indices each uses.
 */
#include "webdav/http_date.h"

#include <array>
#include <string>

namespace tolvrane {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gregorian rule: 1900 is divisible by 100 but not by 400, so it is not leap; 2000 is.
bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` is 1-based (1 to 12); February takes 29 only in a leap year.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// A small cursor over the text; every reader consumes exactly what the grammar allows.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Compared byte by byte: the literals are a few bytes long, and a call to memcmp for each of
  // them was most of the cost of reading a listing's dates.
  bool literal(std::string_view s) {
    // pos_ never passes the text's size, so this subtraction cannot wrap.
    if (text_.size() - pos_ < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (text_[pos_ + i] != s[i]) return false;
    }
    // The cursor moves only on a full match; a failed literal leaves pos_ unchanged, so `name` can
    // try the next candidate from the same place.
    pos_ += s.size();
    return true;
  }
  // Exactly `count` decimal digits.
  bool digits(std::size_t count, int& value) {
    // On failure neither pos_ nor `value` changes; at most four digits are read (9999), which fits
    // an int.
    if (text_.size() - pos_ < count) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    value = v;
    return true;
  }
  // One of the names; the index of the one that matched.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    // The first matching name wins and is consumed.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // "HH:MM:SS"
  bool time_of_day(int& h, int& m, int& s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int weekday = 0;
  int year = 0;
  // parse_http_date adds 1 to this index to get the civil month.
  int month = 0;  // 0-based index
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Example: "Sun, 06 Nov 1994 08:49:37 GMT".
bool read_imf_fixdate(std::string_view text, Fields& f) {
  Cursor c(text);
  return c.name(kShortDays, f.weekday) && c.literal(", ") && c.digits(2, f.day) && c.literal(" ") &&
         c.name(kMonths, f.month) && c.literal(" ") && c.digits(4, f.year) && c.literal(" ") &&
         c.time_of_day(f.hour, f.minute, f.second) && c.literal(" GMT") && c.at_end();
}

bool read_rfc850(std::string_view text, Fields& f) {
  Cursor c(text);
  int yy = 0;
  if (!(c.name(kLongDays, f.weekday) && c.literal(", ") && c.digits(2, f.day) && c.literal("-") &&
        c.name(kMonths, f.month) && c.literal("-") && c.digits(2, yy) && c.literal(" ") &&
        c.time_of_day(f.hour, f.minute, f.second) && c.literal(" GMT") && c.at_end())) {
    return false;
  }
  // Two-digit year window: 69 becomes 2069, 70 becomes 1970.
  f.year = yy < 70 ? 2000 + yy : 1900 + yy;
  return true;
}

bool read_asctime(std::string_view text, Fields& f) {
  Cursor c(text);
  if (!(c.name(kShortDays, f.weekday) && c.literal(" ") && c.name(kMonths, f.month) && c.literal(" "))) {
    return false;
  }
  // The day of month is two digits or a blank and one digit.
  if (!(c.literal(" ") ? c.digits(1, f.day) : c.digits(2, f.day))) return false;
  return c.literal(" ") && c.time_of_day(f.hour, f.minute, f.second) && c.literal(" ") && c.digits(4, f.year) &&
         c.at_end();
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Howard Hinnant's algorithm: years counted from March so that the leap day comes last.
  year -= month <= 2 ? 1 : 0;
  // Rounds toward minus infinity, so negative years land in the right 400-year era.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Months are counted from March = 0; (153 * m + 2) / 5 gives the days before month m in that
  // order.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days. Traced for 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  Fields f;
  // A failed reader may leave Fields partly written, but any reader that succeeds writes every
  // field.
  if (!read_imf_fixdate(text, f) && !read_rfc850(text, f) && !read_asctime(text, f)) return std::nullopt;
  const unsigned month = static_cast<unsigned>(f.month) + 1;
  // Years before 1970 are refused, so `days` below is never negative.
  if (f.year < 1970 || f.year > 9999) return std::nullopt;
  // Example: 29 Feb 1900 is rejected because 1900 is not a leap year.
  if (f.day < 1 || static_cast<unsigned>(f.day) > days_in_month(f.year, month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const std::int64_t days = days_from_civil(f.year, month, static_cast<unsigned>(f.day));
  // 1970-01-01 was a Thursday (index 4 from Sunday).
  if ((days + 4) % 7 != f.weekday) return std::nullopt;
  // Example: 9075 * 86400 + 8 * 3600 + 49 * 60 + 37 = 784111777.
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<std::string> format_http_date(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86400;
  // The upper bound keeps the year at four digits.
  if (seconds < 0 || seconds >= 253402300800) return std::nullopt;  // 10000-01-01
  std::int64_t days = seconds / kDay;
  const std::int64_t in_day = seconds % kDay;
  const std::string_view weekday = kShortDays[static_cast<std::size_t>((days + 4) % 7)];  // 1970-01-01: Thursday
  std::int64_t year = 1970;
  while (days >= (is_leap(year) ? 366 : 365)) days -= is_leap(year++) ? 366 : 365;
  unsigned month = 1;
  while (days >= days_in_month(year, month)) days -= days_in_month(year, month++);
  // Only valid for 0 to 99; every value passed here is below 60.
  auto two = [](std::int64_t v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); };
  std::string out(weekday);
  out += ", " + two(days + 1) + " " + std::string(kMonths[month - 1]) + " " + std::to_string(year) + " " +
         two(in_day / 3600) + ":" + two(in_day / 60 % 60) + ":" + two(in_day % 60) + " GMT";
  return out;
}

}  // namespace tolvrane
