// The runner's base64 must agree exactly with the base codec, fast path or not.
#include "lineproto/gen/fast_base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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

// Pieces side by side in a shuffled order: each decodes as it would alone, and nothing outside
// the pieces' bytes is written (the bytes around them keep their sentinel).
TEST(FastBase64, PiecesDecodeSideBySideAsEachAlone) {
  std::mt19937 rng(13);
  // Sizes around the 48-byte blocks and the padding cases; 48 and 96 leave a full 64-character
  // tail.
  const size_t sizes[] = {1, 2, 3, 12, 16, 44, 45, 46, 47, 48, 49, 95, 96, 97, 216, 400};
  for (int round = 0; round < 200; ++round) {
    const size_t count = 1 + rng() % 4;
    std::vector<std::string> data, texts;
    for (size_t i = 0; i < count; ++i) {
      data.push_back(RandomBytes(rng, sizes[rng() % std::size(sizes)]));
      texts.push_back(Base64EncodeStd(data.back()));
    }
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Base64Piece> pieces(count);
    size_t at = 8;
    for (size_t i : order) {
      pieces[i] = {texts[i], at};
      at += data[i].size();
    }
    std::string out(at + 8, '#');
    ASSERT_TRUE(Base64DecodeStdFastPieces(pieces, out.data())) << round;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(Base64FastDecodedSize(texts[i]), data[i].size());
      EXPECT_EQ(out.substr(pieces[i].at, data[i].size()), data[i]) << round << " piece " << i;
    }
    EXPECT_EQ(out.substr(0, 8), "########");
    EXPECT_EQ(out.substr(at), "########");
  }
}

// A batch is declined exactly when one of its texts is declined alone; the others are good.
TEST(FastBase64, PiecesDeclineWhatOneTextAloneDeclines) {
  std::mt19937 rng(17);
  const std::string good = Base64EncodeStd(RandomBytes(rng, 16));
  const std::string long_text = Base64EncodeStd(RandomBytes(rng, 216));
  std::vector<std::string> cases = {"",     "=",    "AAA",  "AA==",  "AAA=",     "A===",   "QR==",
                                    "AB=C", "====", "-_-_", "AA\nA", "AAAA====", long_text};
  for (size_t at : {size_t(0), size_t(63), size_t(64), size_t(100), long_text.size() - 1,
                    long_text.size() - 2, long_text.size() - 3}) {
    for (char bad : {'*', '=', '\x80', '\xff', ' '}) {
      std::string t = long_text;
      t[at] = bad;
      cases.push_back(t);
    }
  }
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string one;
    size_t len = 0;
    const bool alone = Base64DecodeStdFast(text, one, &len);
    const size_t size = Base64FastDecodedSize(text);
    if (size == SIZE_MAX) {
      // Refused by its shape; the one-text path may still take an empty text.
      EXPECT_TRUE(text.empty() || !alone);
    } else if (alone) {
      EXPECT_EQ(size, len);
    }
    const size_t room = size == SIZE_MAX ? 0 : size;
    const Base64Piece pieces[3] = {{good, 0}, {text, 16}, {good, 16 + room}};
    std::string out(32 + room, '\0');
    EXPECT_EQ(Base64DecodeStdFastPieces(pieces, out.data()), alone && !text.empty());
  }
}

}  // namespace
}  // namespace ferrovane::gen::detail
