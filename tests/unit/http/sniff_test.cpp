/*
 * Checks sniff_content_type, which maps the leading bytes of a body to a Content-Type string. One
 * table test covers text detection, HTML and XML patterns, byte-order marks and binary signatures,
 * and a second test pins the size of the examined window. Each row pairs raw bytes with the
 * expected type and a reason that gtest prints on failure. Rows that use the s literal suffix
 * contain NUL bytes, which a plain C string would cut short. The window size comes from
 * kSniffLength in the header rather than a literal.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lista::http {
namespace {

using namespace std::string_literals;

// One table row; why is streamed into the failure message, so a failing row can be identified
// without counting indexes.
struct SniffCase {
  std::string bytes;
  std::string type;
  const char* why;
};

// The rows fix several rules. HTML tags may follow leading whitespace but must come first and end
// in a space or '>'. "<?xml" is matched case-sensitively, while HTML tags are not. Text means only
// UTF-8, CR, LF, tab, FF, ESC and printable bytes, so 0x01, 0x0B and 0x1C make a body binary. RIFF
// and ftyp containers are recognised by their inner tag or brand, and an unknown tag falls back to
// octet-stream. An ftyp box whose size field exceeds the data also falls back.
TEST(SniffContentType, Table) {
  const SniffCase cases[] = {
      {"", "text/plain; charset=utf-8", "empty body has no binary byte"},
      {"{\"estado\":\"correcto\"}", "text/plain; charset=utf-8", "JSON is plain text"},
      {"caf\xC3\xA9 y m\xC3\xA1s\r\n\t\x0C\x1B", "text/plain; charset=utf-8",
       "UTF-8, CR, LF, tab, FF and ESC are text bytes"},
      {"abc\x01", "application/octet-stream", "control byte 0x01 is binary"},
      {"abc\x0B", "application/octet-stream", "vertical tab is binary"},
      {"abc\x1C", "application/octet-stream", "0x1C is binary"},
      {"<html>", "text/html; charset=utf-8", "plain tag"},
      {"  \n\t<HtMl lang=es>", "text/html; charset=utf-8", "whitespace and mixed case"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8", "doctype"},
      {"<!-- c -->", "text/html; charset=utf-8", "comment"},
      {"<p>hola", "text/html; charset=utf-8", "one-letter tag"},
      {"<br>", "text/html; charset=utf-8", "br"},
      {"<pre>", "text/plain; charset=utf-8", "<p must be followed by space or >"},
      {"<html", "text/plain; charset=utf-8", "tag without terminator"},
      {"x<html>", "text/plain; charset=utf-8", "tag not at start"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8", "xml declaration"},
      {"  <?xml", "text/xml; charset=utf-8", "xml after whitespace"},
      {"<?XML", "text/plain; charset=utf-8", "xml pattern is case-sensitive"},
      {"%PDF-1.7\n", "application/pdf", "pdf"},
      {"%!PS-Adobe-3.0", "application/postscript", "postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be", "UTF-16BE BOM"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le", "UTF-16LE BOM"},
      {"\xEF\xBB\xBFhola", "text/plain; charset=utf-8", "UTF-8 BOM"},
      {"GIF87a....", "image/gif", "gif87"},
      {"GIF89a\x01\x00", "image/gif", "gif89"},
      {"\x89PNG\r\n\x1A\n\x00\x00", "image/png", "png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg", "jpeg"},
      {"BM\x00\x00", "image/bmp", "bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon", "ico"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon", "cursor"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp", "webp with any size bytes"},
      {"RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave", "wave"},
      {"RIFF\x10\x20\x30\x40"
       "AVI LIST"s,
       "video/avi", "avi"},
      {"RIFF\x10\x20\x30\x40XXXX"s, "application/octet-stream", "other RIFF"},
      {"OggS\x00\x02"s, "application/ogg", "ogg"},
      {"ID3\x04\x00"s, "audio/mpeg", "mp3 with ID3"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi", "midi"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm", "EBML header"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00"
       "isommp41"s,
       "video/mp4", "mp4 brand among compatible brands"},
      {"\x00\x00\x00\x10"
       "ftypmp42\x00\x00\x00\x00"s,
       "video/mp4", "mp4 major brand"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       "application/octet-stream", "ftyp box without an mp4 brand"},
      {"\x00\x00\x00\x40"
       "ftypmp42"s,
       "application/octet-stream", "box longer than the data"},
      {"wOFF\x00\x01"s, "font/woff", "woff"},
      {"wOF2\x00\x01"s, "font/woff2", "woff2"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf", "truetype"},
      {"OTTO\x00\x0F"s, "font/otf", "opentype"},
      {"ttcf\x00\x01"s, "font/collection", "font collection"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip", "gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip", "zip"},
      {"Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed", "rar 4"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed", "rar 5"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm", "wasm"},
  };
  // EXPECT_EQ does not abort, so every row is checked even after one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_content_type(c.bytes), c.type) << c.why;
  }
}

TEST(SniffContentType, LooksAtFirst512BytesOnly) {
  // Exactly kSniffLength 'a' bytes; appending 0x01 puts the binary byte at index kSniffLength, one
  // past the window, so the result stays text.
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(sniff_content_type(text + "\x01"), "text/plain; charset=utf-8")
      << "a binary byte after 512 bytes is not examined";
  // Moving the binary byte to index kSniffLength - 1, the last one inside the window, flips the
  // result, pinning the boundary from both sides.
  text[kSniffLength - 1] = '\x01';
  EXPECT_EQ(sniff_content_type(text), "application/octet-stream");
}

}  // namespace
}  // namespace lista::http
