// A random source that hands out the given bytes, then zeros: sealing again with the bytes an
// object was made with must give that object back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "lineproto/ltsm/random.h"

namespace ferrovane::fuzzing {

class FixedRandom : public ltsm::RandomSource {
 public:
  explicit FixedRandom(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Error Fill(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i, ++pos_) {
      out[i] = pos_ < bytes_.size() ? static_cast<uint8_t>(bytes_[pos_]) : 0;
    }
    return {};
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

}  // namespace ferrovane::fuzzing
