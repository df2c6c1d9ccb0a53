#include "lineproto/gen/fast_base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if !defined(__clang__)
// GCC 12's AVX-512 permute intrinsics start from _mm512_undefined_epi32(), which its own
// flow analysis then reports as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define FV_B64_X86 1
#else
#define FV_B64_X86 0
#endif

namespace ferrovane::gen::detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

void EncodeScalar(const uint8_t* in, size_t n, char* out) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = kAlphabet[v >> 6 & 63];
    *out++ = kAlphabet[v & 63];
  }
  size_t rest = n - i;
  if (rest == 0) return;
  uint32_t v = uint32_t(in[i]) << 16;
  if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
  *out++ = kAlphabet[v >> 18];
  *out++ = kAlphabet[v >> 12 & 63];
  *out++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  *out++ = '=';
}

// Whole quanta without padding; false at the first character outside the alphabet.
bool DecodeQuantaScalar(const char* in, size_t quanta, uint8_t* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(in);
  for (size_t q = 0; q < quanta; ++q, s += 4, out += 3) {
    uint32_t a = kDecode[s[0]], b = kDecode[s[1]], c = kDecode[s[2]], d = kDecode[s[3]];
    if (((a | b | c | d) & 0xc0) != 0) return false;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
  }
  return true;
}

#if FV_B64_X86

#define FV_TARGET_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

bool HasVbmi() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has;
}

struct alignas(64) Tables {
  uint8_t decode_lo[64], decode_hi[64];  // ASCII 0-63 and 64-127 to 6-bit values, else 0x80
  uint8_t pack[64];                      // 24-bit lanes to 3 big-endian bytes
  uint8_t spread[64];                    // 3 input bytes to one 32-bit lane [b1 b0 b2 b1]
  uint8_t alphabet[64];
};

constexpr Tables MakeTables() {
  Tables t{};
  for (int i = 0; i < 64; ++i) {
    uint8_t lo = kDecode[i], hi = kDecode[i + 64];
    t.decode_lo[i] = lo == kInvalid ? 0x80 : lo;
    t.decode_hi[i] = hi == kInvalid ? 0x80 : hi;
    t.pack[i] = i < 48 ? static_cast<uint8_t>(4 * (i / 3) + 2 - i % 3) : 0;
    int g = i / 4, k = i % 4;
    const int order[4] = {1, 0, 2, 1};
    t.spread[i] = static_cast<uint8_t>(3 * g + order[k]);
    t.alphabet[i] = static_cast<uint8_t>(kAlphabet[i]);
  }
  return t;
}
constexpr Tables kTables = MakeTables();

// 48 input bytes to 64 characters per step (Mula and Lemire's multishift method).
FV_TARGET_VBMI size_t EncodeVbmi(const uint8_t* in, size_t n, char* out) {
  const __m512i spread = _mm512_load_si512(kTables.spread);
  const __m512i alphabet = _mm512_load_si512(kTables.alphabet);
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040aLL);
  size_t done = 0;
  for (; done + 48 <= n; done += 48, out += 64) {
    __m512i v = _mm512_maskz_loadu_epi8(0x0000ffffffffffffULL, in + done);
    __m512i lanes = _mm512_permutexvar_epi8(spread, v);
    __m512i indices = _mm512_multishift_epi64_epi8(shifts, lanes);
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(indices, alphabet));
  }
  return done;
}

