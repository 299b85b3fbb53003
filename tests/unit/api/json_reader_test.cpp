// The reading rules of the insert request, as a table of bodies.
#include "api/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace lista::api {
namespace {

using namespace std::string_literals;

// The two ends of int64 are the range cantidad accepts; a value one past either end is refused in
// the table of refusals.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The UTF-8 encoding of U+FFFD, which replaces each invalid byte and each unpaired surrogate
// escape.
const std::string kFffd = "\xEF\xBF\xBD";

// A body that must parse, with the values it yields; a member that never appears leaves the empty
// string or 0.
struct Accepted {
  std::string why;
  std::string body;
  std::string producto;
  std::int64_t cantidad;
};

// Bad UTF-8 becomes one U+FFFD per byte, so a cut-off three-byte sequence gives two and a sequence
// above U+10FFFF gives four. A high surrogate followed by anything but a low one is replaced
// alone, and the next escape is then read on its own.
TEST(ReadRespuestaProducto, AcceptsAndDecodes) {
  // Reading stops after the first complete top-level value, an object or null, so anything after
  // it is never examined, even broken JSON, a NUL or invalid UTF-8. Names match producto and
  // cantidad in any ASCII case once escapes are decoded. Every match is applied in document order,
  // so the last one wins, while a null leaves the earlier value. Unknown members are skipped even
  // when their numbers fit no type.
  const std::vector<Accepted> cases = {
      {"plain request", R"({"producto":"pan","cantidad":2})", "pan", 2},
      {"whitespace around tokens", " \t\r\n{ \"producto\" :\n\"pan\" ,\r\"cantidad\"\t: 2 }", "pan", 2},
      {"capitalised names", R"({"Producto":"pan","Cantidad":2})", "pan", 2},
      {"any ASCII case", R"({"PRODUCTO":"pan","cAnTiDaD":2})", "pan", 2},
      {"name spelt with escapes", R"({"\u0070roducto":"pan","canti\u0064ad":4})", "pan", 4},
      {"unknown member skipped", R"({"nombre":"pan","cantidad":2})", "", 2},
      {"top-level null sets nothing", "null", "", 0},
      {"top-level null after whitespace", " \n null", "", 0},
      {"empty object", "{}", "", 0},
      {"empty object with spaces", "{ }", "", 0},
      {"malformed trailing text", R"({"producto":"pan","cantidad":2}}{[ "unterminated)", "pan", 2},
      {"second value ignored", R"({"producto":"pan"} {"producto":"otro"})", "pan", 0},
      {"NUL after the value", "{\"producto\":\"pan\"}\0"s, "pan", 0},
      {"bad UTF-8 after the value", "{\"producto\":\"pan\"}\xFF\xFE", "pan", 0},
      {"trailing text after null", "null,{", "", 0},
      {"duplicate: last wins", R"({"cantidad":1,"cantidad":3})", "", 3},
      {"duplicate null keeps earlier", R"({"cantidad":3,"cantidad":null})", "", 3},
      {"exact and folded name both apply", R"({"producto":"a","Producto":"b"})", "b", 0},
      {"folded then exact: still in order", R"({"Producto":"b","producto":"a"})", "a", 0},
      {"null producto", R"({"producto":null,"cantidad":null})", "", 0},
      {"largest int64", R"({"cantidad":9223372036854775807})", "", kMax},
      {"smallest int64", R"({"cantidad":-9223372036854775808})", "", kMin},
      {"negative", R"({"cantidad":-5})", "", -5},
      {"zero", R"({"cantidad":0})", "", 0},
      {"minus zero is the integer 0", R"({"cantidad":-0})", "", 0},
      {"simple escapes", R"({"producto":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t", 0},
      {"\\u escapes, upper and lower hex", R"({"producto":"\u00e9\u20AC\u0000"})", "\xC3\xA9\xE2\x82\xAC\0"s,
       0},
      {"surrogate pair", R"({"producto":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", 0},
      {"lone high surrogate", R"({"producto":"\ud800"})", kFffd, 0},
      {"lone low surrogate", R"({"producto":"\udc00x"})", kFffd + "x", 0},
      {"high then a non-surrogate escape", R"({"producto":"\ud800\u0041"})", kFffd + "A", 0},
      {"high, then a pair", R"({"producto":"\ud800\ud800\udc00"})", kFffd + "\xF0\x90\x80\x80", 0},
      {"two highs", R"({"producto":"\udbff\udbff"})", kFffd + kFffd, 0},
      {"two lows do not pair", R"({"producto":"\udc00\udc00"})", kFffd + kFffd, 0},
      {"raw UTF-8 kept", "{\"producto\":\"jam\xC3\xB3n \xF0\x9F\x8D\x9E\"}", "jam\xC3\xB3n \xF0\x9F\x8D\x9E",
       0},
      {"DEL is not a control here", "{\"producto\":\"a\x7F\"}", "a\x7F", 0},
      {"invalid byte",
       "{\"producto\":\"a\xFF"
       "b\"}",
       "a" + kFffd + "b", 0},
      {"encoded surrogate: one U+FFFD per byte", "{\"producto\":\"\xED\xA0\x80\"}", kFffd + kFffd + kFffd, 0},
      {"cut-off sequence before the quote", "{\"producto\":\"\xE2\x82\"}", kFffd + kFffd, 0},
      {"overlong NUL", "{\"producto\":\"\xC0\x80\"}", kFffd + kFffd, 0},
      {"above U+10FFFF", "{\"producto\":\"\xF4\x90\x80\x80\"}", kFffd + kFffd + kFffd + kFffd, 0},
      {"stray continuation byte", "{\"producto\":\"\x80x\"}", kFffd + "x", 0},
      {"huge exponent in an unknown member", R"({"x":1e400,"producto":"p"})", "p", 0},
      {"huge integer in an unknown member", R"({"x":123456789012345678901234567890})", "", 0},
      {"nested unknown member",
       R"({"x":[1,{"y":[true,false,null,{}]},"s",[]],"producto":"p","z":{"a":{"b":-0.5e-3}}})", "p", 0},
      {"unknown member with lone surrogate", R"({"x":"\ud800","cantidad":1})", "", 1},
      {"name with invalid UTF-8 is just unknown", "{\"\xFF\":1,\"cantidad\":2}", "", 2},
      {"near-miss name", R"({"productos":"x","cantidad ":1})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = readRespuestaProducto(c.body);
    // ASSERT ends the case on a refusal so the result is never read, and the message prints the
    // reason with its byte offset.
    ASSERT_TRUE(r.ok()) << r.error().reason << " at " << r.error().offset;
    EXPECT_EQ(r->Producto, c.producto);
    EXPECT_EQ(r->Cantidad, c.cantidad);
  }
}

// A body that must be refused; only a non-empty reason is checked, not its wording.
struct Refused {
  std::string why;
  std::string body;
};

TEST(ReadRespuestaProducto, RefusesBadBodies) {
  // Refused bodies include: a top-level value other than an object or null; an empty or
  // whitespace-only body; leading bytes outside JSON whitespace, such as a byte-order mark, form
  // feed or NUL; comments; trailing commas; and unescaped bytes below 0x20 in any string or name.
  // cantidad must be a plain integer within int64, so even 2.0 and 2e0 fail, and producto must be
  // a string or null. The last row shows that reading stops at the first error.
  const std::vector<Refused> cases = {
      {"empty body", ""},
      {"spaces only", "    "},
      {"whitespace only", " \t\r\n"},
      {"cut off after a member", R"({"producto":"pan")"},
      {"cut off in a string", R"({"producto":"pan)"},
      {"cut off after the colon", R"({"producto":)"},
      {"cut off after the brace", "{"},
      {"cut-off literal", "nul"},
      {"misspelt literal", "nulL"},
      {"top-level array", "[]"},
      {"top-level string", R"("pan")"},
      {"top-level number", "2"},
      {"top-level true", "true"},
      {"top-level false", "false"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"leading form feed", "\f{}"},
      {"leading NUL", "\0{}"s},
      {"block comment", R"({"producto":"pan"/* c */})"},
      {"line comment", "// c\n{}"},
      {"trailing comma in object", R"({"producto":"pan",})"},
      {"trailing comma in nested array", R"({"x":[1,],"producto":"pan"})"},
      {"single-quoted name", "{'producto':\"pan\"}"},
      {"single-quoted value", "{\"producto\":'pan'}"},
      {"unquoted name", "{producto:\"pan\"}"},
      {"raw line feed in string", "{\"producto\":\"a\nb\"}"},
      {"raw tab in string", "{\"producto\":\"a\tb\"}"},
      {"raw NUL in string", "{\"producto\":\"a\0b\"}"s},
      {"raw 0x1F in string", "{\"producto\":\"a\x1F\"}"},
      {"raw control in an unknown member", "{\"x\":\"\x01\"}"},
      {"raw control in a name", "{\"x\x01\":1}"},
      {"bad escape", R"({"producto":"\x"})"},
      {"short \\u escape", R"({"producto":"\u12"})"},
      {"non-hex \\u escape", R"({"producto":"\u12g4"})"},
      {"high surrogate then a bad escape", R"({"producto":"\ud800\uzzzz"})"},
      {"quantity as a string", R"({"producto":"pan","cantidad":"2"})"},
      {"quantity with a fraction", R"({"producto":"pan","cantidad":2.5})"},
      {"quantity 2.0", R"({"cantidad":2.0})"},
      {"quantity 2e0", R"({"producto":"pan","cantidad":2e0})"},
      {"quantity 2E0", R"({"cantidad":2E0})"},
      {"quantity -2e+0", R"({"cantidad":-2e+0})"},
      {"quantity one past int64", R"({"cantidad":9223372036854775808})"},
      {"quantity one below int64", R"({"cantidad":-9223372036854775809})"},
      {"quantity far beyond", R"({"cantidad":100000000000000000000000})"},
      {"quantity true", R"({"cantidad":true})"},
      {"quantity array", R"({"cantidad":[]})"},
      {"quantity object", R"({"cantidad":{}})"},
      {"quantity with leading zero", R"({"cantidad":01})"},
      {"quantity with plus sign", R"({"cantidad":+1})"},
      {"quantity minus alone", R"({"cantidad":-})"},
      {"quantity NaN", R"({"cantidad":NaN})"},
      {"fraction without digits", R"({"x":1.})"},
      {"fraction without integer part", R"({"x":.5})"},
      {"exponent without digits", R"({"x":1e})"},
      {"producto as number", R"({"producto":7})"},
      {"producto true", R"({"producto":true})"},
      {"producto object", R"({"producto":{}})"},
      {"producto array", R"({"producto":["pan"]})"},
      {"case-folded producto as number", R"({"PRODUCTO":7})"},
      {"truncated literal in unknown member", R"({"x":tru})"},
      {"unknown word", R"({"x":undefined})"},
      {"missing colon", R"({"producto" "pan"})"},
      {"missing comma", R"({"producto":"pan" "cantidad":2})"},
      {"lone comma", "{,}"},
      {"mismatched close", R"({"x":[1}})"},
      {"object closed by bracket", R"({"x":1])"},
      {"unclosed nested array", R"({"x":[1,2)"},
      {"member after error is not reached", R"({"cantidad":2.5,"producto":"pan"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = readRespuestaProducto(c.body);
    EXPECT_FALSE(r.ok());
    // The guard keeps error() from being read on a result that wrongly succeeded, since
    // EXPECT_FALSE does not end the case.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().reason.empty());
    }
  }
}

// {"x": then depth-1 arrays: the whole value is `depth` levels deep.
std::string nested(std::size_t depth) {
  std::string s = R"({"producto":"hondo","x":)";
  // The object is level one, so depth - 1 brackets put the innermost array at level depth;
  // nested(3) gives {"producto":"hondo","x":[[]]}.
  s.append(depth - 1, '[');
  s.append(depth - 1, ']');
  s.append("}");
  return s;
}

TEST(ReadRespuestaProducto, NestingLimitIsTenThousand) {
  // Exactly kMaxJsonDepth levels still parse, and the member written before the nesting is kept.
  auto ok = readRespuestaProducto(nested(kMaxJsonDepth));
  ASSERT_TRUE(ok.ok()) << ok.error().reason;
  EXPECT_EQ(ok->Producto, "hondo");

  EXPECT_FALSE(readRespuestaProducto(nested(kMaxJsonDepth + 1)).ok());

  std::string objects = "{";
  // The loop adds kMaxJsonDepth openings after the first brace, so the objects nest kMaxJsonDepth
  // + 1 deep: one past the limit, as with the arrays.
  for (std::size_t i = 1; i < kMaxJsonDepth + 1; ++i) objects.append("\"a\":{");
  objects.append(kMaxJsonDepth + 1, '}');
  EXPECT_FALSE(readRespuestaProducto(objects).ok()) << "10001 nested objects";
}

TEST(ReadRespuestaProducto, HugeNestingFailsWithoutExhaustingTheStack) {
  // Five million unclosed brackets lie far past the limit. The test finishes only if the reader
  // stops at the depth limit instead of descending through every bracket.
  std::string deep = "{\"x\":" + std::string(5'000'000, '[');
  EXPECT_FALSE(readRespuestaProducto(deep).ok());
  // A top-level array that deep is refused as well (not an object).
  EXPECT_FALSE(readRespuestaProducto(std::string(5'000'000, '[')).ok());
}

TEST(ReadRespuestaProducto, LongNameSurvivesIntact) {
  // A 1 MiB string with one invalid byte at offset 12345 must come back whole, with only that byte
  // replaced, so a long string is neither cut nor shifted around the bad byte.
  std::string name(1 << 20, 'a');
  name[12345] = '\xFF';
  auto r = readRespuestaProducto("{\"producto\":\"" + name + "\"}");
  ASSERT_TRUE(r.ok());
  std::string expected = name.substr(0, 12345) + kFffd + name.substr(12346);
  EXPECT_EQ(r->Producto, expected);
}

}  // namespace
}  // namespace lista::api
