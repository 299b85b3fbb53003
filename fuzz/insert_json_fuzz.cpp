// Fuzzes the insert request reader: it must never crash, hang or overflow its
// stack, and whatever name it accepts must be valid UTF-8.
//
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/insert_json_fuzz.cpp src/api/json_reader.cpp -o /tmp/insert_json_fuzz
//   mkdir -p /tmp/insert_json_corpus  # new inputs go to the first directory
//   /tmp/insert_json_fuzz /tmp/insert_json_corpus fuzz/seeds/insert_json
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/json_reader.hpp"

namespace {

// A plain decoder, written apart from the reader's own validation so the two
// check each other: shortest form, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = lista::api::readRespuestaProducto(body);
  if (r.ok()) {
    if (!validUtf8(r->Producto)) std::abort();
  } else {
    if (r.error().offset > size || r.error().reason.empty()) std::abort();
  }
  return 0;
}
