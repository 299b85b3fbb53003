#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace lista::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Whitespace bytes that may precede the markup patterns.
bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

// A byte that never occurs in text (the standard's "binary data byte").
bool is_binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char ascii_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

std::string_view skip_ws(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && is_ws(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// `tag` (upper case) at the start of `d`, compared without regard to ASCII
// case, followed by a tag-terminating byte (space or '>').
bool html_tag_at(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (ascii_upper(static_cast<unsigned char>(d[i])) != static_cast<unsigned char>(tag[i])) {
      return false;
    }
  }
  char end = d[tag.size()];
  return end == ' ' || end == '>';
}

// `pattern` at the start of `d`, where '?' in `mask_any` positions matches any
// byte (the standard's 0x00 mask bytes).
bool masked_at(std::string_view d, std::string_view pattern, std::string_view mask_any = {}) {
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (i < mask_any.size() && mask_any[i] == '?') continue;
    if (d[i] != pattern[i]) return false;
  }
  return true;
}

std::uint32_t be32(std::string_view d, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(d[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(d[at + 3])};
}

// "matches the signature for MP4": an ftyp box whose major or compatible
// brands include one starting with "mp4".
bool is_mp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box = be32(d, 0);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp"sv) return false;
  if (d.substr(8, 3) == "mp4"sv) return true;
  for (std::size_t at = 16; at + 3 <= box; at += 4) {
    if (d.substr(at, 3) == "mp4"sv) return true;
  }
  return false;
}

struct Signature {
  std::string_view pattern;
  std::string_view mask_any;  // '?' marks bytes that match anything
  std::string_view type;
};

// Exact signatures at offset 0, in the order the standard checks them.
constexpr std::array kSignatures = {
    Signature{"%PDF-"sv, {}, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Signature{"BM"sv, {}, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, "image/gif"sv},
    Signature{"GIF89a"sv, {}, "image/gif"sv},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "....????"sv, "image/webp"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video.
    Signature{"FORM\0\0\0\0AIFF"sv, "....????"sv, "audio/aiff"sv},
    Signature{"ID3"sv, {}, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, {}, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    Signature{"RIFF\0\0\0\0AVI "sv, "....????"sv, "video/avi"sv},
    Signature{"RIFF\0\0\0\0WAVE"sv, "....????"sv, "audio/wave"sv},
    Signature{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    // Fonts.
    Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    Signature{"OTTO"sv, {}, "font/otf"sv},
    Signature{"ttcf"sv, {}, "font/collection"sv},
    Signature{"wOFF"sv, {}, "font/woff"sv},
    Signature{"wOF2"sv, {}, "font/woff2"sv},
    // Archives and WebAssembly.
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"\x00"
              "asm"sv,
              {},
              "application/wasm"sv},
};

// Upper-case HTML tags that mark a document as HTML when they open it.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

}  // namespace

std::string_view sniff_content_type(std::string_view first_bytes) {
  std::string_view d = first_bytes.substr(0, kSniffLength);

  std::string_view markup = skip_ws(d);
  for (auto tag : kHtmlTags) {
    if (html_tag_at(markup, tag)) return kHtml;
  }
  if (masked_at(markup, "<?xml")) return kXml;

  for (const auto& s : kSignatures) {
    if (masked_at(d, s.pattern, s.mask_any)) return s.type;
  }
  if (is_mp4(d)) return "video/mp4";

  for (char c : d) {
    if (is_binary_byte(static_cast<unsigned char>(c))) return kBinary;
  }
  return kText;
}

}  // namespace lista::http
