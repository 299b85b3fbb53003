/*
 * Decodes an insert request body into a RespuestaProducto in one forward pass of the Reader, with
 * pos_ as the only cursor. read() walks the top-level object member by member and sends each name
 * through fieldFor to readProducto, readCantidad or skipValue, stopping at the first closing
 * brace. On failure a helper records a reason through fail() and returns false. Only the first
 * reason is kept, and failure() pairs it with the offset where reading stopped. peek() has no
 * bounds check, so every caller tests atEnd() first.
 */
#include "api/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/utf8.hpp"

namespace lista::api {
namespace {

enum class Field { kProducto, kCantidad, kOther };

// Compares byte by byte, folding only A–Z to lower case; bytes at or above 0x80 must match
// exactly.
bool asciiIequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Exact names first; failing that, ASCII case-insensitive. No non-ASCII
// character folds to a letter of these two names, so ASCII folding suffices.
Field fieldFor(std::string_view name) {
  // Exact comparison settles the usual lower-case spellings; "PRODUCTO" or "Cantidad" fall through
  // to the folded comparisons below.
  if (name == "producto") return Field::kProducto;
  if (name == "cantidad") return Field::kCantidad;
  if (asciiIequals(name, "producto")) return Field::kProducto;
  if (asciiIequals(name, "cantidad")) return Field::kCantidad;
  return Field::kOther;
}

// The value of one hex digit of either case, or -1, which hex4 treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the cursor and the first failure reason, plus two buffers reused across members: name_ for
// each member name and stack_ for skipValue's nesting.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // A top-level null returns the default value (empty name, 0). In an object, a trailing comma
  // fails in string() with "expected string", and a body that ends inside the object fails in
  // whichever helper reaches the end.
  Result<RespuestaProducto, JsonError> read() {
    RespuestaProducto out;
    skipSpace();
    if (atEnd()) return error("empty body");
    if (peek() == 'n') {
      if (!literal("null")) return error("invalid literal");
      return out;  // a top-level null sets nothing
    }
    if (peek() != '{') return error("top-level value is not an object");
    ++pos_;
    skipSpace();
    if (consume('}')) return out;
    for (;;) {
      // name_ is cleared and refilled for each member, so its capacity is reused.
      if (!string(&name_)) return failure();
      skipSpace();
      if (!consume(':')) return error("expected ':'");
      skipSpace();
      switch (fieldFor(name_)) {
        case Field::kProducto:
          if (!readProducto(out)) return failure();
          break;
        case Field::kCantidad:
          if (!readCantidad(out)) return failure();
          break;
        case Field::kOther:
          // Depth 1 counts the top-level object, so a skipped value may add at most kMaxJsonDepth
          // - 1 levels of containers.
          if (!skipValue(1)) return failure();
          break;
      }
      skipSpace();
      if (consume('}')) return out;  // the rest of the body is not examined
      if (!consume(',')) return error("expected ',' or '}'");
      skipSpace();
    }
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  bool consume(char c) {
    if (atEnd() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (!atEnd()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // Keeps only the first reason, so the reason set by the innermost failing helper survives when a
  // caller reports again, as read() does after literal().
  bool fail(std::string_view reason) {
    if (reason_.empty()) reason_ = reason;
    return false;
  }
  // Records the reason unless one is already set, and returns the failure for read() to hand back.
  Failure<JsonError> error(std::string_view reason) {
    fail(reason);
    return failure();
  }
  // The offset is pos_ at the time of the call, where reading stopped, not the start of the bad
  // value.
  Failure<JsonError> failure() const { return lista::fail(JsonError{pos_, reason_}); }

  // substr clips at the end of the text, so a truncated "nul" is simply a mismatch.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // A value that is neither a string nor null fails here instead of being skipped; each "producto"
  // member replaces the previous value.
  bool readProducto(RespuestaProducto& out) {
    if (atEnd()) return fail("unexpected end");
    if (peek() == 'n') return literal("null");  // null leaves the field unchanged
    if (peek() != '"') return fail("\"producto\" is not a string");
    std::string value;
    if (!string(&value)) return false;
    out.Producto = std::move(value);
    return true;
  }

  // Checks the grammar with number() first, then converts exactly the bytes it accepted. "1.0" and
  // "1e3" fail as not integers, and "9223372036854775808" is well-formed but from_chars reports
  // result_out_of_range. "01" reads as 0 here, and read() then fails at the "1" with "expected ','
  // or '}'".
  bool readCantidad(RespuestaProducto& out) {
    if (atEnd()) return fail("unexpected end");
    if (peek() == 'n') return literal("null");
    if (peek() != '-' && (peek() < '0' || peek() > '9')) {
      return fail("\"cantidad\" is not a number");
    }
    std::size_t start = pos_;
    bool integer = false;
    if (!number(&integer)) return false;
    if (!integer) return fail("\"cantidad\" is not an integer");
    std::int64_t v = 0;
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) return fail("\"cantidad\" is out of range");
    out.Cantidad = v;
    return true;
  }

  // A number by the JSON grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  // Any magnitude is well-formed; only "cantidad" checks the range.
  bool number(bool* integer) {
    *integer = true;
    // The sign is optional; a lone "-" then fails at the end or on the next character.
    consume('-');
    if (atEnd()) return fail("unexpected end in number");
    // A leading 0 takes no further integer digits; any that follow are left for the caller to
    // reject.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      skipDigits();
    } else {
      return fail("invalid number");
    }
    if (consume('.')) {
      *integer = false;
      if (!digits()) return fail("invalid number");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      *integer = false;
      ++pos_;
      // At most one sign after the exponent letter.
      if (!consume('+')) consume('-');
      if (!digits()) return fail("invalid number");
    }
    return true;
  }
  void skipDigits() {
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
  }
  // True only when at least one digit was consumed.
  bool digits() {
    std::size_t start = pos_;
    skipDigits();
    return pos_ > start;
  }

  // Reads four hex digits at pos_ (just after "\u").
  std::optional<char32_t> hex4() {
    // pos_ never passes the end, so the subtraction cannot wrap; fewer than four bytes left means
    // a truncated escape.
    if (s_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int h = hexValue(s_[pos_ + i]);
      if (h < 0) return std::nullopt;
      // Example: "00e9" gives 0xE9. pos_ moves only once all four digits are good, so the caller
      // can rewind or report at the escape.
      v = (v << 4) | static_cast<char32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  // A string at pos_ (which must hold '"'), decoded into *out unless out is
  // null (the string is then only checked).
  bool string(std::string* out) {
    if (!consume('"')) return fail("expected string");
    if (out) out->clear();
    for (;;) {
      // Copy the plain run in one go.
      std::size_t run = pos_;
      // Stops at anything that needs handling: a control byte, the closing quote, a backslash or a
      // non-ASCII byte.
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      if (out) out->append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (atEnd()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data()) + pos_;
        // A valid sequence is copied whole. A byte that begins none becomes one U+FFFD, and the
        // next byte is examined on its own, so "C3 28" yields U+FFFD followed by "(".
        std::size_t n = utf8::sequenceLength(p, s_.size() - pos_);
        if (n == 0) {
          if (out) out->append(utf8::kReplacement);
          ++pos_;
        } else {
          if (out) out->append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // At this point only a backslash remains.
      if (!escape(out)) return false;
    }
  }

  // An escape sequence at pos_ (which holds '\').
  bool escape(std::string* out) {
    // Steps over the backslash; the second increment steps over the escape letter, leaving pos_
    // where hex4 expects the digits.
    ++pos_;
    if (atEnd()) return fail("unterminated string");
    char e = peek();
    ++pos_;
    if (e != 'u') {
      // The two-character escapes and what they stand for.
      static constexpr std::string_view kEscape = "\"\\/bfnrt";
      static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
      // kEscape and kMeaning are parallel, so the letter's index picks its character: 'n' sits at
      // index 5, which gives '\n'.
      std::size_t k = kEscape.find(e);
      if (k == std::string_view::npos) return fail("invalid escape");
      if (out) out->push_back(kMeaning[k]);
      return true;
    }
    auto cp = hex4();
    if (!cp) return fail("invalid \\u escape");
    char32_t code = *cp;
    if (code >= 0xD800 && code <= 0xDFFF) {
      // A high surrogate pairs only with an immediately escaped low one;
      // anything else, including a lone low surrogate, becomes U+FFFD and
      // the following escape is read on its own.
      bool paired = false;
      if (code <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
        std::size_t save = pos_;
        pos_ += 2;
        auto low = hex4();
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          paired = true;
        } else {
          pos_ = save;
        }
      }
      if (!paired) code = 0xFFFD;
    }
    if (out) utf8::append(*out, code);
    return true;
  }

  // Checks one well-formed value of any kind at pos_, whose containers sit
  // `depth` levels deep. Nesting is tracked on an explicit stack.
  bool skipValue(std::size_t depth) {
    // stack_ is a member so its capacity survives between skipped members; it is cleared because
    // each call starts a fresh value.
    std::vector<char>& stack = stack_;
    stack.clear();
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (atEnd()) return fail("unexpected end");
      char c = peek();
      bool open = false;
      if (c == '{' || c == '[') {
        // Counts the enclosing levels, the containers open in this value and the new one.
        if (depth + stack.size() + 1 > kMaxJsonDepth) return fail("nesting too deep");
        stack.push_back(c);
        ++pos_;
        skipSpace();
        // An empty container closes at once and is then treated as a finished value.
        if (consume(c == '{' ? '}' : ']')) {
          stack.pop_back();
        } else {
          open = true;
          // An object's first member name and ':' are read here, so the next pass of the loop
          // reads that member's value.
          if (c == '{' && !memberName()) return false;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        bool integer = false;
        if (!number(&integer)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else {
        return fail("unexpected character");
      }
      if (open) continue;
      // A value has ended: close containers until one continues.
      for (;;) {
        // With the stack empty, the value that began this call is complete; whatever follows is
        // left to read().
        if (stack.empty()) return true;
        skipSpace();
        if (atEnd()) return fail("unexpected end");
        char top = stack.back();
        if (consume(',')) {
          // In an object a ',' must be followed by the next member name; "[1,]" fails on the next
          // pass with "unexpected character".
          if (top == '{' && !memberName()) return false;
          break;
        }
        // The closer must match the innermost opener, so "[1}" fails here.
        if (!consume(top == '{' ? '}' : ']')) return fail("expected ',' or end of container");
        stack.pop_back();
      }
    }
  }

  // '"name"' and ':' inside a skipped object.
  bool memberName() {
    skipSpace();
    if (atEnd() || peek() != '"') return fail("expected member name");
    if (!string(nullptr)) return false;
    skipSpace();
    if (!consume(':')) return fail("expected ':'");
    return true;
  }

  // The Reader only views the text, so the body must outlive read().
  std::string_view s_;
  std::size_t pos_ = 0;
  // Views the string literal given to fail(); empty means nothing has failed yet.
  std::string_view reason_;
  std::string name_;
  std::vector<char> stack_;
};

}  // namespace

// Each call builds its own Reader, so calls share no state.
Result<RespuestaProducto, JsonError> readRespuestaProducto(std::string_view body) {
  return Reader(body).read();
}

}  // namespace lista::api
