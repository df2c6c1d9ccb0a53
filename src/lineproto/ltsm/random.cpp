/*
 * Fills buffers from OpenSSL's RAND_bytes through one process-wide source without state of its
 * own.
 */
#include "lineproto/ltsm/random.h"

#include <openssl/rand.h>

#include <climits>

#include "lineproto/ltsm/openssl_util.h"

namespace ferrovane::ltsm {

namespace {
class OpenSSLRandom final : public RandomSource {
 public:
  base::Error Fill(uint8_t* out, size_t n) override {
    while (n > 0) {
      // RAND_bytes takes an int length, so a larger request is served in chunks of at most INT_MAX
      // bytes.
      int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      if (RAND_bytes(out, chunk) != 1)
        return detail::OpenSSLError("crypto/rand: RAND_bytes failed");
      out += chunk;
      n -= static_cast<size_t>(chunk);
    }
    return {};
  }
};
}  // namespace

RandomSource& SystemRandom() {
  static OpenSSLRandom random;
  return random;
}

}  // namespace ferrovane::ltsm
