// Helpers shared by the one-to-one and the group half of the manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::e2ee::detail {

// The five chunks of a message sealed in the newer format: salt (16) | nonce (12) | ciphertext
// with tag, then the two key ids.
std::vector<std::string> newerChunks(std::string_view sealed, int64_t sender_key_id,
                                     int64_t receiver_key_id);

}  // namespace ferrovane::e2ee::detail
