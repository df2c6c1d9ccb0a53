/*
 * Copies 32 bytes into a Key32, from a raw pointer or from a view whose length is checked.
 */
#include "lineproto/ltsm/secret.h"

#include <cstring>

namespace ferrovane::ltsm {

// The caller guarantees 32 readable bytes.
Key32::Key32(const uint8_t* bytes) noexcept {
  std::memcpy(bytes_.data(), bytes, kSize);
}

Key32 Key32::From(std::string_view bytes) noexcept {
  Key32 k;
  if (bytes.size() == kSize) std::memcpy(k.bytes_.data(), bytes.data(), kSize);
  return k;
}

}  // namespace ferrovane::ltsm
