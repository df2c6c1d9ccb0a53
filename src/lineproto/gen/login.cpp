/*
 * Helpers for a PIN-based login: drawing the PIN, encrypting a public key under it, and reducing a
 * server key to 32 bytes. They share no state, and failures come back as error results. Note that
 * buildLoginSecret takes raw key bytes, while normalizeServerPublicKeyB64 returns base64.
 */
#include "lineproto/gen/login.h"

#include <cstdint>

#include "base/encoding.h"
#include "lineproto/ltsm/openssl_util.h"

namespace ferrovane::gen {

using base::Errorf;
using base::W;

base::Result<std::string> generateLoginPIN(ltsm::RandomSource& random) {
  // 4294 * 1000000 - 1: the largest multiple of a million that fits, minus one.
  constexpr uint32_t kLimit = 4293999999u;
  uint32_t v = 0;
  do {
    uint8_t b[4];
    if (base::Error err = random.Fill(b, sizeof b)) {
      return Errorf("failed to generate pin: {}", W(err));
    }
    // Draws from 4294000000 up are repeated; kept, they would make remainders 0 to 967295 slightly
    // more likely.
    v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  } while (v > kLimit);
  // Zero-padded to six digits: 5000042 gives "000042".
  return fmt::format("{:06d}", v % 1000000);
}

base::Result<std::string> buildLoginSecret(std::string_view pin, std::string_view public_key) {
  if (public_key.size() != 32) {
    return Errorf("invalid login public key length: got {}, want 32", public_key.size());
  }
  ltsm::Key32 key;
  if (!ltsm::detail::Sha256Concat({pin}, key.data())) {
    return Errorf("failed to create aes cipher: {}",
                  W(ltsm::detail::OpenSSLError("crypto/sha256: digest failed")));
  }
  // The 32-byte key fills exactly two AES blocks, so no padding is needed.
  uint8_t out[32];
  if (base::Error err = ltsm::detail::AesEncryptBlocks(
          key.data(), reinterpret_cast<const uint8_t*>(public_key.data()), out, 32)) {
    return Errorf("failed to create aes cipher: {}", W(err));
  }
  return base::Base64Encode({reinterpret_cast<const char*>(out), sizeof out});
}

base::Result<std::string> normalizeServerPublicKeyB64(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw.ok()) return Errorf("invalid server public key: {}", W(raw.error()));
  if (raw->size() < 32) return Errorf("invalid server public key length: {}", raw->size());
  // Keeps the last 32 bytes: a 44-byte input loses its first 12.
  return base::Base64Encode(std::string_view(*raw).substr(raw->size() - 32));
}

}  // namespace ferrovane::gen
