// Small byte encodings used by the ACME code: base64url without padding
// (RFC 8555 section 6.1), SHA-256, and URL percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lista::acme {

std::string base64url(std::string_view bytes);
// Standard base64 with padding, as PEM bodies use.
std::string base64(std::string_view bytes);
// Decodes base64 (standard or url alphabet, padding and whitespace ignored);
// nullopt on any other character.
std::optional<std::string> base64_decode(std::string_view text);
// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);

}  // namespace lista::acme
