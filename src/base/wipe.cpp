#include "base/wipe.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace ferrovane::base {

namespace {
// Above the longest text a std::string keeps inside itself.
constexpr size_t kMinHeap = 64;
}  // namespace

void Wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

void WipeString(std::string& s) noexcept {
  Wipe(s.data(), s.capacity());
  s.clear();
}

SecretText::SecretText() {
  s_.reserve(kMinHeap);
}

SecretText::SecretText(std::string_view text) {
  s_.reserve(std::max(kMinHeap, text.size() + 1));
  s_.assign(text);
}

void SecretText::Reserve(size_t n) {
  if (s_.empty() && n > s_.capacity()) {
    WipeString(s_);
    s_.reserve(n);
  }
}

void SecretText::Wipe() noexcept {
  WipeString(s_);
}

}  // namespace ferrovane::base
