// The chunk layout of sealed messages and the error values shared by both message kinds.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "lineproto/e2ee/internal.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/gen/fast_base64.h"

namespace ferrovane::e2ee {

using base::Error;
using base::Result;

const Error kErrMissingOwnKey = Error::New("missing my private key");
const Error kErrWasmAbort = Error::New("ltsm: wasm abort");
const Error kErrKeyNotLoaded = Error::New("e2ee key not loaded");

std::string MissingOwnKeyError::Text() const {
  return fmt::format("{} for {}", kErrMissingOwnKey.Text(), KeyID);
}

Error MissingOwnKeyError::ToError() const {
  return Error::WithPayload(Text(), *this, {kErrMissingOwnKey});
}

bool isFatalLTSMError(const Error& err) {
  return err && (base::Is(err, gen::kErrRunnerClosed) || base::Is(err, kErrWasmAbort));
}

namespace {

// White space is rare around chunks; the Unicode-aware trim runs only when an end byte is not
// plainly printable ASCII.
std::string_view trimChunk(std::string_view s) {
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return base::TrimSpace(s);
}

// Short chunks (key ids, salts, nonces, tags) in canonical padded form decode here; anything
// else, and every error, is left to the general decoder.
constexpr size_t kSmallChunk = 64;

using detail::kSextet;

bool decodeSmall(std::string_view text, std::string& buf, std::string_view* out) {
  const size_t n = text.size();
  if (n == 0 || n > kSmallChunk || n % 4 != 0) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t pad = s[n - 1] == '=' ? (s[n - 2] == '=' ? 2 : 1) : 0;
  if (buf.size() < kSmallChunk) buf.resize(kSmallChunk);
  auto* o = reinterpret_cast<uint8_t*>(buf.data());
  const size_t full = pad ? n / 4 - 1 : n / 4;
  for (size_t q = 0; q < full; ++q, s += 4, o += 3) {
    uint32_t a = kSextet[s[0]], b = kSextet[s[1]], c = kSextet[s[2]], d = kSextet[s[3]];
    if (((a | b | c | d) & 0xc0) != 0) return false;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (pad) {
    uint32_t a = kSextet[s[0]], b = kSextet[s[1]], c = pad == 1 ? kSextet[s[2]] : 0;
    if (((a | b | c) & 0xc0) != 0) return false;
    uint32_t v = a << 18 | b << 12 | c << 6;
    // Bits left over by the padding must be zero, as the general decoder would have them.
    if ((pad == 1 ? v & 0xff : v & 0xffff) != 0) return false;
    *o++ = static_cast<uint8_t>(v >> 16);
    if (pad == 1) *o++ = static_cast<uint8_t>(v >> 8);
  }
  *out = std::string_view(buf.data(), n / 4 * 3 - pad);
  return true;
}

Result<std::string_view> decodeChunk(std::string_view text, std::string& buf) {
  // The vectorised decoder takes short chunks in one masked step; without it the scalar one
  // here is quicker than the general path.
  std::string_view out;
  if (!gen::detail::Base64Vectorised() && decodeSmall(text, buf, &out)) return out;
  return gen::detail::Base64DecodeStdInto(text, buf);
}

}  // namespace

Result<int64_t> DecodeKeyID(std::string_view chunk) {
  if (int64_t id = 0; detail::quickKeyID(chunk, &id)) return id;
  thread_local std::string buf;
  FV_ASSIGN_OR_RETURN(std::string_view raw, decodeChunk(chunk, buf));
  if (raw.size() != 4) return Error::New("invalid key id length");
  uint32_t v = 0;
  for (unsigned char c : raw) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

bool detail::decodeSealedPartsFast(const std::vector<std::string>& chunks, SealedParts& out) {
  if (chunks.size() < 3) return false;
  // The sizes give the layout before anything is decoded; one pass then decodes the three.
  const std::string_view text0 = trimChunk(chunks[0]);
  const std::string_view text1 = trimChunk(chunks[1]);
  const std::string_view text2 = trimChunk(chunks[2]);
  const size_t len0 = gen::detail::Base64FastDecodedSize(text0);
  const size_t len1 = gen::detail::Base64FastDecodedSize(text1);
  const size_t len2 = gen::detail::Base64FastDecodedSize(text2);
  if (len0 == SIZE_MAX || len1 == SIZE_MAX || len2 == SIZE_MAX) return false;
  const bool v2 = len0 == 16;
  const size_t at1 = v2 ? len0 + len2 : len0, at2 = v2 ? len0 : len0 + len1;
  const size_t total = len0 + len1 + len2;
  std::string& s = out.sealed;
  if (s.size() < total) s.resize(total);
  const gen::detail::Base64Piece pieces[3] = {{text0, 0}, {text1, at1}, {text2, at2}};
  if (!gen::detail::Base64DecodeStdFastPieces(pieces, s.data())) return false;
  out.sealedLen = total;
  const char* b = s.data();
  out.part[0] = std::string_view(b, len0);
  out.part[1] = std::string_view(b + at1, len1);
  out.part[2] = std::string_view(b + at2, len2);
  return true;
}

Error detail::decodeSealedParts(const std::vector<std::string>& chunks, SealedParts& out) {
  if (chunks.size() < 3) return Error::New("not enough chunks");
  if (decodeSealedPartsFast(chunks, out)) return {};
  // Each chunk is decoded straight into its place in the layout that chunk 0's length names:
  // 0 | 2 | 1 for the newer format, 0 | 1 | 2 for the older. Errors still come in chunk order.
  const std::string_view text0 = trimChunk(chunks[0]);
  const std::string_view text1 = trimChunk(chunks[1]);
  const std::string_view text2 = trimChunk(chunks[2]);
  std::string& s = out.sealed;
  auto p0 = gen::detail::Base64DecodeStdAt(text0, s, 0);
  if (!p0.ok()) return p0.error();
  const size_t len0 = p0->size();
  const bool v2 = len0 == 16;
  size_t len1 = 0, len2 = 0;
  if (v2) {
    auto p2 = gen::detail::Base64DecodeStdAt(text2, s, len0);
    if (!p2.ok()) {
      auto p1 = gen::detail::Base64DecodeStdAt(text1, s, len0);
      return p1.ok() ? p2.error() : p1.error();
    }
    len2 = p2->size();
    auto p1 = gen::detail::Base64DecodeStdAt(text1, s, len0 + len2);
    if (!p1.ok()) return p1.error();
    len1 = p1->size();
  } else {
    auto p1 = gen::detail::Base64DecodeStdAt(text1, s, len0);
    if (!p1.ok()) return p1.error();
    len1 = p1->size();
    auto p2 = gen::detail::Base64DecodeStdAt(text2, s, len0 + len1);
    if (!p2.ok()) return p2.error();
    len2 = p2->size();
  }
  out.sealedLen = len0 + len1 + len2;
  const char* b = s.data();
  out.part[0] = std::string_view(b, len0);
  out.part[1] = std::string_view(v2 ? b + len0 + len2 : b + len0, len1);
  out.part[2] = std::string_view(v2 ? b + len0 : b + len0 + len1, len2);
  return {};
}

void detail::SealedParts::assemble(int version, std::string& out) const {
  static const int kOrderV1[3] = {0, 1, 2};
  static const int kOrderV2[3] = {0, 2, 1};
  const int* order = version == 1 ? kOrderV1 : kOrderV2;
  out.clear();
  out.reserve(part[0].size() + part[1].size() + part[2].size());
  for (int i = 0; i < 3; ++i) out.append(part[order[i]]);
}

Result<int> cipherVersion(const std::vector<std::string>& chunks) {
  if (chunks.empty()) return Error::New("not enough chunks");
  thread_local std::string buf;
  FV_ASSIGN_OR_RETURN(std::string_view salt, decodeChunk(trimChunk(chunks[0]), buf));
  return salt.size() == 16 ? 2 : 1;
}

int ChunksVersion(const std::vector<std::string>& chunks) {
  if (chunks.empty()) return 2;
  auto v = cipherVersion(chunks);
  return v.ok() ? *v : 2;
}

Result<std::string> assembleCipher(const std::vector<std::string>& chunks) {
  detail::SealedParts parts;
  FV_TRY(detail::decodeSealedParts(chunks, parts));
  std::string out;
  parts.assemble(2, out);
  return out;
}

Result<std::string> assembleCipherV1(const std::vector<std::string>& chunks) {
  detail::SealedParts parts;
  FV_TRY(detail::decodeSealedParts(chunks, parts));
  std::string out;
  parts.assemble(1, out);
  return out;
}

}  // namespace ferrovane::e2ee
