// Shared by the crypto tests: the reference vectors in the shared test-data folder and a
// scripted random source.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/encoding.h"
#include "lineproto/ltsm/random.h"

namespace ferrovane::testsupport {

using Json = nlohmann::json;

// FERROVANE_TESTDATA when set, else the shared folder next to the source tree.
inline std::string TestDataDir() {
  const char* env = std::getenv("FERROVANE_TESTDATA");
  if (env != nullptr && *env != '\0') return env;
  return std::string(FERROVANE_SOURCE_DIR) + "/../shared/testdata";
}

// Loads a vector file once per process; a missing or broken file fails the test that asks.
inline const Json& Vectors(const std::string& file) {
  static std::map<std::string, Json> cache;
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  std::string path = TestDataDir() + "/" + file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open test vectors " + path);
  Json j = Json::parse(in);
  return cache.emplace(file, std::move(j)).first->second;
}

inline std::string Hex(const Json& v) {
  auto r = base::HexDecode(v.get<std::string>());
  if (!r.ok()) throw std::runtime_error("bad hex in vectors: " + r.error().Text());
  return *r;
}
inline std::string Unhex(std::string_view text) {
  auto r = base::HexDecode(text);
  if (!r.ok()) throw std::runtime_error("bad hex: " + r.error().Text());
  return *r;
}
inline std::string ToHex(std::string_view bytes) {
  return base::HexEncode(bytes);
}
template <size_t N>
inline std::string ToHex(const std::array<uint8_t, N>& a) {
  return base::HexEncode({reinterpret_cast<const char*>(a.data()), N});
}
inline std::string B64(std::string_view bytes) {
  return base::Base64Encode(bytes);
}

// Hands out the bytes queued with Push in order; fails once they run out (or at once after
// FailNext), so tests pin every draw a function makes.
class ScriptedRandom : public ltsm::RandomSource {
 public:
  ScriptedRandom& Push(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ScriptedRandom& PushHex(std::string_view hex) { return Push(Unhex(hex)); }
  // Draws succeed until `ok_draws` more calls have been made, then fail.
  void FailAfter(int ok_draws) { fail_after_ = ok_draws; }
  size_t Left() const { return bytes_.size(); }
  int Draws() const { return draws_; }

  base::Error Fill(uint8_t* out, size_t n) override {
    ++draws_;
    if (fail_after_ == 0) return base::Error::New("scripted random source failure");
    if (fail_after_ > 0) --fail_after_;
    if (bytes_.size() < n) return base::Error::New("scripted random source exhausted");
    for (size_t i = 0; i < n; ++i) {
      out[i] = static_cast<uint8_t>(bytes_.front());
      bytes_.pop_front();
    }
    return {};
  }

 private:
  std::deque<char> bytes_;
  int fail_after_ = -1;
  int draws_ = 0;
};

}  // namespace ferrovane::testsupport
