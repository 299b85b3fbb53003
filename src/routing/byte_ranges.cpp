/*
 * Parses a Range header against a resource of `size` bytes into clamped ranges, formats
 * Content-Range values and sums range lengths without overflow. parse_byte_ranges returns an empty
 * vector for an absent header. It returns kMalformed for bad syntax, and kNoOverlap when every
 * spec parsed but none selects a byte. Ranges keep header order and are neither merged nor sorted.
 */
#include "routing/byte_ranges.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace lista::routing {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-empty run of digits that fits in int64.
std::optional<std::int64_t> parse_count(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // This works because v*10+d fits exactly when v <= (max-d)/10, so the check runs before the
    // multiply can overflow.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string ByteRange::content_range(std::int64_t size) const {
  // The end is inclusive: start 0 with length 500 and size 1000 gives "bytes 0-499/1000".
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

Result<std::vector<ByteRange>, RangeError> parse_byte_ranges(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> ranges;
  // An empty header is not an error; the empty vector means no ranges were asked for.
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return fail(RangeError::kMalformed);
  std::string_view rest = header.substr(kUnit.size());
  bool dropped = false;
  bool any = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Empty elements, as in "bytes=0-1,,5-9", are skipped.
    const std::string_view one_range = trim(rest.substr(0, comma));
    if (!one_range.empty()) {
      any = true;
      const std::size_t dash = one_range.find('-');
      if (dash == std::string_view::npos) return fail(RangeError::kMalformed);
      const std::string_view first = trim(one_range.substr(0, dash));
      const std::string_view last = trim(one_range.substr(dash + 1));
      if (first.empty()) {
        // "-N": the final N bytes.
        auto suffix = parse_count(last);
        if (!suffix) return fail(RangeError::kMalformed);
        if (*suffix == 0 || size == 0) {
          dropped = true;  // a zero-length suffix selects nothing (RFC 9110 14.1.3)
        } else {
          // With size 1000, "-300" gives {700,300}, and "-5000" is clamped to {0,1000}.
          const std::int64_t n = std::min(*suffix, size);
          ranges.push_back({size - n, n});
        }
      } else {
        auto start = parse_count(first);
        if (!start) return fail(RangeError::kMalformed);
        // With size 1000, "200-" gives {200,800}, and "200-5000" clamps its end to 999.
        std::int64_t end = size - 1;
        if (!last.empty()) {
          auto e = parse_count(last);
          if (!e || *e < *start) return fail(RangeError::kMalformed);
          end = std::min(*e, size - 1);
        }
        // A start past the end drops that spec without failing the header. With size 0, every spec
        // is dropped this way.
        if (*start >= size) {
          dropped = true;
        } else {
          ranges.push_back({*start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // "bytes=" or "bytes= , " holds no spec at all.
  if (!any) return fail(RangeError::kMalformed);
  if (ranges.empty() && dropped) return fail(RangeError::kNoOverlap);
  return ranges;
}

std::int64_t total_length(const std::vector<ByteRange>& ranges) {
  std::int64_t n = 0;
  for (const auto& r : ranges) {
    // Overlapping ranges can sum past int64, so the total saturates instead of overflowing.
    if (r.length > std::numeric_limits<std::int64_t>::max() - n) {
      return std::numeric_limits<std::int64_t>::max();
    }
    n += r.length;
  }
  return n;
}

}  // namespace lista::routing
