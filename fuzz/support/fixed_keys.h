// Two E2EE key pairs made from fixed bytes, shared by the seed writer and the targets that open
// messages: what the seed writer seals as the peer (raw id 2) opens with the own key (raw id 1).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../ltsm/fixed_random.h"
#include "base/encoding.h"
#include "lineproto/gen/exported_key.h"
#include "lineproto/ltsm/ltsm.h"

namespace ferrovane::fuzzing {

inline constexpr int64_t kOwnKeyID = 1;
inline constexpr int64_t kPeerKeyID = 2;
inline constexpr char kOwnMid[] = "u0123456789abcdef0123456789abcdef";
inline constexpr char kPeerMid[] = "ufedcba9876543210fedcba9876543210";
inline constexpr char kGroupMid[] = "c0123456789abcdef0123456789abcdef";
inline constexpr int64_t kGroupKeyID = 5;

struct FixedKey {
  std::string exported;    // for Manager::LoadMyKey
  std::string public_b64;  // for Manager::RegisterPeerPublicKey
};

inline FixedKey MakeFixedKey(int64_t raw_id) {
  FixedRandom random(std::string(32, static_cast<char>(0x40 + raw_id)));
  auto pair = ltsm::GenerateKeyPair(random);
  if (!pair.ok()) std::abort();
  return {gen::encodeExportedKey(1, raw_id, pair->private_key, pair->public_key),
          base::Base64Encode(ltsm::View(pair->public_key))};
}

}  // namespace ferrovane::fuzzing
