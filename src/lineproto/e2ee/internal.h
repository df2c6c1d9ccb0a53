// Helpers shared by the one-to-one and the group half of the manager.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrovane::e2ee::detail {

constexpr std::array<uint8_t, 256> makeSextets() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  return t;
}
// Standard base64 characters to their 6-bit values; 0xff for the others.
inline constexpr std::array<uint8_t, 256> kSextet = makeSextets();

// A key id chunk in its usual form (six characters and two padding signs), decoded in place;
// false for any other form, which DecodeKeyID takes the long way.
inline bool quickKeyID(std::string_view chunk, int64_t* id) {
  if (chunk.size() != 8 || chunk[6] != '=' || chunk[7] != '=') return false;
  const auto* s = reinterpret_cast<const uint8_t*>(chunk.data());
  uint64_t v = 0;
  uint8_t bad = 0;
  for (int i = 0; i < 6; ++i) {
    bad |= kSextet[s[i]];
    v = v << 6 | (kSextet[s[i]] & 0x3f);
  }
  // Bits below the 32 decoded ones must be zero, as the general decoder has them.
  if ((bad & 0xc0) != 0 || (v & 0xf) != 0) return false;
  *id = static_cast<int64_t>(v >> 4);
  return true;
}

// Chunks 0, 1 and 2 trimmed and decoded once, straight into the layout chunk 0 names (the
// sealed bytes the runner opens, without a further copy); the other layout is assembled from
// the parts only when the first one fails.
struct SealedParts {
  std::string sealed;  // the layout of version(), then slack
  size_t sealedLen = 0;
  std::string_view part[3];  // views into sealed
  // Version 1: 0 | 1 | 2; version 2: 0 | 2 | 1.
  void assemble(int version, std::string& out) const;
  int version() const { return part[0].size() == 16 ? 2 : 1; }
  std::string_view laidOut() const { return {sealed.data(), sealedLen}; }
};
// The first decoding error is returned; fewer than 3 chunks: "not enough chunks".
base::Error decodeSealedParts(const std::vector<std::string>& chunks, SealedParts& out);
// Its usual case alone: chunks in canonical padded form decoded in one pass. False for anything
// else (out is then unspecified), which decodeSealedParts takes chunk by chunk.
bool decodeSealedPartsFast(const std::vector<std::string>& chunks, SealedParts& out);

// The five chunks of a message sealed in the newer format: salt (16) | nonce (12) | ciphertext
// with tag, then the two key ids.
std::vector<std::string> newerChunks(std::string_view sealed, int64_t sender_key_id,
                                     int64_t receiver_key_id);

}  // namespace ferrovane::e2ee::detail
