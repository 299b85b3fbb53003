// Content detection for replies that carry no Content-Type: the "identify a
// resource with an unknown MIME type" rules of the WHATWG MIME Sniffing
// standard, as a server applies them (scriptable patterns included), plus the
// font and WebAssembly signatures. A pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace lista::http {

// At most this many leading bytes are examined.
inline constexpr std::size_t kSniffLength = 512;

// The media type of a body whose first bytes are `first_bytes` (longer input
// is cut to kSniffLength). Never empty: "application/octet-stream" when
// nothing matches and the bytes are binary, "text/plain; charset=utf-8" when
// they are not. The returned view points to static storage.
std::string_view sniff_content_type(std::string_view first_bytes);

}  // namespace lista::http
