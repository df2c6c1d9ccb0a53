#include "base/sniff.h"

#include <cstdint>

namespace ferrovane::base {

namespace {

// Bytes the standard counts as white space before markup.
bool IsWS(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Bytes that only binary data holds.
bool IsBinary(uint8_t b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// The tag after leading white space, case-insensitive, followed by a space or '>'.
bool HTMLSig(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<uint8_t>(data[i]))) ++i;
  data.remove_prefix(i);
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    char d = data[k], t = tag[k];
    if (t >= 'A' && t <= 'Z') d = static_cast<char>(d & 0xDF);  // upper-case the data's letter
    if (d != t) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// mask and pattern of equal length; leading white space skipped when asked.
bool MaskedSig(std::string_view data, std::string_view mask, std::string_view pat, bool skipWS) {
  if (skipWS) {
    size_t i = 0;
    while (i < data.size() && IsWS(static_cast<uint8_t>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < pat.size()) return false;
  for (size_t k = 0; k < pat.size(); ++k) {
    if ((static_cast<uint8_t>(data[k]) & static_cast<uint8_t>(mask[k])) !=
        static_cast<uint8_t>(pat[k])) {
      return false;
    }
  }
  return true;
}

bool Prefix(std::string_view data, std::string_view sig) {
  return data.substr(0, sig.size()) == sig;
}

// ISO base media files: a box of type "ftyp" whose brands include "mp4".
bool MP4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text unless a binary byte shows up.
bool TextSig(std::string_view data) {
  for (char c : data) {
    if (IsBinary(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

struct Exact {
  std::string_view sig;
  const char* type;
};

// Exact leading bytes, in the standard's order.
constexpr Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {".snd"sv, "audio/basic"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"ID3"sv, "audio/mpeg"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"\x50\x4B\x03\x04"sv, "application/zip"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
};

struct Masked {
  std::string_view mask, pat;
  const char* type;
};

constexpr Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "video/avi"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"},
};

constexpr bool MasksFit() {
  for (const Masked& m : kMasked) {
    if (m.mask.size() != m.pat.size()) return false;
  }
  return true;
}
static_assert(MasksFit(), "every mask covers its pattern");

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHTMLTags) {
    if (HTMLSig(data, tag)) return "text/html; charset=utf-8";
  }
  // XML is markup too: leading white space allowed, as for HTML.
  if (MaskedSig(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  if (Prefix(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (Prefix(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (Prefix(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  for (const Exact& e : kExact) {
    if (Prefix(data, e.sig)) return e.type;
  }
  for (const Masked& m : kMasked) {
    if (MaskedSig(data, m.mask, m.pat, false)) return m.type;
  }
  if (MP4Sig(data)) return "video/mp4";
  if (TextSig(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace ferrovane::base
