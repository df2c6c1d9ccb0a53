// The runner's vectorised base64 against the exact codec: same bytes, same errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "lineproto/gen/fast_base64.h"

using namespace ferrovane;

// The same input is taken as bytes to encode and as text to decode; an abort is how a mismatch
// reaches the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (gen::detail::Base64EncodeStd(input) != base::Base64Encode(input)) std::abort();
  std::string buf;
  auto fast = gen::detail::Base64DecodeStdInto(input, buf);
  auto exact = base::Base64Decode(input);
  // Agreement on success comes first, because the checks below read both values or both errors.
  if (fast.ok() != exact.ok()) std::abort();
  if (exact.ok() && std::string_view(*fast) != *exact) std::abort();
  if (!exact.ok() && fast.error().Text() != exact.error().Text()) std::abort();
  return 0;
}
