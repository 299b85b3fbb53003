#include "api/json_writer.hpp"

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

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  // Characters with a two-character escape, and the letter that follows '\'.
  static constexpr std::string_view kCharacter = "\"\\\b\f\n\r\t";
  static constexpr std::string_view kLetter = "\"\\bfnrt";
  std::size_t k = kCharacter.find(static_cast<char>(c));
  if (k != std::string_view::npos) {
    const char esc[2] = {'\\', kLetter[k]};
    out.append(esc, 2);
    return;
  }
  char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && plainAscii(p[run])) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      appendEscapedAscii(out, c);
      ++i;
      continue;
    }
    std::size_t len = utf8::sequenceLength(p + i, n - i);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // Line and paragraph separators end a line in older JavaScript.
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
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
  bool first = true;
  for (const auto& p : productos) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"id\":");
    appendInt(out, p.Id);
    out.append(",\"fecha\":\"");
    // Digits, '-', ':', '.', 'T', 'Z' and '+': nothing to escape.
    if (auto fecha = appendJson(out, p.Fecha); !fecha) {
      return fail("json: cannot write value of type lista::DateTime: " + fecha.error());
    }
    out.append("\",\"nombre\":");
    appendJsonString(out, p.Nombre);
    out.append(",\"cantidad\":");
    appendInt(out, p.Cantidad);
    out.push_back('}');
  }
  out.append("]}\n");
  return out;
}

}  // namespace lista::api
