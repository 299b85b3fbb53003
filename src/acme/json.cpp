/*
 * Parses JSON text into a Json tree with a recursive-descent parser and quotes strings for output.
 * Parser walks a string_view with a single position, and each method consumes its construct. On
 * error a method records a message with the offset and returns false, and document turns that
 * message into the failure. Objects keep members as parallel key and value vectors in source
 * order, and lookups take the first match. Nesting deeper than 64 levels is refused to bound
 * recursion.
 */
#include "acme/json.hpp"

#include <cstdlib>

namespace lista::acme {
namespace {

constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Json, std::string> document() {
    Json v;
    // A complete value may be followed only by whitespace, so "1 2" fails with trailing data.
    if (!value(v, 0)) return fail(error_);
    skip_space();
    if (pos_ != s_.size()) return fail(std::string("json: trailing data"));
    return v;
  }

 private:
  // Returns false so callers can write return error(...). The offset is pos_ at the time of the
  // call, which can be past the offending character.
  bool error(const char* what) {
    error_ = std::string("json: ") + what + " at offset " + std::to_string(pos_);
    return false;
  }

  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a truncated word such as "tru" compares unequal and
    // fails.
    if (s_.substr(pos_, word.size()) != word) return error("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (depth > kMaxDepth) return error("nesting too deep");
    skip_space();
    if (pos_ >= s_.size()) return error("unexpected end");
    char c = s_[pos_];
    // The first character selects the kind. Anything unmatched, including stray punctuation, goes
    // to number, which reports an unexpected character.
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = Json::Kind::kString;
        return string(out.string);
      case 't':
        out.kind = Json::Kind::kBool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Json::Kind::kBool;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = Json::Kind::kNull;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    out.kind = Json::Kind::kObject;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return error("expected member name");
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return error("expected ':'");
      ++pos_;
      Json member;
      if (!value(member, depth + 1)) return false;
      // Duplicate keys are all kept, and get returns the first.
      out.keys.push_back(std::move(key));
      out.values.push_back(std::move(member));
      skip_space();
      if (pos_ >= s_.size()) return error("unexpected end");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return error("expected ',' or '}'");
    }
  }

  bool array(Json& out, int depth) {
    out.kind = Json::Kind::kArray;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item, depth + 1)) return false;
      out.array.push_back(std::move(item));
      skip_space();
      if (pos_ >= s_.size()) return error("unexpected end");
      // A trailing comma fails because the next value parse meets ']' and reports an unexpected
      // character. An empty array is recognised only right after '['.
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return error("expected ',' or ']'");
    }
  }

  bool hex4(unsigned& v) {
    if (pos_ + 4 > s_.size()) return error("short \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return error("bad \\u escape");
    }
    return true;
  }

  // Encodes a code point as 1 to 4 UTF-8 bytes. For example, U+00E9 gives C3 A9 and U+1F600 gives
  // F0 9F 98 80.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return error("unterminated string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw characters below 0x20 must be escaped in JSON. Bytes from 0x80 up pass through without
      // checks.
      if (c < 0x20) return error("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return error("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (s_.substr(pos_, 2) != "\\u") return error("lone surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error("lone surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return error("bad escape");
      }
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(Json& out) {
    std::size_t start = pos_;
    // Follows the JSON number grammar: an optional minus, then a lone 0 or a digit run, then an
    // optional fraction and exponent. A leading zero as in 01 parses 0 and then fails as trailing
    // data or a missing separator.
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return error("unexpected character");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return error("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return error("bad number");
    }
    std::string text(s_.substr(start, pos_ - start));
    out.kind = Json::Kind::kNumber;
    // The checked text is copied so that strtod sees a terminated string. Values become doubles,
    // so integers above 2^53 lose precision.
    out.number = std::strtod(text.c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

const Json* Json::get(std::string_view key) const {
  // Scans in source order; a value that is not an object gives nullptr.
  if (kind != Kind::kObject) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

std::string Json::str(std::string_view key) const {
  const Json* v = get(key);
  // A missing key and a non-string value both give an empty string.
  return v && v->kind == Kind::kString ? v->string : std::string();
}

Result<Json, std::string> parse_json(std::string_view text) { return Parser(text).document(); }

std::string json_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace lista::acme
