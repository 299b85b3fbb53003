// Fuzzes the list reply writer with arbitrary names, ids, quantities and
// dates. Whatever it writes must be valid UTF-8 and well-formed JSON with no
// raw <, >, &, control characters or U+2028/U+2029, and each name must read
// back as itself with every invalid byte replaced by U+FFFD.
//
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/list_json_fuzz.cpp src/api/json_writer.cpp src/api/json_reader.cpp \
//     src/common/datetime.cpp src/common/console.cpp -o /tmp/list_json_fuzz
//   mkdir -p /tmp/list_json_corpus  # new inputs go to the first directory
//   /tmp/list_json_fuzz /tmp/list_json_corpus fuzz/seeds/list_json
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reader.hpp"
#include "api/json_writer.hpp"

namespace {

// Length of the well-formed sequence at s[i], or 0; written apart from the
// writer's own validation so the two check each other.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string sanitized(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequenceAt(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void checkOutput(std::string_view json) {
  for (std::size_t i = 0; i < json.size();) {
    std::size_t n = sequenceAt(json, i);
    if (n == 0) std::abort();  // not UTF-8
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (n == 1 && (c < 0x20 || c == '<' || c == '>' || c == '&')) std::abort();
    if (n == 3 && json.substr(i, 2) == "\xE2\x80" && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      std::abort();
    }
    i += n;
  }
}

// Takes `n` bytes from the front of the input as an integer.
template <class T>
T take(std::string_view& in) {
  T v{};
  std::size_t n = in.size() < sizeof(T) ? in.size() : sizeof(T);
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using lista::Producto;
  std::vector<Producto> productos;
  // Records: id, quantity, seconds, nanos, offset, name length, name bytes.
  while (!in.empty() && productos.size() < 64) {
    Producto p;
    p.Id = take<std::int64_t>(in);
    p.Cantidad = take<std::int64_t>(in);
    // Mostly dates near the writable range, sometimes anything at all.
    std::int64_t seconds = take<std::int64_t>(in);
    p.Fecha.seconds = (seconds & 1) ? seconds : (seconds % 300'000'000'000);
    p.Fecha.nanos = static_cast<std::int32_t>(take<std::uint32_t>(in) % 1'000'000'000);
    p.Fecha.offset = take<std::int32_t>(in) % (26 * 3600);
    std::size_t len = take<std::uint8_t>(in);
    len = len < in.size() ? len : in.size();
    p.Nombre = std::string(in.substr(0, len));
    in.remove_prefix(len);
    productos.push_back(std::move(p));
  }
  lista::DataWrapper doc;
  if (!productos.empty()) doc.Productos = productos;
  auto r = lista::api::renderDataWrapper(doc);
  if (!r.ok()) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  const std::string& out = *r;
  if (out.empty() || out.back() != '\n') std::abort();
  std::string_view body(out.data(), out.size() - 1);
  checkOutput(body);
  // Well-formed JSON: the insert reader skips it as an unknown member.
  if (!lista::api::readRespuestaProducto("{\"x\":" + std::string(body) + "}").ok()) std::abort();

  for (const auto& p : productos) {
    std::string doc1 = "{\"producto\":";
    lista::api::appendJsonString(doc1, p.Nombre);
    doc1.push_back('}');
    auto back = lista::api::readRespuestaProducto(doc1);
    if (!back.ok() || back->Producto != sanitized(p.Nombre)) std::abort();
  }
  return 0;
}
