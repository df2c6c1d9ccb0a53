// The runner's base64 must agree exactly with the base codec, fast path or not.
#include "lineproto/gen/fast_base64.h"

#include <gtest/gtest.h>

#include <random>

#include "base/encoding.h"

namespace ferrovane::gen::detail {
namespace {

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void ExpectSameDecoding(std::string_view text) {
  std::string buf;
  auto fast = Base64DecodeStdInto(text, buf);
  auto exact = base::Base64Decode(text);
  ASSERT_EQ(fast.ok(), exact.ok()) << text;
  if (exact.ok()) {
    EXPECT_EQ(std::string(*fast), *exact);
  } else {
    EXPECT_EQ(fast.error().Text(), exact.error().Text());
  }
}

TEST(FastBase64, AgreesWithTheBaseCodecOnEveryLength) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 400; ++n) {
    std::string data = RandomBytes(rng, n);
    std::string text = Base64EncodeStd(data);
    ASSERT_EQ(text, base::Base64Encode(data)) << n;
    std::string buf = "previous contents";
    size_t len = 0;
    ASSERT_TRUE(Base64DecodeStdFast(text, buf, &len)) << n;
    ASSERT_EQ(std::string_view(buf.data(), len), data) << n;
  }
  std::string big = RandomBytes(rng, 16 * 1024 + 5);
  std::string buf;
  EXPECT_EQ(std::string(*Base64DecodeStdInto(Base64EncodeStd(big), buf)), big);
}

TEST(FastBase64, DecodingAtAnOffsetKeepsWhatComesBefore) {
  std::mt19937 rng(11);
  for (size_t n : {size_t(0), size_t(12), size_t(16), size_t(216), size_t(1000)}) {
    std::string data = RandomBytes(rng, n);
    for (const std::string& text : {Base64EncodeStd(data), base::Base64Encode(data) + "\n"}) {
      std::string buf = "head";
      auto r = Base64DecodeStdAt(text, buf, 4);
      ASSERT_TRUE(r.ok()) << n;
      EXPECT_EQ(std::string(*r), data) << n;
      EXPECT_EQ(buf.substr(0, 4), "head");
      EXPECT_EQ(r->data(), buf.data() + 4);
    }
  }
  std::string buf;
  EXPECT_FALSE(Base64DecodeStdAt("AB*D", buf, 8).ok());
}

TEST(FastBase64, OddInputsFallBackToTheExactDecoder) {
  std::mt19937 rng(9);
  std::string text = Base64EncodeStd(RandomBytes(rng, 300));
  std::vector<std::string> cases = {
      "",         "=",        "==",   "A",      "AA",     "AAA",    "AA==",   "AAA=",
      "A===",     "AB==",     "AB=C", "ABC=D",  "QQ==",   "QR==",  // trailing bits are ignored
      "AAAA====", "AA==AAAA", "-_-_", "AA\nAA", "AA\r\n", "\nAAAA", "AAAA\n", "AAAA ",
  };
  // Positions in whole blocks, in the masked tail after them, and in the final quantum; also a
  // short text that is all tail.
  const std::string short_text = Base64EncodeStd(RandomBytes(rng, 18));
  for (size_t at :
       {size_t(0), size_t(5), size_t(63), size_t(64), size_t(200), size_t(390), text.size() - 1}) {
    for (char bad : {'*', '=', '\n', '\x80', '\xff', '-', ' '}) {
      std::string t = text;
      t[at] = bad;
      cases.push_back(t);
      if (at < short_text.size()) {
        t = short_text;
        t[at] = bad;
        cases.push_back(t);
      }
    }
  }
  for (const std::string& c : cases) ExpectSameDecoding(c);
}

}  // namespace
}  // namespace ferrovane::gen::detail
