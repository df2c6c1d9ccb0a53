// Content-type sniffing: markup after white space and in any case, exact and masked signatures,
// the ISO media box, text against binary, and the 512-byte window.
#include "base/sniff.h"

#include <gtest/gtest.h>

namespace ferrovane::base {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary byte", "\x01\x02"s, "application/octet-stream"},
      {"nul", "\x00"s, "application/octet-stream"},
      {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after white space, mixed case", " \n\t<HtMl><body>", "text/html; charset=utf-8"},
      {"tag with a blank", "<p class=x>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag without end", "<html", "text/plain; charset=utf-8"},
      {"tag as a word prefix", "<pre>x", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BM\x00\x01"s, "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01"s, "image/gif"},
      {"png", "\x89PNG\r\n\x1a\n\x00"s, "image/png"},
      {"png cut short", "\x89PNG\r\n\x1a", "application/octet-stream"},
      {"jpeg", "\xFF\xD8\xFF\xE1", "image/jpeg"},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8L"s, "image/webp"},
      {"wave", "RIFF\x01\x02\x03\x04WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x01\x02\x03\x04\x41VI LIST"s, "video/avi"},
      {"aiff", "FORM\x01\x02\x03\x04\x41IFF"s, "audio/aiff"},
      {"midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"mp3 with id3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\x00\x00\x00\x10"
       "ftypqt  \x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00\x61sm\x01"s, "application/wasm"},
      {"woff", "wOFF", "font/woff"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"text with an escape byte", "a\x1b[0m", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x01"), "application/octet-stream");
  // Markup after 512 bytes of white space is no longer seen.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace ferrovane::base
