#include "common/datetime.hpp"

#include <time.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/civil_date.hpp"

namespace lista {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

using civil::civil_from_days;
using civil::days_from_civil;
using Civil = civil::Date;

int daysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && civil::is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// The wall-clock reading of a value in its own offset.
struct Wall {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Wall wallClock(const DateTime& t) {
  // Split before adding so that no value of seconds or offset overflows.
  std::int64_t days = floorDiv(t.seconds, kSecondsPerDay) + floorDiv(t.offset, kSecondsPerDay);
  std::int64_t sod = floorMod(t.seconds, kSecondsPerDay) + floorMod(t.offset, kSecondsPerDay);
  if (sod >= kSecondsPerDay) {
    sod -= kSecondsPerDay;
    ++days;
  }
  // Consecutive values mostly fall on the same day (a listing, a log).
  thread_local std::int64_t last_days = 0;
  thread_local Civil last = civil_from_days(0);
  if (days != last_days) {
    last = civil_from_days(days);
    last_days = days;
  }
  const Civil c = last;
  const auto s = static_cast<unsigned>(sod);
  return {c.year, c.month, c.day, s / 3600, s / 60 % 60, s % 60};
}

// Two decimal digits of v (below 100).
void put2(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

void appendNumber(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = static_cast<int>(sizeof buf);
  do {
    buf[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (static_cast<int>(sizeof buf) - n < width) buf[--n] = '0';
  out.append(buf + n, sizeof buf - static_cast<std::size_t>(n));
}

void appendYear(std::string& out, std::int64_t year) {
  std::uint64_t abs = static_cast<std::uint64_t>(year);
  if (year < 0) {
    out.push_back('-');
    abs = 0 - abs;
  }
  appendNumber(out, abs, 4);
}

// "YYYY" for years 0..9999.
char* writeYear4(char* at, std::int64_t year) {
  put2(at, static_cast<unsigned>(year / 100));
  put2(at + 2, static_cast<unsigned>(year % 100));
  return at + 4;
}

// "-MM-DD" + sep + "hh:mm:ss" and the fraction without its trailing zeros,
// if any (at most 25 bytes); returns the end.
char* writeAfterYear(char* at, const Wall& w, std::int32_t nanos, char sep) {
  at[0] = '-';
  put2(at + 1, w.month);
  at[3] = '-';
  put2(at + 4, w.day);
  at[6] = sep;
  put2(at + 7, w.hour);
  at[9] = ':';
  put2(at + 10, w.minute);
  at[12] = ':';
  put2(at + 13, w.second);
  at += 15;
  if (nanos == 0) return at;
  *at++ = '.';
  const auto v = static_cast<std::uint32_t>(nanos);
  put2(at, v / 10'000'000);
  put2(at + 2, v / 100'000 % 100);
  put2(at + 4, v / 1'000 % 100);
  put2(at + 6, v / 10 % 100);
  at[8] = static_cast<char>('0' + v % 10);
  at += 9;
  while (at[-1] == '0') --at;
  return at;
}

// "+hh:mm" (colon) or "+hhmm" for offsets under 100 hours; seconds of the
// offset are dropped. Returns the end.
char* writeOffset(char* at, std::int32_t offset, bool colon) {
  const std::int32_t minutes = offset / 60;
  const auto m = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
  *at++ = minutes < 0 ? '-' : '+';
  put2(at, m / 60);
  at += 2;
  if (colon) *at++ = ':';
  put2(at, m % 60);
  return at + 2;
}

// "YYYY-MM-DD" + sep + "hh:mm:ss" and the fraction, if any.
void appendDateClock(std::string& out, const DateTime& t, char sep) {
  const Wall w = wallClock(t);
  char buf[32];
  char* at = buf;
  if (w.year < 0 || w.year > 9999) {
    appendYear(out, w.year);
  } else {
    at = writeYear4(at, w.year);
  }
  at = writeAfterYear(at, w, t.nanos, sep);
  out.append(buf, static_cast<std::size_t>(at - buf));
}

// "+hh:mm" (colon) or "+hhmm"; seconds of the offset are dropped.
void appendOffset(std::string& out, std::int32_t offset, bool colon) {
  const std::int64_t minutes = offset / 60;
  const auto abs_minutes = static_cast<std::uint64_t>(minutes < 0 ? -minutes : minutes);
  const std::uint64_t hours = abs_minutes / 60;
  if (hours >= 100) {  // only values that no real zone has
    out.push_back(minutes < 0 ? '-' : '+');
    appendNumber(out, hours, 2);
    if (colon) out.push_back(':');
    appendNumber(out, abs_minutes % 60, 2);
    return;
  }
  char buf[6];
  out.append(buf, static_cast<std::size_t>(writeOffset(buf, offset, colon) - buf));
}

// --- Parsing --------------------------------------------------------------

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  bool has_offset = false;
  std::int32_t offset = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ == s_.size(); }
  std::string_view rest() const { return s_.substr(i_); }

  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool digit(int& v) {
    if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = s_[i_++] - '0';
      return true;
    }
    return false;
  }

  // Exactly n digits.
  bool number(int n, int& v) {
    v = 0;
    for (int k = 0; k < n; ++k) {
      int d = 0;
      if (!digit(d)) return false;
      v = v * 10 + d;
    }
    return true;
  }

  // One or two digits.
  bool shortNumber(int& v) {
    if (!digit(v)) return false;
    int d = 0;
    if (digit(d)) v = v * 10 + d;
    return true;
  }

  // "." or "," and one or more digits, of which the first nine count. Absent
  // when the separator is not followed by a digit.
  void fraction(int& nanos) {
    if (i_ + 1 >= s_.size() || (s_[i_] != '.' && s_[i_] != ',') || s_[i_ + 1] < '0' || s_[i_ + 1] > '9') {
      return;
    }
    ++i_;
    int scale = 100'000'000;
    int d = 0;
    nanos = 0;
    while (digit(d)) {
      nanos += d * scale;
      scale /= 10;
    }
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool scanDate(Scanner& sc, Fields& f) {
  return sc.number(4, f.year) && sc.literal('-') && sc.number(2, f.month) && sc.literal('-') &&
         sc.number(2, f.day);
}

bool scanClock(Scanner& sc, Fields& f, bool seconds) {
  if (!sc.shortNumber(f.hour) || !sc.literal(':') || !sc.number(2, f.minute)) return false;
  if (!seconds) return true;
  if (!sc.literal(':') || !sc.number(2, f.second)) return false;
  sc.fraction(f.nanos);
  return true;
}

// Sign, two-digit hours, optional ":", two-digit minutes.
bool scanOffset(Scanner& sc, Fields& f, bool colon) {
  int sign = 0;
  if (sc.literal('+')) {
    sign = 1;
  } else if (sc.literal('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hours = 0, minutes = 0;
  if (!sc.number(2, hours) || (colon && !sc.literal(':')) || !sc.number(2, minutes)) return false;
  // Offsets of up to 24 hours are read, so that such a value can be reported
  // where it is written out rather than lost here.
  if (hours > 24 || minutes > 59) return false;
  f.has_offset = true;
  f.offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

bool inRange(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= daysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// Seconds since the epoch of the fields' date and clock, read at `offset`.
std::int64_t instant(const Fields& f, std::int32_t offset) {
  return days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
             kSecondsPerDay +
         f.hour * 3600 + f.minute * 60 + f.second - offset;
}

DateTime utcValue(const Fields& f) { return {instant(f, 0), f.nanos, 0, "UTC"}; }

// A value read with (or without) an offset: UTC when the offset is zero,
// otherwise a fixed offset with no abbreviation.
DateTime offsetValue(const Fields& f) {
  if (!f.has_offset || f.offset == 0) return utcValue(f);
  return {instant(f, f.offset), f.nanos, f.offset, ""};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isAbbreviation(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "2025-03-09 17:05:03.25 +0100 CET m=+0.000000001": the text a clock value
// prints as, with its monotonic reading after "m=".
std::optional<DateTime> parseLongForm(std::string_view s) {
  const std::size_t m = s.find("m=");
  if (m != std::string_view::npos && m > 0) s = s.substr(0, m);
  s = trim(s);

  Scanner sc(s);
  Fields f;
  if (!scanDate(sc, f) || !sc.literal(' ') || !scanClock(sc, f, true) || !sc.literal(' ') ||
      !scanOffset(sc, f, false) || !sc.literal(' ')) {
    return std::nullopt;
  }
  const std::string_view zone = sc.rest();
  if (!isAbbreviation(zone) || !inRange(f)) return std::nullopt;

  if (zone == "UTC") return utcValue(f);

  DateTime t{instant(f, f.offset), f.nanos, f.offset, std::string(zone)};
  // When the local zone reads the same at that instant, the value is a local
  // one; the local zone's own name is kept.
  const time_t secs = static_cast<time_t>(t.seconds);
  struct tm local {};
  if (localtime_r(&secs, &local) != nullptr && local.tm_gmtoff == t.offset && local.tm_zone != nullptr &&
      zone == local.tm_zone) {
    t.zone = local.tm_zone;
  }
  return t;
}

// The seven plain forms, in the order they are tried.
std::optional<DateTime> parsePlainForms(std::string_view s) {
  struct Form {
    char sep;
    bool seconds;
    bool offset;
    bool clock;
  };
  static constexpr std::array<Form, 7> kForms = {{
      {' ', true, true, true},
      {'T', true, true, true},
      {' ', true, false, true},
      {'T', true, false, true},
      {' ', false, false, true},
      {'T', false, false, true},
      {' ', false, false, false},
  }};
  for (const Form& form : kForms) {
    Scanner sc(s);
    Fields f;
    if (!scanDate(sc, f)) return std::nullopt;  // every form starts with the date
    if (form.clock && (!sc.literal(form.sep) || !scanClock(sc, f, form.seconds))) continue;
    if (form.offset && !scanOffset(sc, f, true)) continue;
    if (!sc.atEnd() || !inRange(f)) continue;
    return offsetValue(f);
  }
  return std::nullopt;
}

}  // namespace

DateTime DateTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  DateTime t{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec), 0, ""};
  if (localtime_r(&ts.tv_sec, &local) != nullptr) {
    t.offset = static_cast<std::int32_t>(local.tm_gmtoff);
    if (local.tm_zone != nullptr) t.zone = local.tm_zone;
  }
  return t;
}

std::string formatStored(const DateTime& t) {
  std::string out;
  out.reserve(36);
  appendDateClock(out, t, ' ');
  appendOffset(out, t.offset, true);
  return out;
}

std::string formatConsole(const DateTime& t) {
  std::string out;
  out.reserve(48);
  appendDateClock(out, t, ' ');
  out.push_back(' ');
  appendOffset(out, t.offset, false);
  out.push_back(' ');
  if (t.zone.empty()) {
    appendOffset(out, t.offset, false);
  } else {
    out.append(t.zone);
  }
  return out;
}

std::size_t writeJson(char* at, const DateTime& t) {
  if (t.offset <= -kSecondsPerDay || t.offset >= kSecondsPerDay) return 0;
  const Wall w = wallClock(t);
  if (w.year < 0 || w.year > 9999) return 0;
  char* p = writeAfterYear(writeYear4(at, w.year), w, t.nanos, 'T');
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    p = writeOffset(p, t.offset, true);
  }
  return static_cast<std::size_t>(p - at);
}

Result<Ok, std::string> appendJson(std::string& out, const DateTime& t) {
  char buf[kMaxJsonDate];
  const std::size_t n = writeJson(buf, t);
  if (n == 0) {
    const Wall w = wallClock(t);  // the year is the first thing checked
    if (w.year < 0 || w.year > 9999)
      return fail(std::string("DateTime.formatJson: year outside of range [0,9999]"));
    return fail(std::string("DateTime.formatJson: timezone hour outside of range [0,23]"));
  }
  out.append(buf, n);
  return Ok{};
}

Result<std::string, std::string> formatJson(const DateTime& t) {
  std::string out;
  out.reserve(36);
  auto r = appendJson(out, t);
  if (!r) return fail(std::move(r.error()));
  return out;
}

namespace {

bool hasThreeSpaces(std::string_view text) {
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

// "2025-03-09 17:05:03.25+01:00", the form this service stores (a fraction
// of one to nine digits, or none), read by position. Empty when the text is
// not exactly in that form or a field is out of range: the general rules then
// decide, so this only ever gives what they would.
std::optional<DateTime> parseOwnForm(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 25 || n > 35) return std::nullopt;
  const char* c = s.data();
  const auto two = [c](std::size_t i) -> int {
    const unsigned hi = static_cast<unsigned char>(c[i]) - '0';
    const unsigned lo = static_cast<unsigned char>(c[i + 1]) - '0';
    return hi < 10 && lo < 10 ? static_cast<int>(hi * 10 + lo) : -1;
  };
  if (c[4] != '-' || c[7] != '-' || c[10] != ' ' || c[13] != ':' || c[16] != ':') return std::nullopt;
  const std::size_t zone = n - 6;  // "+hh:mm"
  if ((c[zone] != '+' && c[zone] != '-') || c[zone + 3] != ':') return std::nullopt;
  Fields f;
  const int century = two(0), year = two(2);
  f.month = two(5);
  f.day = two(8);
  f.hour = two(11);
  f.minute = two(14);
  f.second = two(17);
  const int hours = two(zone + 1), minutes = two(zone + 4);
  if (century < 0 || year < 0 || f.month < 0 || f.day < 0 || f.hour < 0 || f.minute < 0 || f.second < 0 ||
      hours < 0 || minutes < 0) {
    return std::nullopt;
  }
  f.year = century * 100 + year;
  if (zone != 19) {
    if (c[19] != '.' || zone == 20) return std::nullopt;
    int scale = 100'000'000;
    for (std::size_t i = 20; i < zone; ++i) {
      const unsigned d = static_cast<unsigned char>(c[i]) - '0';
      if (d >= 10) return std::nullopt;
      f.nanos += static_cast<int>(d) * scale;
      scale /= 10;
    }
  }
  if (hours > 24 || minutes > 59 || !inRange(f)) return std::nullopt;
  f.has_offset = true;
  f.offset = (c[zone] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return offsetValue(f);
}

}  // namespace

std::optional<DateTime> parseStored(std::string_view text) {
  if (auto t = parseOwnForm(text)) return t;
  return parseStoredByRules(text);
}

std::optional<DateTime> parseStoredByRules(std::string_view text) {
  // The long form separates date, time, offset and zone by spaces: a text
  // with fewer than three (every text this service writes) cannot be one.
  if (hasThreeSpaces(text)) {
    if (auto t = parseLongForm(text)) return t;
  }
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return parsePlainForms(text);
}

}  // namespace lista
