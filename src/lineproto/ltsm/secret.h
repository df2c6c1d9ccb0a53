// Containers for key material that wipe their bytes when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/wipe.h"

namespace ferrovane::ltsm {

using base::Wipe;
using base::WipeString;

// 32 bytes of secret material (a private key, a shared secret, a derived key).
class Key32 {
 public:
  static constexpr size_t kSize = 32;

  Key32() = default;
  explicit Key32(const uint8_t* bytes) noexcept;
  // Exactly 32 bytes; anything else gives the all-zero key, so check the length first.
  static Key32 From(std::string_view bytes) noexcept;
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { Wipe(bytes_.data(), kSize); }

  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr size_t size() noexcept { return kSize; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), kSize};
  }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// An allocator that wipes every block it gives back, so that growth and destruction of the
// container never leave copies of its contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Variable-length secret bytes (a decrypted key chain).
using SecretBuffer = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline std::string_view View(const SecretBuffer& b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace ferrovane::ltsm
