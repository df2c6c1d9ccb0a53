// Peer public keys from the service: normalising never crashes, always gives 44 characters of
// standard base64 for 32 bytes, and is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "lineproto/gen/runner.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normalized = gen::NormalizePeerPublicKeyB64(text);
  if (!normalized.ok()) {
    if (normalized.error().Text().empty()) std::abort();
    return 0;
  }
  if (normalized->size() != 44) std::abort();
  auto raw = base::Base64Decode(*normalized);
  if (!raw.ok() || raw->size() != 32) std::abort();
  auto again = gen::NormalizePeerPublicKeyB64(*normalized);
  if (!again.ok() || *again != *normalized) std::abort();
  return 0;
}
