// Json: a minimal JSON reader for the certificate authority's replies, and a
// quoting helper for the few documents the client writes. Strict RFC 8259
// syntax, nesting limited to 64 levels; numbers are kept as double.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lista::acme {

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  // Object members in document order: keys[i] names values[i]. (Two vectors
  // rather than pairs: a pair cannot hold the still incomplete Json.)
  std::vector<std::string> keys;
  std::vector<Json> values;

  // The first member called `key` of an object, or nullptr.
  const Json* get(std::string_view key) const;
  // The member `key` when it is a string, else "".
  std::string str(std::string_view key) const;
};

Result<Json, std::string> parse_json(std::string_view text);

// `s` as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);

}  // namespace lista::acme
