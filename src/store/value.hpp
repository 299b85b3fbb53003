// Column values as the engine hands them over, and the conversions from
// them into the typed fields of a record. Plain value types and pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/datetime.hpp"

namespace lista::db {

// The bytes of a BLOB value.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One column value of a row, by its storage class: NULL, INTEGER, REAL,
// TEXT, BLOB. TEXT of a column declared DATE, DATETIME or TIMESTAMP that
// reads as a date-time arrives as a DateTime.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes, DateTime>;

// The shortest decimal text that reads back as exactly `d`: plain notation
// for decimal exponents -4..5 ("1.5", "0.0001", "123456.5"), otherwise
// "d[.ddd]e±XX" ("1e-05", "1.23456785e+07", "1e+20").
std::string formatDouble(double d);

// A base-10 integer with an optional sign that fits in 64 bits, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The value as a 64-bit integer: integers as they are; text, bytes and
// doubles through their text form. Empty when that is no integer.
std::optional<std::int64_t> asInteger(const Value& v);

// The value as text: text and bytes as they are, integers in decimal,
// doubles by formatDouble. Empty for NULL and date-times.
std::optional<std::string> asText(const Value& v);

}  // namespace lista::db
