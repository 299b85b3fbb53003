/*
 * Table-driven checks of three helpers from the store's value module: formatDouble, which writes a
 * double as text; parseInteger, which reads base-10 text into an optional int64; and asInteger and
 * asText, which convert a Value of any storage kind. Each test walks a table of cases, and
 * SCOPED_TRACE labels the row that failed.
 */
#include "store/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lista::db {
namespace {

// The cases stay in plain form up to 100000 and switch to exponent form at 1e6 and below 0.0001.
// Every significant digit is kept, so 12345678.5 becomes 1.23456785e+07.
TEST(FormatDouble, ShortestTextInPlainOrExponentForm) {
  struct Case {
    double value;
    const char* text;
  } const cases[] = {
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {123456.5, "123456.5"},
      {2000.0, "2000"},
      {100000.0, "100000"},
      {1e6, "1e+06"},
      {12345678.5, "1.23456785e+07"},
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {1e20, "1e+20"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-1.5, "-1.5"},
      {-12345678.5, "-1.23456785e+07"},
      {-0.00001, "-1e-05"},
      {9.223372036854776e18, "9.223372036854776e+18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDouble(c.value), c.text);
    if (c.value != 0) {
      // Reading the text back with strtod must give the exact same double, so the output loses no
      // precision.
      EXPECT_EQ(std::strtod(formatDouble(c.value).c_str(), nullptr), c.value);
    }
  }
}

// Leading zeros are accepted. One past either int64 limit yields nullopt. So do whitespace, a lone
// or doubled sign, decimals, exponents, hex and digit separators.
TEST(ParseInteger, Base10WithOptionalSignThatFits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } const cases[] = {
      {"0", 0},
      {"12", 12},
      {"007", 7},
      {"+5", 5},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1A", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInteger(c.text), c.value);
  }
}

// A double converts to an integer only when it fits, so 2.0 gives 2 while 2.5 and 1e20 give
// nothing. Text and Bytes convert only when their whole content parses. Null and DateTime yield
// neither an integer nor text.
TEST(ValueConversion, IntegerAndTextFromEveryStorageClass) {
  struct Case {
    Value value;
    std::optional<std::int64_t> integer;
    std::optional<std::string> text;
  } const cases[] = {
      {Value{std::int64_t{-42}}, -42, "-42"},
      {Value{2.0}, 2, "2"},
      {Value{2.5}, std::nullopt, "2.5"},
      {Value{1e20}, std::nullopt, "1e+20"},
      {Value{std::string("17")}, 17, "17"},
      {Value{std::string("12 huevos")}, std::nullopt, "12 huevos"},
      {Value{std::string()}, std::nullopt, ""},
      {Value{Bytes{"8"}}, 8, "8"},
      {Value{Bytes{std::string("a\0b", 3)}}, std::nullopt, std::string("a\0b", 3)},
      {Value{std::monostate{}}, std::nullopt, std::nullopt},
      {Value{DateTime{0, 0, 0, "UTC"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace shows only the variant index, so rows of the same kind share a label.
    SCOPED_TRACE(c.value.index());
    EXPECT_EQ(asInteger(c.value), c.integer);
    EXPECT_EQ(asText(c.value), c.text);
  }
}

}  // namespace
}  // namespace lista::db