// 64 characters to 48 bytes per step, then the whole quanta left; stops before the last `keep`
// characters. Returns the characters consumed, or SIZE_MAX when a block holds a character
// outside the alphabet.
FV_TARGET_VBMI size_t DecodeVbmi(const char* in, size_t n, size_t keep, uint8_t* out) {
  const __m512i lo = _mm512_load_si512(kTables.decode_lo);
  const __m512i hi = _mm512_load_si512(kTables.decode_hi);
  const __m512i pack = _mm512_load_si512(kTables.pack);
  const __m512i merge_pairs = _mm512_set1_epi32(0x01400140);
  const __m512i merge_quads = _mm512_set1_epi32(0x00011000);
  size_t done = 0;
  for (; done + 64 + keep <= n; done += 64, out += 48) {
    __m512i chars = _mm512_loadu_si512(in + done);
    __m512i values = _mm512_permutex2var_epi8(lo, chars, hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(values, chars)) != 0) return SIZE_MAX;
    __m512i pairs = _mm512_maddubs_epi16(values, merge_pairs);
    __m512i quads = _mm512_madd_epi16(pairs, merge_quads);
    _mm512_mask_storeu_epi8(out, 0x0000ffffffffffffULL, _mm512_permutexvar_epi8(pack, quads));
  }
  // The whole quanta left (fewer than 64 characters) in one masked step, so that short texts
  // and tails need no scalar loop. Masked-off bytes are neither read nor checked.
  const size_t rest = n >= done + keep ? (n - done - keep) & ~size_t{3} : 0;
  if (rest != 0) {
    const __mmask64 in_mask = (uint64_t{1} << rest) - 1;
    __m512i chars = _mm512_maskz_loadu_epi8(in_mask, in + done);
    __m512i values = _mm512_permutex2var_epi8(lo, chars, hi);
    if ((_mm512_movepi8_mask(_mm512_or_si512(values, chars)) & in_mask) != 0) return SIZE_MAX;
    __m512i pairs = _mm512_maddubs_epi16(values, merge_pairs);
    __m512i quads = _mm512_madd_epi16(pairs, merge_quads);
    const __mmask64 out_mask = (uint64_t{1} << (rest / 4 * 3)) - 1;
    _mm512_mask_storeu_epi8(out, out_mask, _mm512_permutexvar_epi8(pack, quads));
    done += rest;
  }
  return done;
}

// Every piece in one call: the tables are loaded once, and each text's tail (its final quantum
// included) takes one masked step with the padding masked off, so no scalar step is left.
// Bits beyond the last byte are ignored, as the exact decoder does.
FV_TARGET_VBMI bool DecodePiecesVbmi(std::span<const Base64Piece> pieces, uint8_t* out) {
  const __m512i lo = _mm512_load_si512(kTables.decode_lo);
  const __m512i hi = _mm512_load_si512(kTables.decode_hi);
  const __m512i pack = _mm512_load_si512(kTables.pack);
  const __m512i merge_pairs = _mm512_set1_epi32(0x01400140);
  const __m512i merge_quads = _mm512_set1_epi32(0x00011000);
  for (const Base64Piece& p : pieces) {
    const char* in = p.text.data();
    const size_t n = p.text.size();
    const size_t pad = in[n - 1] == '=' ? (in[n - 2] == '=' ? 2 : 1) : 0;
    uint8_t* o = out + p.at;
    size_t done = 0;
    for (; n - done > 64; done += 64, o += 48) {
      __m512i chars = _mm512_loadu_si512(in + done);
      __m512i values = _mm512_permutex2var_epi8(lo, chars, hi);
      if (_mm512_movepi8_mask(_mm512_or_si512(values, chars)) != 0) return false;
      __m512i pairs = _mm512_maddubs_epi16(values, merge_pairs);
      __m512i quads = _mm512_madd_epi16(pairs, merge_quads);
      _mm512_mask_storeu_epi8(o, 0x0000ffffffffffffULL, _mm512_permutexvar_epi8(pack, quads));
    }
    // 4 to 64 characters are left. Masked-off positions read as value 0 and are not checked.
    const size_t rest = n - done;
    const size_t valid = rest - pad;
    const __mmask64 in_mask = valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    __m512i chars = _mm512_maskz_loadu_epi8(in_mask, in + done);
    __m512i values = _mm512_maskz_permutex2var_epi8(in_mask, lo, chars, hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(values, chars)) != 0) return false;
    __m512i pairs = _mm512_maddubs_epi16(values, merge_pairs);
    __m512i quads = _mm512_madd_epi16(pairs, merge_quads);
    const __mmask64 out_mask = (uint64_t{1} << (rest / 4 * 3 - pad)) - 1;
    _mm512_mask_storeu_epi8(o, out_mask, _mm512_permutexvar_epi8(pack, quads));
  }
  return true;
}

#else
bool HasVbmi() {
  return false;
}
size_t EncodeVbmi(const uint8_t*, size_t, char*) {
  return 0;
}
size_t DecodeVbmi(const char*, size_t, size_t, uint8_t*) {
  return 0;
}
bool DecodePiecesVbmi(std::span<const Base64Piece>, uint8_t*) {
  return false;
}
#endif

}  // namespace

