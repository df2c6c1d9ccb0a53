// Fails a fuzz run when a single allocation made while the code under test runs is larger than
// the decoded form of the input can need: one value slot (at most 96 bytes, a map entry or a
// doubled field stack) per input byte, plus a small constant.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace ferrovane::fuzz {

inline size_t g_alloc_limit = 0;  // 0: not armed

inline void MallocHook(const volatile void*, size_t size) {
  if (g_alloc_limit != 0 && size > g_alloc_limit) {
    std::fprintf(stderr, "allocation of %zu bytes exceeds the limit of %zu for this input\n", size,
                 g_alloc_limit);
    std::abort();
  }
}
inline void FreeHook(const volatile void*) {}

class AllocGuard {
 public:
  explicit AllocGuard(size_t input_size) {
    static const bool installed = [] {
      return __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;
    }();
    (void)installed;
    g_alloc_limit = 96 * input_size + 4096;
  }
  ~AllocGuard() { g_alloc_limit = 0; }
};

}  // namespace ferrovane::fuzz
