#include "common/datetime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace lista {
namespace {

// 2025-03-09T16:05:03Z.
constexpr std::int64_t kInstant = 1741536303;

DateTime at(std::int64_t seconds, std::int32_t nanos, std::int32_t offset, std::string zone) {
  return DateTime{seconds, nanos, offset, std::move(zone)};
}

// Sets TZ for the lifetime of the object and restores the previous zone.
class ZonaLocal {
 public:
  explicit ZonaLocal(const char* tz) {
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZonaLocal() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

struct FormCase {
  DateTime value;
  const char* stored;
  const char* console;
  const char* json;
};

TEST(DateTimeFormat, ThreeTextForms) {
  const FormCase cases[] = {
      // Values read back from the database: UTC, or a fixed offset without a name.
      {at(kInstant, 250'000'000, 3600, ""), "2025-03-09 17:05:03.25+01:00",
       "2025-03-09 17:05:03.25 +0100 +0100", "2025-03-09T17:05:03.25+01:00"},
      {at(kInstant, 123'456'789, 3600, ""), "2025-03-09 17:05:03.123456789+01:00",
       "2025-03-09 17:05:03.123456789 +0100 +0100", "2025-03-09T17:05:03.123456789+01:00"},
      {at(kInstant, 0, 3600, ""), "2025-03-09 17:05:03+01:00", "2025-03-09 17:05:03 +0100 +0100",
       "2025-03-09T17:05:03+01:00"},
      {at(kInstant, 250'000'000, 0, "UTC"), "2025-03-09 16:05:03.25+00:00",
       "2025-03-09 16:05:03.25 +0000 UTC", "2025-03-09T16:05:03.25Z"},
      {at(kInstant, 250'000'000, -5 * 3600, ""), "2025-03-09 11:05:03.25-05:00",
       "2025-03-09 11:05:03.25 -0500 -0500", "2025-03-09T11:05:03.25-05:00"},
      {at(kInstant, 250'000'000, 5 * 3600 + 1800, ""), "2025-03-09 21:35:03.25+05:30",
       "2025-03-09 21:35:03.25 +0530 +0530", "2025-03-09T21:35:03.25+05:30"},
      // A local value made by the clock keeps its zone name on the console.
      {at(kInstant, 500'000'000, 3600, "CET"), "2025-03-09 17:05:03.5+01:00",
       "2025-03-09 17:05:03.5 +0100 CET", "2025-03-09T17:05:03.5+01:00"},
      // Nanoseconds only in the last digit; a negative offset across midnight.
      {at(1762138799, 123, -3 * 3600, ""), "2025-11-02 23:59:59.000000123-03:00",
       "2025-11-02 23:59:59.000000123 -0300 -0300", "2025-11-02T23:59:59.000000123-03:00"},
      // A zero offset of a named zone is still "Z" in JSON and "+00:00" stored.
      {at(1752483600, 0, 0, "GMT"), "2025-07-14 09:00:00+00:00", "2025-07-14 09:00:00 +0000 GMT",
       "2025-07-14T09:00:00Z"},
      // Before the epoch, and the first and last representable JSON years.
      {at(-1, 0, 0, "UTC"), "1969-12-31 23:59:59+00:00", "1969-12-31 23:59:59 +0000 UTC",
       "1969-12-31T23:59:59Z"},
      {at(-62167219200, 0, 0, "UTC"), "0000-01-01 00:00:00+00:00", "0000-01-01 00:00:00 +0000 UTC",
       "0000-01-01T00:00:00Z"},
      {at(253402300799, 999'999'999, 0, "UTC"), "9999-12-31 23:59:59.999999999+00:00",
       "9999-12-31 23:59:59.999999999 +0000 UTC", "9999-12-31T23:59:59.999999999Z"},
      // Fractions of every length keep their leading zeros and lose the trailing ones.
      {at(kInstant, 1, 0, "UTC"), "2025-03-09 16:05:03.000000001+00:00",
       "2025-03-09 16:05:03.000000001 +0000 UTC", "2025-03-09T16:05:03.000000001Z"},
      {at(kInstant, 100'000'000, 0, "UTC"), "2025-03-09 16:05:03.1+00:00", "2025-03-09 16:05:03.1 +0000 UTC",
       "2025-03-09T16:05:03.1Z"},
      {at(kInstant, 10'200, 0, "UTC"), "2025-03-09 16:05:03.0000102+00:00",
       "2025-03-09 16:05:03.0000102 +0000 UTC", "2025-03-09T16:05:03.0000102Z"},
      // Leap day.
      {at(1709164800, 0, 0, "UTC"), "2024-02-29 00:00:00+00:00", "2024-02-29 00:00:00 +0000 UTC",
       "2024-02-29T00:00:00Z"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(formatStored(c.value), c.stored);
    EXPECT_EQ(formatConsole(c.value), c.console);
    auto json = formatJson(c.value);
    ASSERT_TRUE(json.ok()) << json.error();
    EXPECT_EQ(*json, c.json);
  }
}

TEST(DateTimeFormat, JsonRefusesValuesItCannotHold) {
  struct Case {
    DateTime value;
    const char* reason;
  } const cases[] = {
      {at(253402300800, 0, 0, "UTC"), "year outside of range [0,9999]"},          // 10000-01-01
      {at(253402297200, 0, 3600, ""), "year outside of range [0,9999]"},          // same, +01:00
      {at(-62167219201, 0, 0, "UTC"), "year outside of range [0,9999]"},          // year -1
      {at(kInstant, 0, 24 * 3600, ""), "timezone hour outside of range [0,23]"},  // +24:00
      {at(kInstant, 0, -24 * 3600, ""), "timezone hour outside of range [0,23]"},
      {at(kInstant, 0, 30 * 3600, ""), "timezone hour outside of range [0,23]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(formatStored(c.value));
    auto json = formatJson(c.value);
    ASSERT_FALSE(json.ok());
    EXPECT_NE(json.error().find("DateTime"), std::string::npos) << json.error();
    EXPECT_TRUE(json.error().ends_with(c.reason)) << json.error();
  }
  // Just inside the limits.
  EXPECT_TRUE(formatJson(at(kInstant, 0, 24 * 3600 - 60, "")).ok());
  EXPECT_TRUE(formatJson(at(kInstant, 0, -(24 * 3600 - 60), "")).ok());
}

TEST(DateTimeFormat, YearsOutsideFourDigitsStillFormat) {
  EXPECT_EQ(formatStored(at(253402300800, 0, 0, "UTC")), "10000-01-01 00:00:00+00:00");
  EXPECT_EQ(formatStored(at(-62167219201, 0, 0, "UTC")), "-0001-12-31 23:59:59+00:00");
  // The extremes of the representation do not overflow.
  EXPECT_FALSE(formatStored(at(INT64_MAX, 0, 24 * 3600, "")).empty());
  EXPECT_FALSE(formatStored(at(INT64_MIN, 0, -24 * 3600, "")).empty());
  // Offsets of a hundred hours or more keep all their digits.
  EXPECT_EQ(formatStored(at(0, 0, 100 * 3600, "")), "1970-01-05 04:00:00+100:00");
  EXPECT_EQ(formatConsole(at(0, 0, -(100 * 3600 + 30 * 60), "")), "1969-12-27 19:30:00 -10030 -10030");
}

TEST(DateTimeFormat, ConsecutiveValuesOnDifferentDays) {
  // Formatting reuses the previous value's calendar day when it can.
  EXPECT_EQ(formatStored(at(0, 0, 0, "UTC")), "1970-01-01 00:00:00+00:00");
  EXPECT_EQ(formatStored(at(86399, 0, 0, "UTC")), "1970-01-01 23:59:59+00:00");
  EXPECT_EQ(formatStored(at(86400, 0, 0, "UTC")), "1970-01-02 00:00:00+00:00");
  EXPECT_EQ(formatStored(at(0, 0, 0, "UTC")), "1970-01-01 00:00:00+00:00");
}

TEST(DateTimeNow, CarriesTheLocalZone) {
  {
    ZonaLocal zona("Europe/Madrid");
    const DateTime t = DateTime::now();
    struct tm local {};
    const time_t secs = static_cast<time_t>(t.seconds);
    localtime_r(&secs, &local);
    EXPECT_EQ(t.offset, local.tm_gmtoff);
    EXPECT_TRUE(t.zone == "CET" || t.zone == "CEST") << t.zone;
    EXPECT_GE(t.nanos, 0);
    EXPECT_LT(t.nanos, 1'000'000'000);
    EXPECT_NEAR(static_cast<double>(t.seconds), static_cast<double>(time(nullptr)), 2.0);
  }
  {
    ZonaLocal zona("UTC");
    const DateTime t = DateTime::now();
    EXPECT_EQ(t.offset, 0);
    EXPECT_EQ(t.zone, "UTC");
    EXPECT_TRUE(formatStored(t).ends_with("+00:00"));
  }
}

struct ParseCase {
  const char* text;
  DateTime expected;
};

TEST(DateTimeParse, AcceptedForms) {
  const ParseCase cases[] = {
      // The stored form, with and without fraction, any offset.
      {"2025-03-09 17:05:03.25+01:00", at(kInstant, 250'000'000, 3600, "")},
      {"2025-03-09 17:05:03.123456789+01:00", at(kInstant, 123'456'789, 3600, "")},
      {"2025-03-09 17:05:03+01:00", at(kInstant, 0, 3600, "")},
      {"2025-03-09 16:05:03.25+00:00", at(kInstant, 250'000'000, 0, "UTC")},
      {"2025-03-09 16:05:03.25-00:00", at(kInstant, 250'000'000, 0, "UTC")},
      {"2025-03-09 11:05:03.25-05:00", at(kInstant, 250'000'000, -5 * 3600, "")},
      // "T" in place of the space, a comma for the point, more than nine digits.
      {"2025-03-09T17:05:03.25+01:00", at(kInstant, 250'000'000, 3600, "")},
      {"2025-03-09 17:05:03,5+01:00", at(kInstant, 500'000'000, 3600, "")},
      {"2025-03-09 16:05:03.1234567899", at(kInstant, 123'456'789, 0, "UTC")},
      // Without offset: UTC.
      {"2025-03-09 16:05:03.25", at(kInstant, 250'000'000, 0, "UTC")},
      {"2025-03-09T16:05:03", at(kInstant, 0, 0, "UTC")},
      {"2025-03-09 17:05", at(kInstant + 3600 - 3, 0, 0, "UTC")},
      {"2025-03-09T17:05", at(kInstant + 3600 - 3, 0, 0, "UTC")},
      {"2025-03-09", at(kInstant - 16 * 3600 - 5 * 60 - 3, 0, 0, "UTC")},
      // A one-digit hour.
      {"2025-03-09 7:05:03", at(kInstant - 9 * 3600, 0, 0, "UTC")},
      {"2025-03-09 7:05", at(kInstant - 9 * 3600 - 3, 0, 0, "UTC")},
      // A trailing Z is dropped before the forms are tried.
      {"2025-03-09T16:05:03Z", at(kInstant, 0, 0, "UTC")},
      {"2025-03-09 16:05:03.25Z", at(kInstant, 250'000'000, 0, "UTC")},
      {"2025-03-09Z", at(kInstant - 16 * 3600 - 5 * 60 - 3, 0, 0, "UTC")},
      {"2025-03-09 17:05:03+01:00Z", at(kInstant, 0, 3600, "")},
      // Offsets of a whole day are read (the JSON form refuses them later).
      {"2025-03-10 16:05:03+24:00", at(kInstant, 0, 24 * 3600, "")},
      // Leap day and the ends of the four-digit years.
      {"2024-02-29", at(1709164800, 0, 0, "UTC")},
      {"0000-01-01 00:00:00+00:00", at(-62167219200, 0, 0, "UTC")},
      {"9999-12-31 23:59:59.999999999+00:00", at(253402300799, 999'999'999, 0, "UTC")},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseStored(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.expected) << formatConsole(*t);
  }
}

TEST(DateTimeParse, RejectedTexts) {
  const char* const cases[] = {
      "ayer",
      "09/03/2025",
      "2025-02-30",
      "2025-03-09 17:05+01:00",  // hours and minutes take no offset
      "2025-03-09 24:00:00",     // hour 24
      "2025-03-09 23:60:00",
      "2025-03-09 23:59:60",
      "2023-02-29",  // not a leap year
      "1900-02-29",
      "2025-13-01",
      "2025-00-01",
      "2025-01-00",
      "",
      "Z",
      " 2025-03-09",  // no white space around the plain forms
      "2025-03-09 ",
      "2025-3-09",  // fixed widths
      "25-03-09",
      "2025-03-09 17:5:03",
      "2025-03-09 117:05:03",
      "2025-03-09 17:05:03.",         // a point with no digit
      "2025-03-09 17:05:03.25+0100",  // the stored form needs the colon
      "2025-03-09 17:05:03.25+1:00",
      "2025-03-09 17:05:03+25:00",
      "2025-03-09 17:05:03+01:60",
      "2025-03-09 17:05:03.25 +01:00",
      "2025-03-09_17:05:03",
      "2025-03-09 17:05:03ZZ",
      "2025-03-09 17:05:03.25 +0100",      // long form without abbreviation
      "2025-03-09 17:05:03.25 +0100 C T",  // abbreviation with a space
      "2025-02-30 17:05:03.25 +0100 CET",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto t = parseStored(text);
    EXPECT_FALSE(t.has_value()) << formatConsole(*t);
  }
}

TEST(DateTimeParse, StoredFormShortcutAgreesWithTheGeneralRules) {
  // Texts at and around the form this service writes, which parseStored
  // reads by position: it must give what the general rules give, accepted
  // or not.
  const char* const cases[] = {
      "2025-03-09 17:05:03.25+01:00",
      "2025-03-09 17:05:03+01:00",
      "2025-03-09 17:05:03.1+01:00",
      "2025-03-09 17:05:03.123456789-12:30",
      "2025-03-09 17:05:03.1234567891+01:00",  // ten digits: only nine count
      "2025-03-09 17:05:03,25+01:00",
      "2025-03-09 17:05:03.+01:00",
      "2025-03-09 17:05:03.2x+01:00",
      "2025-03-09 16:05:03.25+00:00",
      "2025-03-09 16:05:03.25-00:00",
      "2025-03-10 16:05:03+24:00",
      "2025-03-10 16:05:03+25:00",
      "2025-03-10 16:05:03+01:60",
      "2025-03-10 16:05:03+01-00",
      "2025-03-10 16:05:03*01:00",
      "2024-02-29 12:00:00+01:00",
      "2023-02-29 12:00:00+01:00",
      "2025-04-31 12:00:00+01:00",
      "2025-00-10 12:00:00+01:00",
      "2025-03-09 24:00:00+01:00",
      "2025-03-09 23:60:00+01:00",
      "2025-03-09 23:59:60+01:00",
      "2025-03-09T17:05:03.25+01:00",
      "2025-03-09 17:05:03.25+01:00Z",
      "2025-03-09 17:05:03.25+01:00 ",
      "0000-01-01 00:00:00+00:00",
      "9999-12-31 23:59:59.999999999+23:59",
      "2O25-03-09 17:05:03+01:00",
      "2025-03-09 17:05:03.25+1:00",
      "2025-03-09 7:05:03.25+01:00",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseStored(text), parseStoredByRules(text));
  }
  EXPECT_TRUE(parseStored(cases[0]).has_value());
}

TEST(DateTimeParse, LongForm) {
  // Another zone than the one named in the texts, so no local match applies.
  ZonaLocal zona("America/New_York");
  const ParseCase cases[] = {
      {"2025-03-09 17:05:03.25 +0100 CET m=+0.000000001", at(kInstant, 250'000'000, 3600, "CET")},
      {"2025-03-09 17:05:03.25 +0100 CET", at(kInstant, 250'000'000, 3600, "CET")},
      {"  2025-03-09 17:05:03.25 +0100 CET\t", at(kInstant, 250'000'000, 3600, "CET")},
      {"2025-03-09 17:05:03.25 +0100 CET m=+3.5 m=+1", at(kInstant, 250'000'000, 3600, "CET")},
      // The fraction may have any number of digits; the first nine count.
      {"2025-03-09 17:05:03.1234567891 +0100 CET", at(kInstant, 123'456'789, 3600, "CET")},
      {"2025-03-09 17:05:03 +0100 CET", at(kInstant, 0, 3600, "CET")},
      // "UTC" reads the clock as UTC whatever the offset says.
      {"2025-03-09 16:05:03.25 +0100 UTC", at(kInstant, 250'000'000, 0, "UTC")},
      {"2025-03-09 16:05:03 +0000 UTC m=+12.000000001", at(kInstant, 0, 0, "UTC")},
      // Another name at offset zero stays a named zone, not UTC.
      {"2025-03-09 16:05:03 +0000 GMT", at(kInstant, 0, 0, "GMT")},
      // The console form of a value without a name reads back.
      {"2025-03-09 11:05:03.25 -0500 -0500", at(kInstant, 250'000'000, -5 * 3600, "-0500")},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseStored(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.expected) << formatConsole(*t);
  }
  // "m=" at the very start is not cut, and what remains is no date.
  EXPECT_FALSE(parseStored("m=2025-03-09 17:05:03 +0100 CET").has_value());
}

TEST(DateTimeParse, LongFormMatchesTheLocalZone) {
  const std::string text = "2025-03-09 17:05:03.25 +0100 CET m=+0.000000001";
  for (const char* tz : {"Europe/Madrid", "UTC", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    ZonaLocal zona(tz);
    auto t = parseStored(text);
    ASSERT_TRUE(t.has_value());
    // The same instant and reading whether the local zone matches or not.
    EXPECT_EQ(*t, at(kInstant, 250'000'000, 3600, "CET"));
    EXPECT_EQ(formatConsole(*t), "2025-03-09 17:05:03.25 +0100 CET");
  }
  // Summer time in the local zone: CEST at +02:00.
  ZonaLocal zona("Europe/Madrid");
  auto summer = parseStored("2025-07-14 11:00:00 +0200 CEST");
  ASSERT_TRUE(summer.has_value());
  EXPECT_EQ(*summer, at(1752483600, 0, 7200, "CEST"));
  EXPECT_EQ(formatStored(*summer), "2025-07-14 11:00:00+02:00");
}

TEST(DateTimeParse, StoredFormReadsBackAsTheSameInstantAndOffset) {
  const DateTime values[] = {
      at(kInstant, 250'000'000, 3600, "CET"),
      at(kInstant, 0, -5 * 3600 - 1800, "X"),
      at(kInstant, 7, 0, "UTC"),
      at(-62167219200, 0, 0, "UTC"),
      at(253402300799 - 14 * 3600, 1, 14 * 3600, "+14"),
  };
  for (const DateTime& v : values) {
    const std::string stored = formatStored(v);
    SCOPED_TRACE(stored);
    auto back = parseStored(stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->seconds, v.seconds);
    EXPECT_EQ(back->nanos, v.nanos);
    EXPECT_EQ(back->offset, v.offset);
    EXPECT_EQ(back->zone, v.offset == 0 ? "UTC" : "");
  }
}

}  // namespace
}  // namespace lista
