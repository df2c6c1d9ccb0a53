/*
 * Parses raw fuzz bytes as a compact struct and traps when a failed read has no error text.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alloc_guard.h"
#include "lineproto/thrift/compact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Must outlive the read, since its destructor disarms the limit; a 10-byte input allows 96 * 10
  // + 4096 = 5056 bytes per allocation.
  ferrovane::fuzz::AllocGuard guard(size);
  auto r = ferrovane::thrift::ReadCompactStruct(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok() && r.error().Text().empty()) __builtin_trap();
  return 0;
}
