/*
 * Percent-encodes a listing entry's name so it can be used as a relative href. Only bytes that
 * keeps_in_href accepts are kept as they are, and a "./" prefix guards names whose first segment
 * holds a colon.
 */
#include "routing/escaping.hpp"

namespace lista::routing {
namespace {

bool keeps_in_href(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escape_relative_href(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // With no "/", find returns npos and substr(0, npos) is the whole name, so a colon anywhere in a
  // name without a slash adds the prefix.
  std::string_view first = name.substr(0, name.find('/'));
  if (first.find(':') != std::string_view::npos) out = "./";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (keeps_in_href(c)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, then the low one: a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace lista::routing
