/*
 * Tests the conversion between epoch seconds and HTTP date text. format_http_date writes the "Sun,
 * 06 Nov 1994 08:49:37 GMT" form. parse_http_date reads that form, the dash form with a long
 * weekday and two-digit year, and the asctime form, and matches each one exactly. The round-trip
 * test checks that both directions agree.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lista::http {
namespace {

// Cases cover the epoch, a negative instant, a leap day and both ends of the four-digit years.
TEST(FormatHttpDate, KnownInstants) {
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(1741536303), "Sun, 09 Mar 2025 16:05:03 GMT");
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT") << "leap day";
  EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT") << "before the epoch";
  EXPECT_EQ(format_http_date(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT") << "year padded to four digits";
  EXPECT_EQ(format_http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT") << "last four-digit second";
  EXPECT_EQ(format_http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// Two-digit years map into a century: 94 gives 1994 and 70 gives 1970, but 68 gives 2068, since
// 3092601600 falls on 2068-01-01.
TEST(ParseHttpDate, AcceptsTheThreeForms) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Mar 09 16:05:03 2025", 1741536303},
      {"Sun, 09 Mar 2025 16:05:03 GMT", 1741536303},
      {"Sunday, 09-Mar-25 16:05:03 GMT", 1741536303},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // weekday not checked against date
  };
  for (const auto& c : cases) {
    auto t = parse_http_date(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.seconds) << c.text;
  }
}

// Every rejection comes from form alone: zone other than GMT, stray spaces, wrong case or width, a
// weekday style mixed with another form, impossible dates, hour 24, minute 60 or second 61.
TEST(ParseHttpDate, RejectsMalformedAndImpossible) {
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 31 Apr 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "1994-11-06T08:49:37Z",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(parse_http_date(c).has_value()) << c;
  }
}

// 951868799 is the last second of 2000-02-29 and 4102444800 lies past the 32-bit range.
TEST(HttpDate, RoundTrip) {
  for (std::int64_t t : {0LL, 1LL, 86399LL, 86400LL, 1741536303LL, 4102444800LL, 951868799LL}) {
    auto back = parse_http_date(format_http_date(t));
    ASSERT_TRUE(back.has_value()) << t;
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace lista::http
