/*
 * Converts bytes to and from Base64 and hexadecimal text. Base64 packs three bytes into four 6-bit
 * indexes of an alphabet, and decoding goes back through a 256-entry reverse table built at
 * compile time from the same alphabet. Both directions work group by group, with a short last
 * group handled according to the variant's padding. Decoders stop at the first bad input and
 * return an error instead of the partial output.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace ferrovane::base {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its 6-bit value, or to 0xff when it is outside the alphabet; real values end at
// 63, so the marker cannot clash.
struct DecodeMap {
  std::array<uint8_t, 256> v{};
  constexpr explicit DecodeMap(std::string_view alphabet) {
    for (auto& x : v) x = 0xff;
    for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<uint8_t>(alphabet[i])] = uint8_t(i);
  }
};
constexpr DecodeMap kStdMap(kStdAlphabet);
constexpr DecodeMap kUrlMap(kUrlAlphabet);

bool IsUrl(Base64 v) {
  return v == Base64::kUrl || v == Base64::kUrlRaw;
}
bool IsPadded(Base64 v) {
  return v == Base64::kStd || v == Base64::kUrl;
}

Error Corrupt(size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

bool IsNewline(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64 variant) {
  const std::string_view a = IsUrl(variant) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended. "Man" gives 0x4D616E,
    // which splits into 19, 22, 5 and 46, written as "TWFu".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint8_t(data[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  // One or two bytes are left over and the missing low bits count as zero: "M" becomes "TQ==", or
  // "TQ" without padding.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rest == 2) out += a[v >> 6 & 63];
    if (IsPadded(variant)) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// Mirrors Go's quantum decoder so that offsets in error texts agree with it.
Result<std::string> Base64Decode(std::string_view src, Base64 variant) {
  const auto& map = IsUrl(variant) ? kUrlMap.v : kStdMap.v;
  const bool padded = IsPadded(variant);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    Error trailing;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A single character carries too few bits for a byte, and padded variants need complete
        // groups. Without newlines the offset is the start of the group: "TWE" in a padded variant
        // fails at byte 0.
        if (j == 1 || padded) return Corrupt(si - j);
        dlen = j;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's increment so a newline uses up no slot. At j == 0 the unsigned value
        // wraps round and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return Corrupt(si - 1);
      if (j < 2) return Corrupt(si - 1);
      // Padding in the third slot requires a second '=', possibly after newlines; in the fourth
      // slot one is enough.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) trailing = Corrupt(si);
      dlen = j;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 |
                   uint32_t(dbuf[3]);
    // A group of n characters yields n - 1 bytes, so "TWE=" has dlen 3 and gives "Ma".
    if (dlen >= 2) out += char(val >> 16);
    if (dlen >= 3) out += char(val >> 8 & 0xff);
    if (dlen == 4) out += char(val & 0xff);
    if (trailing) return trailing;
    if (dlen < 4) break;
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[uint8_t(data[i]) >> 4];
    out[2 * i + 1] = kDigits[uint8_t(data[i]) & 15];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
Error InvalidHexByte(char c) {
  return Error::New("encoding/hex: invalid byte: " + QuoteRuneHash(static_cast<uint8_t>(c)));
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j points at the second digit of a pair, so the loop ends with an unpaired digit, if there is
  // one, at j - 1.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexValue(text[j - 1]);
    int b = HexValue(text[j]);
    if (a < 0) return InvalidHexByte(text[j - 1]);
    if (b < 0) return InvalidHexByte(text[j]);
    out += char(a << 4 | b);
  }
  // A bad last character is reported ahead of the odd length: "abx" complains about 'x', "abc"
  // about the length.
  if (text.size() % 2 == 1) {
    if (HexValue(text[j - 1]) < 0) return InvalidHexByte(text[j - 1]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace ferrovane::base
