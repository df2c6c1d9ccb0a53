// The building blocks of the sealing formats, exposed for the reference-vector tests.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::ltsm {

namespace detail {
struct Contexts;
}  // namespace detail

using Block16 = std::array<uint8_t, 16>;
using AADv2 = std::array<uint8_t, 82>;

// SHA-256(S || salt || "Key").
// ws: contexts to reuse (see Workspace), or null.
base::Result<Key32> deriveKeyV1(const Key32& shared_secret, std::string_view salt,
                                detail::Contexts* ws = nullptr);
// h = SHA-256(S || salt || "IV"); IV[i] = h[i] ^ h[i + 16].
base::Result<Block16> deriveIVV1(const Key32& shared_secret, std::string_view salt,
                                 detail::Contexts* ws = nullptr);
// AES-256(K, fold(SHA-256(data))).
base::Result<Block16> computeMACv1(const Key32& key, std::string_view data,
                                   detail::Contexts* ws = nullptr);
// recipient id (33) || sender id (33) || sender key id || receiver key id || 2 || content type.
AADv2 buildAADv2(std::string_view recipient_id, std::string_view sender_id, int64_t sender_key_id,
                 int64_t receiver_key_id, int64_t content_type) noexcept;
// The data without its PKCS#7 padding (a view into data).
base::Result<std::string_view> pkcs7Unpad(std::string_view data, size_t block_size);

}  // namespace ferrovane::ltsm
