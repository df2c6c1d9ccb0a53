// The random source of the primitives. Production uses OpenSSL's CSPRNG; tests inject fixed
// bytes to reproduce reference vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace ferrovane::ltsm {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out[0..n) with random bytes, or fails.
  virtual base::Error Fill(uint8_t* out, size_t n) = 0;
};

// OpenSSL's RAND_bytes; thread-safe, shared by the whole process.
RandomSource& SystemRandom();

}  // namespace ferrovane::ltsm
