// Content types by extension and by sniffing the first bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/server/http/mime.hpp"

namespace corvia::server {
namespace {

using namespace std::string_literals;

// The input is an owning string because some heads contain NUL bytes. The expected values are
// views of literals, which live as long as the program.
struct Case {
  std::string input;
  std::string_view expected;
};

TEST(TypeByExtension, BuiltinTableIgnoresLetterCase) {
  // The key includes its dot, so "png" finds nothing. An unknown or empty extension gives an empty
  // string, not a default type. The text types, JavaScript among them, carry a charset, while JSON
  // and SVG do not.
  const Case cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".Jpg", "image/jpeg"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".PNG", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {"png", ""},
      {"", ""},
      {".no-such-extension", ""},
  };
  for (const auto& [extension, expected] : cases) {
    EXPECT_EQ(typeByExtension(extension), expected) << extension;
  }
}

TEST(TypeByExtension, SystemTableFillsInWithUtf8Text) {
  // Not every system has this table, and without it the lookups below would have nothing to fill
  // in from.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types";
  // Types from the system table come out in lower case, and text types gain the charset. Lookup
  // ignores case here too, as ".CSV" shows.
  const Case cases[] = {
      {".txt", "text/plain; charset=utf-8"},
      {".CSV", "text/csv; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".a2l", "application/a2l"},          // listed as "application/A2L"
      {".xml", "text/xml; charset=utf-8"},  // listed as "application/xml"; the built-in wins
  };
  for (const auto& [extension, expected] : cases) {
    EXPECT_EQ(typeByExtension(extension), expected) << extension;
  }
}

TEST(DetectContentType, SignaturesTable) {
  // The last byte goes with the four-letter name "webm" that follows it. The matroska case
  // therefore keeps only the first 23 of these 24 bytes and puts \x88 before its eight-letter
  // name.
  const std::string webmHeader =
      "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
      "\x42\x82\x84"s;
  // Literals with NUL bytes need the s suffix, or the string would end at the first one. A hex
  // escape takes in every hex digit after it, so "\x00asm" would start with the single byte 0x0A;
  // writing the letter as \x61 prevents that, as \x41 does for AVI and AIFF. In the ftyp cases the
  // first four bytes give the box size: 0x18 is 24, the exact length of 4 + 8 + 4 + 8 bytes, while
  // 0x20 claims 32 where only 20 exist.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m", "text/plain; charset=utf-8"},  // ESC is not binary
      {"plain\x01", "application/octet-stream"},
      {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<html", "text/plain; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // only markup skips whitespace
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE h"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\xFE\xFF"s, "text/plain; charset=utf-8"},  // a mark alone is too short to count
      {"GIF87a...", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"FORM\x00\x00\x00\x10\x41IFFCOMM"s, "audio/aiff"},
      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x00\x00\x00\x18"s + "ftypisom\x00\x00\x02\x00"s + "isomiso2", "application/octet-stream"},
      {"\x00\x00\x00\x18"s + "ftypisom\x00\x00\x02\x00"s + "isommp41", "video/mp4"},
      {"\x00\x00\x00\x14"s + "ftypmp42\x00\x00\x00\x00"s + "isom", "video/mp4"},
      // The box claims more bytes than there are.
      {"\x00\x00\x00\x20"s + "ftypisom\x00\x00\x02\x00"s + "mp41", "application/octet-stream"},
      {webmHeader + "webm\x42\x87\x81\x04"s, "video/webm"},
      {webmHeader.substr(0, 23) + "\x88matroska\x42\x87\x81\x04"s, "application/octet-stream"},
      {"wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"\x00\x01\x00\x00\x00\x0C"s, "font/ttf"},
      {"OTTO\x00\x0C"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"PK\x05\x06"s, "application/octet-stream"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
      {"7z\xBC\xAF\x27\x1C", "application/octet-stream"},
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},  // past the first 512 bytes
  };
  // The order of the cases does not matter, since each head is judged by itself. The last one puts
  // its control byte at index 512, just beyond what is examined, so the result stays text.
  for (const auto& [head, expected] : cases) {
    // PrintToString escapes control bytes, which keeps a failure message readable for binary
    // heads.
    EXPECT_EQ(detectContentType(head), expected) << testing::PrintToString(head);
  }
}

}  // namespace
}  // namespace corvia::server
