/*
 * Formats and parses HTTP dates. format_http_date splits Unix seconds into whole days and time of
 * day, converts the days with the civil-date helpers and writes the IMF-fixdate form.
 * parse_http_date tries the IMF-fixdate, RFC 850 and asctime forms in turn. Each parser uses a
 * Scanner that consumes fixed tokens into Fields, and converts them to Unix seconds only after
 * range checks. Any token mismatch or trailing text rejects that form.
 */
#include "http/http_date.hpp"

#include <array>
#include <cstdio>

#include "common/civil_date.hpp"

namespace lista::http {
namespace {

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 7> kDays = {"Sun"sv, "Mon"sv, "Tue"sv, "Wed"sv,
                                                   "Thu"sv, "Fri"sv, "Sat"sv};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday"sv,   "Monday"sv, "Tuesday"sv, "Wednesday"sv,
                                                       "Thursday"sv, "Friday"sv, "Saturday"sv};
constexpr std::array<std::string_view, 12> kMonths = {"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                                                      "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};

using civil::civil_from_days;
using civil::days_from_civil;
using civil::is_leap;
using Civil = civil::Date;

unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; callers take it from Scanner::month, which yields only those values.
  return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

// A small cursor over the text; each step consumes a fixed token or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  bool literal(std::string_view lit) {
    // The match is case-sensitive, so "sun" or "gmt" fail.
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` decimal digits.
  std::optional<unsigned> digits(std::size_t n) {
    // digits(2) on "08:49" yields 8 and leaves ":49". On "8:" it fails and consumes nothing.
    if (s_.size() < n) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    s_.remove_prefix(n);
    return v;
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, unsigned* index = nullptr) {
    // Names are tried in array order. No name in these arrays is a prefix of another in the same
    // array, so the first match is the only one.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        if (index) *index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }
  std::optional<unsigned> month() {
    unsigned m = 0;
    if (!one_of(kMonths, &m)) return std::nullopt;
    // Index 0 (Jan) becomes month 1.
    return m + 1;
  }

 private:
  std::string_view s_;
};

struct Fields {
  std::int64_t year = 0;
  std::optional<unsigned> month, day, hour, minute, second;
};

// Each part needs exactly two digits; ranges are checked later by to_seconds.
bool time_of_day(Scanner& sc, Fields& f) {
  f.hour = sc.digits(2);
  if (!f.hour || !sc.literal(":")) return false;
  f.minute = sc.digits(2);
  if (!f.minute || !sc.literal(":")) return false;
  f.second = sc.digits(2);
  return f.second.has_value();
}

std::optional<std::int64_t> to_seconds(const Fields& f) {
  // The day is checked against the month length, so 29 Feb passes only in leap years. Second 60
  // passes and adds as a whole minute's worth, so 23:59:60 equals the next day's 00:00:00.
  if (!f.month || !f.day || !f.hour || !f.minute || !f.second) return std::nullopt;
  // Second 60 is a leap second (RFC 5322 time-of-day allows it).
  if (*f.day < 1 || *f.day > days_in_month(f.year, *f.month) || *f.hour > 23 || *f.minute > 59 ||
      *f.second > 60) {
    return std::nullopt;
  }
  return days_from_civil(f.year, *f.month, *f.day) * 86400 + *f.hour * 3600 + *f.minute * 60 + *f.second;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::int64_t> parse_imf(std::string_view text) {
  Scanner sc(text);
  Fields f;
  if (!sc.one_of(kDays) || !sc.literal(", ")) return std::nullopt;
  f.day = sc.digits(2);
  if (!f.day || !sc.literal(" ")) return std::nullopt;
  f.month = sc.month();
  if (!f.month || !sc.literal(" ")) return std::nullopt;
  auto year = sc.digits(4);
  if (!year || !sc.literal(" ")) return std::nullopt;
  f.year = *year;
  if (!time_of_day(sc, f) || !sc.literal(" GMT") || !sc.done()) return std::nullopt;
  return to_seconds(f);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<std::int64_t> parse_rfc850(std::string_view text) {
  Scanner sc(text);
  Fields f;
  if (!sc.one_of(kLongDays) || !sc.literal(", ")) return std::nullopt;
  f.day = sc.digits(2);
  if (!f.day || !sc.literal("-")) return std::nullopt;
  f.month = sc.month();
  if (!f.month || !sc.literal("-")) return std::nullopt;
  auto year = sc.digits(2);
  if (!year || !sc.literal(" ")) return std::nullopt;
  // Two-digit years pivot at 69: 94 becomes 1994 and 68 becomes 2068.
  f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
  if (!time_of_day(sc, f) || !sc.literal(" GMT") || !sc.done()) return std::nullopt;
  return to_seconds(f);
}

// Sun Nov  6 08:49:37 1994
std::optional<std::int64_t> parse_asctime(std::string_view text) {
  Scanner sc(text);
  Fields f;
  if (!sc.one_of(kDays) || !sc.literal(" ")) return std::nullopt;
  f.month = sc.month();
  if (!f.month || !sc.literal(" ")) return std::nullopt;
  // asctime pads a one-digit day with a space. "Nov  6" takes the extra space and one digit, while
  // "Nov 16" and "Nov 06" take two digits.
  f.day = sc.literal(" ") ? sc.digits(1) : sc.digits(2);
  if (!f.day || !sc.literal(" ")) return std::nullopt;
  if (!time_of_day(sc, f) || !sc.literal(" ")) return std::nullopt;
  auto year = sc.digits(4);
  if (!year || !sc.done()) return std::nullopt;
  f.year = *year;
  return to_seconds(f);
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  // Division truncates toward zero, so -1 second gives days 0 and secs -1. The correction makes
  // that day -1 at 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  // 1970-01-01 was a Thursday.
  const std::int64_t wd = ((days % 7) + 7 + 4) % 7;
  // Years outside 0..9999 do not fit the four-digit template, so snprintf writes them with as many
  // digits and a sign as they need.
  if (c.year < 0 || c.year > 9999) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT",
                                kDays[static_cast<std::size_t>(wd)].data(), c.day, kMonths[c.month - 1].data(),
                                static_cast<long long>(c.year), static_cast<long long>(secs / 3600),
                                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    // A negative snprintf result yields an empty string.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width, written in place.
  std::string out = "Ddd, 00 Mmm 0000 00:00:00 GMT";
  auto two = [&out](std::size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kDays[static_cast<std::size_t>(wd)]);
  two(5, c.day);
  out.replace(8, 3, kMonths[c.month - 1]);
  const auto year = static_cast<unsigned>(c.year);
  // 1994 is written as "19" at offset 12 and "94" at 14.
  two(12, year / 100);
  two(14, year % 100);
  two(17, static_cast<unsigned>(secs / 3600));
  two(20, static_cast<unsigned>(secs / 60 % 60));
  two(23, static_cast<unsigned>(secs % 60));
  return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // The forms differ in their opening tokens (short day and comma, long day and comma, short day
  // and space), so at most one parser can match. nullopt means no form matched or the fields were
  // out of range.
  if (auto t = parse_imf(text)) return t;
  if (auto t = parse_rfc850(text)) return t;
  return parse_asctime(text);
}

}  // namespace lista::http
