// HTTP dates (RFC 9110 section 5.6.7): formatting in the preferred
// IMF-fixdate form and parsing of the three forms a recipient must accept.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lista::http {

// "Sun, 09 Mar 2025 16:05:03 GMT" for a count of seconds since the Unix
// epoch. Years outside 0..9999 are written with as many digits as they need.
std::string format_http_date(std::int64_t unix_seconds);

// Seconds since the Unix epoch for an IMF-fixdate ("Sun, 09 Mar 2025
// 16:05:03 GMT"), an RFC 850 date ("Sunday, 09-Mar-25 16:05:03 GMT"; two-digit
// years 69..99 are 19xx, 00..68 are 20xx) or an asctime date ("Sun Mar  9
// 16:05:03 2025"). The weekday name must be a valid one but is not checked
// against the date. Anything else, or an impossible date or time, is nullopt.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace lista::http
