// Helpers shared by the one-to-one and the group half of the manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrovane::e2ee::detail {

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

// The five chunks of a message sealed in the newer format: salt (16) | nonce (12) | ciphertext
// with tag, then the two key ids.
std::vector<std::string> newerChunks(std::string_view sealed, int64_t sender_key_id,
                                     int64_t receiver_key_id);

}  // namespace ferrovane::e2ee::detail
