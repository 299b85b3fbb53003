// DateTime: an instant with nanosecond precision, carried with an offset from
// UTC and, where known, a zone abbreviation. Values outside years 0..9999 and
// offsets of 24 h or more are representable (the JSON form refuses them).
// A plain value type; safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lista {

struct DateTime {
  std::int64_t seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;    // 0 .. 999'999'999
  std::int32_t offset = 0;   // seconds east of UTC
  std::string zone;          // abbreviation ("CET", "UTC"); empty when none

  // One reading of the system clock, in the local time zone (the C library's
  // zone handling, so TZ works as operators expect).
  static DateTime now();

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// "2025-03-09 17:05:03.25+01:00": the form stored in the database.
std::string formatStored(const DateTime& t);

// "2025-03-09 17:05:03.25 +0100 +0100": the form of the start-up lines.
std::string formatConsole(const DateTime& t);

// "2025-03-09T17:05:03.25+01:00" or "...Z" for a zero offset. Fails, with a
// reason ending in "year outside of range [0,9999]" or "timezone hour outside
// of range [0,23]", for values that form cannot hold.
Result<std::string, std::string> formatJson(const DateTime& t);
// formatJson appended to `out` (nothing is appended on failure).
Result<Ok, std::string> appendJson(std::string& out, const DateTime& t);
// formatJson written at `at`, which has room for kMaxJsonDate bytes: the
// length written, or 0 when the value has no JSON form (formatJson says why).
inline constexpr std::size_t kMaxJsonDate = 35;  // "9999-12-31T23:59:59.999999999+23:59"
std::size_t writeJson(char* at, const DateTime& t);

// The read-back rules for a stored date-time text (long form with "m=",
// trailing Z, the seven accepted forms). Empty when nothing matches.
std::optional<DateTime> parseStored(std::string_view text);
// The same rules without parseStored's shortcut for the form this service
// writes; parseStored gives the same result for every text.
std::optional<DateTime> parseStoredByRules(std::string_view text);

}  // namespace lista
