// The exported key form, the only way key material leaves a runner: standard base64 of
// "LKEY" || version (u32 BE) || raw key id (u32 BE) || private key (32) || public key (32).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lineproto/ltsm/ltsm.h"

namespace ferrovane::gen {

struct ExportedKey {
  uint32_t version = 0;
  uint32_t raw_key_id = 0;
  ltsm::Key32 private_key;
  ltsm::PublicKey public_key{};
};

inline constexpr size_t kExportedKeyBytes = 76;
inline constexpr size_t kExportedKeyText = 104;

// Version and raw key id enter as their low 32 bits.
std::string encodeExportedKey(int64_t version, int64_t raw_key_id, const ltsm::Key32& private_key,
                              const ltsm::PublicKey& public_key);

// Checks the length, the magic and that the public key belongs to the private key.
base::Result<ExportedKey> decodeExportedKey(std::string_view text);

}  // namespace ferrovane::gen
