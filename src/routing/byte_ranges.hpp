// Byte ranges of a Range header (RFC 9110 section 14.1.2, unit "bytes").
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lista::routing {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes 0-4/10"
  std::string content_range(std::int64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  kMalformed,  // not "bytes=" followed by well-formed ranges
  kNoOverlap,  // well-formed, but no range overlaps the content
};

// The ranges of `header` over content of `size` bytes, in the order given,
// clipped to the content; ranges that start past the end are dropped. An
// empty header gives no ranges. Numbers beyond 64 bits count as malformed.
Result<std::vector<ByteRange>, RangeError> parse_byte_ranges(std::string_view header, std::int64_t size);

// The sum of the lengths.
std::int64_t total_length(const std::vector<ByteRange>& ranges);

}  // namespace lista::routing