bool Base64Vectorised() {
  return HasVbmi();
}

std::string Base64EncodeStd(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t done = HasVbmi() ? EncodeVbmi(in, data.size(), out.data()) : 0;
  EncodeScalar(in + done, data.size() - done, out.data() + done / 3 * 4);
  return out;
}

namespace {

// The fast path into out, which has room for the decoded bytes; writes only those.
bool DecodeFastTo(std::string_view text, size_t pad, uint8_t* out, bool vbmi) {
  const size_t n = text.size();
  // Everything but the final quantum, which may hold padding.
  size_t done = vbmi ? DecodeVbmi(text.data(), n, 4, out) : 0;
  if (done == SIZE_MAX) return false;
  if (!DecodeQuantaScalar(text.data() + done, (n - 4 - done) / 4, out + done / 4 * 3)) {
    return false;
  }
  // The final quantum: "xxxx", "xxx=" or "xx==". Bits beyond the last byte are ignored, as
  // the exact decoder does.
  const auto* q = reinterpret_cast<const uint8_t*>(text.data() + n - 4);
  uint8_t* o = out + (n - 4) / 4 * 3;
  uint32_t a = kDecode[q[0]], b = kDecode[q[1]];
  uint32_t c = pad == 2 ? 0 : kDecode[q[2]];
  uint32_t d = pad >= 1 ? 0 : kDecode[q[3]];
  if (((a | b | c | d) & 0xc0) != 0) return false;
  uint32_t v = a << 18 | b << 12 | c << 6 | d;
  o[0] = static_cast<uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<uint8_t>(v);
  return true;
}

// Fast decoding of text into buf from offset at; false when the fast path declines it.
bool DecodeFastAt(std::string_view text, std::string& buf, size_t at, size_t* len) {
  const size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) {
    *len = 0;
    return true;
  }
  size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
  const size_t out_len = n / 4 * 3 - pad;
  if (buf.size() < at + out_len + 3) buf.resize(at + out_len + 3);
  if (!DecodeFastTo(text, pad, reinterpret_cast<uint8_t*>(buf.data()) + at, HasVbmi())) {
    return false;
  }
  *len = out_len;
  return true;
}

}  // namespace

bool Base64DecodeStdFastPieces(std::span<const Base64Piece> pieces, char* out) {
  for (const Base64Piece& p : pieces) {
    if (p.text.empty() || p.text.size() % 4 != 0) return false;
  }
  auto* o = reinterpret_cast<uint8_t*>(out);
  if (HasVbmi()) return DecodePiecesVbmi(pieces, o);
  for (const Base64Piece& p : pieces) {
    const size_t n = p.text.size();
    const size_t pad = p.text[n - 1] == '=' ? (p.text[n - 2] == '=' ? 2 : 1) : 0;
    if (!DecodeFastTo(p.text, pad, o + p.at, false)) return false;
  }
  return true;
}

bool Base64DecodeStdFast(std::string_view text, std::string& buf, size_t* len) {
  return DecodeFastAt(text, buf, 0, len);
}

base::Result<std::string_view> Base64DecodeStdAt(std::string_view text, std::string& buf,
                                                 size_t at) {
  size_t len = 0;
  if (at > buf.size()) buf.resize(at);
  if (DecodeFastAt(text, buf, at, &len)) return std::string_view(buf.data() + at, len);
  auto exact = base::Base64Decode(text, base::Base64::kStd);
  if (!exact.ok()) return exact.error();
  if (buf.size() < at + exact->size()) buf.resize(at + exact->size());
  std::memcpy(buf.data() + at, exact->data(), exact->size());
  return std::string_view(buf.data() + at, exact->size());
}

base::Result<std::string_view> Base64DecodeStdInto(std::string_view text, std::string& buf) {
  size_t len = 0;
  if (Base64DecodeStdFast(text, buf, &len)) return std::string_view(buf.data(), len);
  auto exact = base::Base64Decode(text, base::Base64::kStd);
  if (!exact.ok()) return exact.error();
  if (buf.size() < exact->size()) buf.resize(exact->size());
  std::memcpy(buf.data(), exact->data(), exact->size());
  return std::string_view(buf.data(), exact->size());
}

}  // namespace ferrovane::gen::detail
