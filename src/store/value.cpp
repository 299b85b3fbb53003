/*
 * Converts engine column values into text and 64-bit integers. asText renders each storage class
 * as text, using formatDouble for doubles. asInteger takes integers as they are and sends every
 * other convertible value through asText and then parseInteger. So a double converts only when its
 * text has no point or exponent: 3.0 gives "3" and then 3, while 3.5 and 1e20 give nothing.
 */
#include "store/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace lista::db {

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";

  // Scientific to_chars gives the shortest round-trip digits: "-1.2345e+07".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // On a to_chars error the result is an empty string.
  if (ec != std::errc()) return {};
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  const bool negative = sci.front() == '-';
  const std::size_t e = sci.find('e');
  std::string digits;
  // Drops the sign and the decimal point and keeps only the significant digits: "-1.2345e+07"
  // gives digits "12345", and exponent 7 below.
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped; a '-' stays and parses as
  // negative.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // Exponent 7 takes this branch: "1" + "." + "2345" + "e+07". A single digit gets no point, so
  // 1e-05 stays "1e-05".
  if (exponent < -4 || exponent > 5) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int abs_exp = exponent < 0 ? -exponent : exponent;
    if (abs_exp < 10) out.push_back('0');
    out.append(std::to_string(abs_exp));
  } else if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (n <= exponent + 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A negative value may reach 2^63, so INT64_MIN parses; a positive one stops at 2^63-1.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests v*10+digit <= limit without overflowing. For "9223372036854775808" the last step has v
    // = 922337203685477580 against (limit-8)/10 = 922337203685477579, so it fails. With a leading
    // '-' the bound is 922337203685477580, so it passes.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // Negating in unsigned arithmetic avoids signed overflow: 2^63 becomes INT64_MIN after the cast.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> asInteger(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (std::holds_alternative<std::monostate>(v) || std::holds_alternative<DateTime>(v)) {
    return std::nullopt;
  }
  const std::optional<std::string> text = asText(v);
  if (!text) return std::nullopt;
  return parseInteger(*text);
}

std::optional<std::string> asText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return b->data;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return formatDouble(*d);
  return std::nullopt;
}

}  // namespace lista::db
