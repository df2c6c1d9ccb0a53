// Replaces the global allocation functions to count heap allocations in the benchmarks. Kept in
// a file of its own so that no caller sees malloc and free behind new and delete.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ferrovane::bench {
namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace
uint64_t AllocCount() {
  return g_allocs.load(std::memory_order_relaxed);
}
}  // namespace ferrovane::bench

void* operator new(size_t n) {
  ferrovane::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
