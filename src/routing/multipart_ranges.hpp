// The body of a multipart/byteranges reply (RFC 9110 section 14.6) as a list
// of literal separators and file ranges, so the file is streamed, not read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.hpp"
#include "routing/byte_ranges.hpp"

namespace lista::routing {

// A fresh boundary: 60 hexadecimal digits from the kernel's random source.
// With 240 random bits it does not occur in the parts, short of chance that
// is negligible; the parts are never scanned (that would mean reading them).
std::string random_boundary();

// One part per range, in the given order, each with its Content-Range and
// Content-Type headers, then the closing delimiter.
std::vector<http::FileBody::Part> multipart_byteranges(const std::vector<ByteRange>& ranges,
                                                       std::string_view content_type, std::int64_t size,
                                                       std::string_view boundary);

}  // namespace lista::routing
