// The escapings every handler shares.
#include "http/escaping.hpp"

#include <gtest/gtest.h>

namespace lista::http {
namespace {

// percent_decode turns each %XX into its byte, reading hex digits in either case. A '+' stays
// literal, %00 yields a NUL byte and multibyte UTF-8 passes through. A truncated or non-hex escape
// fails the whole decode.
TEST(PercentDecode, DecodesAndRejectsBrokenEscapes) {
  EXPECT_EQ(percent_decode("/producto%73"), "/productos");
  EXPECT_EQ(percent_decode("/a%20b%2Fc%2fd+e"), "/a b/c/d+e");
  EXPECT_EQ(percent_decode("/a%20b%2f"), "/a b/");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("/a%2"));
  EXPECT_FALSE(percent_decode("/a%zz"));
  EXPECT_FALSE(percent_decode("/a%g0"));
}

// Only &, <, > and both quotes are escaped, the quotes as numeric entities; space and '/' pass
// through unchanged.
TEST(HtmlEscape, FiveCharacters) {
  EXPECT_EQ(html_escape("a b&c<d>e\"f'g/h"), "a b&amp;c&lt;d&gt;e&#34;f&#39;g/h");
}

}  // namespace
}  // namespace lista::http
