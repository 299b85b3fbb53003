/*
 * Tests parse_byte_ranges, which turns a Range header and a resource size into ByteRange values of
 * start and length, or a RangeError. It also tests content_range and total_length. Each table row
 * gives a header, a size, and either the expected ranges or the expected error, with kMalformed as
 * the default. Cases cover suffix ranges, clamping of ends past the size, dropping of
 * non-overlapping ranges and syntax failures.
 */
#include "routing/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace lista::routing {
namespace {

TEST(ParseByteRanges, Table) {
  struct Case {
    const char* header;
    std::int64_t size;
    std::optional<std::vector<ByteRange>> ranges;  // nullopt: see error
    RangeError error = RangeError::kMalformed;
  };
  using V = std::vector<ByteRange>;
  // Worked values for size 10: "bytes=-3" is start 7 length 3, "bytes=8-30" clamps to length 2,
  // and "bytes=-30" covers all ten bytes. An empty header is a success with no ranges. A range
  // starting at or past the size is dropped, and kNoOverlap is returned only when none remain. A
  // size of 0 makes every range miss. Spaces and empty items between commas are tolerated.
  const Case cases[] = {
      {"", 10, V{}},
      {"bytes=0-4", 10, V{{0, 5}}},
      {"bytes=5-", 10, V{{5, 5}}},
      {"bytes=-3", 10, V{{7, 3}}},
      {"bytes=-30", 10, V{{0, 10}}},
      {"bytes=8-30", 10, V{{8, 2}}},
      {"bytes=9-9", 10, V{{9, 1}}},
      {"bytes=0-9,0-9", 10, V{{0, 10}, {0, 10}}},
      {"bytes=6-7, 0-1 ,,", 10, V{{6, 2}, {0, 2}}},
      {"bytes=0-1,20-", 10, V{{0, 2}}},  // a range past the end is dropped
      {"bytes=20-", 10, std::nullopt, RangeError::kNoOverlap},
      {"bytes=10-10", 10, std::nullopt, RangeError::kNoOverlap},
      {"bytes=-0", 10, std::nullopt, RangeError::kNoOverlap},
      {"bytes=0-", 0, std::nullopt, RangeError::kNoOverlap},
      {"bytes=0-99999999999999999999", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=5-4", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=,", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=-", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=a-b", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=+1-2", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=1", 10, std::nullopt, RangeError::kMalformed},
      {"bytes=0-4,x", 10, std::nullopt, RangeError::kMalformed},
      {"Bytes=0-4", 10, std::nullopt, RangeError::kMalformed},
      {"items=0-4", 10, std::nullopt, RangeError::kMalformed},
      {"bytes 0-4", 10, std::nullopt, RangeError::kMalformed},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_ranges(c.header, c.size);
    if (c.ranges) {
      ASSERT_TRUE(r.ok()) << c.header;
      EXPECT_EQ(*r, *c.ranges) << c.header;
    } else {
      ASSERT_FALSE(r.ok()) << c.header;
      EXPECT_EQ(r.error(), c.error) << c.header;
    }
  }
}

TEST(ByteRange, ContentRangeAndTotal) {
  // Bounds are printed inclusive, so start 0 length 5 becomes 0-4.
  EXPECT_EQ((ByteRange{0, 5}).content_range(10), "bytes 0-4/10");
  EXPECT_EQ((ByteRange{9, 1}).content_range(10), "bytes 9-9/10");
  EXPECT_EQ(total_length({{0, 10}, {0, 10}}), 20);
  // Two INT64_MAX lengths would overflow when added, so total_length caps the sum at INT64_MAX.
  EXPECT_EQ(total_length({{0, INT64_MAX}, {0, INT64_MAX}}), INT64_MAX) << "saturates";
}

}  // namespace
}  // namespace lista::routing
