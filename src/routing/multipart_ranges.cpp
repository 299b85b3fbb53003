/*
 * Builds a multipart/byteranges body as a list of parts, each pairing a literal header block with
 * a range of the file to stream. It also generates the random boundary that delimits them. Each
 * part's literal carries the delimiter and that range's Content-Range and Content-Type. A final
 * part holding only a literal closes the body.
 */
#include "routing/multipart_ranges.hpp"

#include <sys/random.h>

#include <array>
#include <random>

namespace lista::routing {

std::string random_boundary() {
  std::array<unsigned char, 30> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    // The loop stops on an error or a zero return. A short read simply continues from where it
    // stopped.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    // getrandom(2) only fails on kernels without it; fall back to the
    // library's non-deterministic source.
    std::random_device rd;
    // In the fallback every byte is refilled, so any bytes getrandom did deliver are overwritten.
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::vector<http::FileBody::Part> multipart_byteranges(const std::vector<ByteRange>& ranges,
                                                       std::string_view content_type, std::int64_t size,
                                                       std::string_view boundary) {
  std::vector<http::FileBody::Part> parts;
  parts.reserve(ranges.size() + 1);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    http::FileBody::Part p;
    // From the second part on, the CRLF in front of the delimiter ends the previous part's file
    // data.
    if (i > 0) p.literal = "\r\n";
    p.literal += "--";
    p.literal += boundary;
    p.literal += "\r\nContent-Range: ";
    p.literal += ranges[i].content_range(size);
    p.literal += "\r\nContent-Type: ";
    p.literal += content_type;
    p.literal += "\r\n\r\n";
    p.offset = ranges[i].start;
    p.length = ranges[i].length;
    parts.push_back(std::move(p));
  }
  // The closing delimiter is always appended, even for an empty range list, so the body ends with
  // "--boundary--" and CRLF.
  http::FileBody::Part closing;
  closing.literal = "\r\n--";
  closing.literal += boundary;
  closing.literal += "--\r\n";
  parts.push_back(std::move(closing));
  return parts;
}

}  // namespace lista::routing
