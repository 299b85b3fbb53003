#include "api/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "api/utf8.hpp"
#include "common/datetime.hpp"

namespace lista::api {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes written without change.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool plainAscii(unsigned char c) { return kPlain[c]; }

// For the ASCII characters with a two-character escape, the letter after
// the backslash; 0 for the others.
constexpr std::array<char, 128> kShortEscape = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// Writes the escape of ASCII byte c at `at`; returns the end.
char* writeEscapedAscii(char* at, unsigned char c) {
  if (const char letter = kShortEscape[c]) {
    at[0] = '\\';
    at[1] = letter;
    return at + 2;
  }
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  return std::copy(esc, esc + sizeof esc, at);
}

// Texts up to this length are escaped into a buffer on the stack.
constexpr std::size_t kShort = 64;

// The escaped text with its quotes, written at `at`, which has room for
// 2 + 6 * text.size() bytes (no byte expands to more than six); returns the end.
char* writeJsonString(char* at, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  *at++ = '"';
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (plainAscii(c)) {
      *at++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      at = writeEscapedAscii(at, c);
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequenceLength(p + i, n - i);
    if (len == 0) {
      at = std::copy_n("\\ufffd", 6, at);
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // Line and paragraph separators end a line in older JavaScript.
      at = std::copy_n(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6, at);
      i += 3;
    } else {
      at = std::copy_n(text.data() + i, len, at);
      i += len;
    }
  }
  *at++ = '"';
  return at;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Short texts (every usual name) are escaped on the stack and appended once.
  if (text.size() <= kShort) {
    char buf[2 + 6 * kShort];
    out.append(buf, static_cast<std::size_t>(writeJsonString(buf, text) - buf));
    return;
  }
  std::string buf(2 + 6 * text.size(), '\0');
  out.append(buf.data(), static_cast<std::size_t>(writeJsonString(buf.data(), text) - buf.data()));
}

Result<std::string, std::string> renderDataWrapper(const DataWrapper& data) {
  std::string out;
  if (!data.Productos) {
    out = "{\"productos\":null}\n";
    return out;
  }
  const auto& productos = *data.Productos;
  std::size_t estimate = 16;
  for (const auto& p : productos) estimate += 96 + p.Nombre.size() + p.Nombre.size() / 8;
  out.reserve(estimate);
  out.append("{\"productos\":[");
  // Each row is put together here and appended at once (a long name on its
  // own).
  constexpr std::string_view kId = "{\"id\":";
  constexpr std::string_view kFecha = ",\"fecha\":\"";
  constexpr std::string_view kNombre = "\",\"nombre\":";
  constexpr std::string_view kCantidad = ",\"cantidad\":";
  char row[1 + kId.size() + 20 + kFecha.size() + kMaxJsonDate + kNombre.size() + 2 + 6 * kShort +
           kCantidad.size() + 20 + 1];
  bool first = true;
  for (const auto& p : productos) {
    char* at = row;
    if (!first) *at++ = ',';
    first = false;
    at = std::copy(kId.begin(), kId.end(), at);
    at = std::to_chars(at, at + 20, p.Id).ptr;
    at = std::copy(kFecha.begin(), kFecha.end(), at);
    // Digits, '-', ':', '.', 'T', 'Z' and '+': nothing to escape.
    const std::size_t fecha = writeJson(at, p.Fecha);
    if (fecha == 0) {
      std::string reason;
      auto r = appendJson(reason, p.Fecha);
      return fail("json: cannot write value of type lista::DateTime: " + (r ? reason : r.error()));
    }
    at += fecha;
    at = std::copy(kNombre.begin(), kNombre.end(), at);
    if (p.Nombre.size() <= kShort) {
      at = writeJsonString(at, p.Nombre);
    } else {
      out.append(row, static_cast<std::size_t>(at - row));
      appendJsonString(out, p.Nombre);
      at = row;
    }
    at = std::copy(kCantidad.begin(), kCantidad.end(), at);
    at = std::to_chars(at, at + 20, p.Cantidad).ptr;
    *at++ = '}';
    out.append(row, static_cast<std::size_t>(at - row));
  }
  out.append("]}\n");
  return out;
}

}  // namespace lista::api
