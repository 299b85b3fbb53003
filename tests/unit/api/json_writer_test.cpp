// The writing rules of the list reply.
#include "api/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lista::api {
namespace {

using namespace std::string_literals;

// appendJsonString appends to its first argument; this wrapper starts from an empty string, so
// table rows compare whole results.
std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, Escapes) {
  struct Case {
    std::string why;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain ASCII and slash", "pan/leche 2", R"("pan/leche 2")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls as lower hex", "\x01\x1B\x1F\x0B"s, R"("\u0001\u001b\u001f\u000b")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"HTML-sensitive", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"DEL unchanged", "\x7F", "\"\x7F\""},
      {"non-ASCII unchanged", "jam\xC3\xB3n \xE2\x82\xAC \xF0\x9F\x8D\x9E",
       "\"jam\xC3\xB3n \xE2\x82\xAC \xF0\x9F\x8D\x9E\""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"neighbour of U+2028 unchanged", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"encoded surrogate, per byte", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"cut-off sequence at the end", "x\xE2\x82", R"("x\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lead byte then ASCII", "\xC3(", R"("\ufffd(")"},
      {"valid after invalid", "\xFF\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(jsonString(c.in), c.out);
  }
}

TEST(AppendJsonString, LongTextsAroundTheStackBuffer) {
  // Short texts are escaped on the stack, long ones apart: every byte of
  // these expands to the longest escape, on both sides of that limit.
  for (std::size_t n : {63u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(n);
    std::string in, out = "\"";
    // Alternating < and 0xFF makes every byte grow to a six-byte escape, so n bytes give 6n + 2
    // with the quotes; 64 bytes give 386.
    for (std::size_t i = 0; i < n; ++i) {
      in += i % 2 ? "\xFF" : "<";
      out += i % 2 ? "\\ufffd" : "\\u003c";
    }
    out += "\"";
    EXPECT_EQ(jsonString(in), out);
  }
}

TEST(AppendJsonString, AppendsToExistingText) {
  std::string out = "x=";
  // The escaped text is appended after what is already there; nothing is cleared.
  appendJsonString(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// Builds a DateTime from seconds, nanoseconds and an offset in seconds, leaving zone as
// default-constructed.
DateTime at(std::int64_t seconds, std::int32_t nanos, std::int32_t offset) {
  DateTime t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

// With no list the member is null, not []; its 18 characters plus the closing newline give 19.
TEST(RenderDataWrapper, AbsentListIsNull) {
  auto r = renderDataWrapper(DataWrapper{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"productos\":null}\n");
  EXPECT_EQ(r->size(), 19u);
}

// The zone name is not written, only the numeric offset. The fraction .5 shows that trailing zeros
// of the nanoseconds are dropped.
TEST(RenderDataWrapper, ExampleDocumentByteForByte) {
  // 2025-03-01 18:30:05.5 in a zone one hour ahead of UTC.
  DateTime fecha = at(1740850205, 500'000'000, 3600);
  fecha.zone = "CET";
  DataWrapper d{std::vector<Producto>{{7, fecha, "pan & leche", 2}}};
  auto r = renderDataWrapper(d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "{\"productos\":[{\"id\":7,\"fecha\":\"2025-03-01T18:30:05.5+01:00\",\"nombre\":"
            "\"pan \\u0026 leche\",\"cantidad\":2}]}\n");
}

// Products appear in vector order. A zero offset is written as Z, a negative one as -03:00, 123 ns
// keep all nine fraction digits, and the int64 ends of id and cantidad are written in full.
TEST(RenderDataWrapper, SeveralProductsInOrder) {
  DataWrapper d{std::vector<Producto>{
      {1, at(1752483600, 0, 0), "a\"<b>", -3},
      {-9223372036854775807 - 1, at(1762138799, 123, -3 * 3600), "", 9223372036854775807},
  }};
  auto r = renderDataWrapper(d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "{\"productos\":["
            "{\"id\":1,\"fecha\":\"2025-07-14T09:00:00Z\",\"nombre\":\"a\\\"\\u003cb\\u003e\","
            "\"cantidad\":-3},"
            "{\"id\":-9223372036854775808,\"fecha\":\"2025-11-02T23:59:59.000000123-03:00\","
            "\"nombre\":\"\",\"cantidad\":9223372036854775807}]}\n");
}

// A 201-byte name, past the stack-buffer sizes tried above, sits between short names. The
// neighbouring products must come out escaped exactly as if alone.
TEST(RenderDataWrapper, LongNameBetweenShortOnes) {
  const std::string largo = std::string(100, 'a') + "&" + std::string(100, 'b');
  DataWrapper d{std::vector<Producto>{{1, at(1752483600, 0, 0), "pan", 1},
                                      {2, at(1752483600, 0, 0), largo, 2},
                                      {3, at(1752483600, 0, 0), "<", 3}}};
  auto r = renderDataWrapper(d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "{\"productos\":["
            "{\"id\":1,\"fecha\":\"2025-07-14T09:00:00Z\",\"nombre\":\"pan\",\"cantidad\":1},"
            "{\"id\":2,\"fecha\":\"2025-07-14T09:00:00Z\",\"nombre\":\"" +
                std::string(100, 'a') + "\\u0026" + std::string(100, 'b') +
                "\",\"cantidad\":2},"
                "{\"id\":3,\"fecha\":\"2025-07-14T09:00:00Z\",\"nombre\":\"\\u003c\",\"cantidad\":3}]}\n");
}

// A present but empty list writes [], unlike the null of an absent list.
TEST(RenderDataWrapper, EmptyPresentListIsAnEmptyArray) {
  auto r = renderDataWrapper(DataWrapper{std::vector<Producto>{}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"productos\":[]}\n");
}

// Years outside 0 to 9999 and offsets of 24 hours or more cannot be written. The error names
// DateTime and ends with the range reason.
TEST(RenderDataWrapper, DateWithoutJsonFormFailsTheWholeDocument) {
  struct Case {
    std::string why;
    DateTime fecha;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"year 10000", at(253402300800, 0, 0), "year outside of range [0,9999]"},
      {"year -1", at(-62167219201, 0, 0), "year outside of range [0,9999]"},
      {"offset of 24 hours", at(1740850205, 0, 24 * 3600), "timezone hour outside of range [0,23]"},
      {"offset of -24 hours", at(1740850205, 0, -24 * 3600), "timezone hour outside of range [0,23]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The bad row comes after a sound one: nothing of the list survives.
    DataWrapper d{std::vector<Producto>{{1, at(1740850205, 0, 3600), "pan", 1}, {2, c.fecha, "leche", 1}}};
    auto r = renderDataWrapper(d);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error();
    EXPECT_NE(text.find("DateTime"), std::string::npos) << text;
    ASSERT_GE(text.size(), c.reason.size());
    EXPECT_EQ(text.substr(text.size() - c.reason.size()), c.reason) << text;
    // No text of the sound row reaches the error message.
    EXPECT_EQ(text.find("pan"), std::string::npos) << text;
  }
}

TEST(RenderDataWrapper, EdgeOfTheWritableRange) {
  // 9999-12-31T23:59:59Z and an offset of 23:59 are still writable.
  DataWrapper d{std::vector<Producto>{{1, at(253402300799, 0, 0), "x", 1},
                                      {2, at(1740850205, 0, 23 * 3600 + 59 * 60), "y", 1}}};
  auto r = renderDataWrapper(d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->find("\"9999-12-31T23:59:59Z\""), std::string::npos) << *r;
  EXPECT_NE(r->find("+23:59\""), std::string::npos) << *r;
}

}  // namespace
}  // namespace lista::api
