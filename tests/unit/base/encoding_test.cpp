/*
 * Pins down the exact text produced by the base64, hex, quoting, trimming and duration helpers.
 * Results and error messages are compared in full, so a change of wording or of a reported byte
 * position fails here as well. The larger sets of cases are tables run by one loop, and a round
 * trip covers the base64 lengths and variants that the tables leave out.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace ferrovane::base {
namespace {

TEST(Base64, EncodeVariants) {
  // The 24 bits of fb ff bf split into the 6-bit values 62, 63, 62, 63, the two digits in which
  // the standard and URL alphabets differ.
  const std::string data("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(data, Base64::kStd), "+/+/");
  EXPECT_EQ(Base64Encode(data, Base64::kUrl), "-_-_");
  // With no variant given, the output is padded.
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo", Base64::kStd), "Zm8=");
  EXPECT_EQ(Base64Encode("fo", Base64::kStdRaw), "Zm8");
  EXPECT_EQ(Base64Encode("f", Base64::kUrlRaw), "Zg");
  EXPECT_EQ(Base64Encode(""), "");
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string_view in;
    Base64 variant;
    std::string want;  // "!" + error text for a failure
  };
  // The reported position depends on the fault. Missing padding points to the start of the
  // incomplete group (4 for "Zm9vYg"), padding cut short to the end of the input (7 for
  // "Zm9vYg="), misplaced padding to its first sign (5 for "Zm9vY==="), and data after complete
  // padding to the first extra byte (8).
  const Case cases[] = {
      {"Zm9vYmFy", Base64::kStd, "foobar"},
      {"Zm9vYg==", Base64::kStd, "foob"},
      {"Zm9vYmE=", Base64::kStd, "fooba"},
      {"Zm9v\r\nYmE=\n", Base64::kStd, "fooba"},  // newlines are skipped
      {"", Base64::kStd, ""},
      {"Zm9vYg", Base64::kStd, "!illegal base64 data at input byte 4"},
      {"Zm9vYg=", Base64::kStd, "!illegal base64 data at input byte 7"},
      {"Zm9vY===", Base64::kStd, "!illegal base64 data at input byte 5"},
      {"Zm9vYg==Zg==", Base64::kStd, "!illegal base64 data at input byte 8"},
      {"Zm9v!mFy", Base64::kStd, "!illegal base64 data at input byte 4"},
      {"-_-_", Base64::kStd, "!illegal base64 data at input byte 0"},
      {"-_-_", Base64::kUrl, "\xfb\xff\xbf"},
      {"Zm9vYg", Base64::kStdRaw, "foob"},
      {"Zm9vYg==", Base64::kStdRaw, "!illegal base64 data at input byte 6"},
      {"Z", Base64::kStdRaw, "!illegal base64 data at input byte 0"},
      {"Zg", Base64::kUrlRaw, "f"},
  };
  // The leading "!" works as a marker because no decoded result in the table begins with it.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.variant);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.want.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Base64, RoundTripAllLengths) {
  std::string data;
  // Lengths 0 to 69 pass through each remainder of division by 3 many times, and so through both
  // padding lengths and none.
  for (int n = 0; n < 70; ++n) {
    for (Base64 v : {Base64::kStd, Base64::kStdRaw, Base64::kUrl, Base64::kUrlRaw}) {
      auto back = Base64Decode(Base64Encode(data, v), v);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, data);
    }
    // The value wraps at 256; as 37 is odd, the bytes do not repeat within 70 steps, and many lie
    // beyond ASCII.
    data += char(n * 37 + 11);
  }
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\x7f", 3)), "00ab7f");
  EXPECT_EQ(*HexDecode("00AbcD"), std::string("\x00\xab\xcd", 3));
  EXPECT_EQ(HexDecode("0g").error().Text(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("abc").error().Text(), "encoding/hex: odd length hex string");
  // "abz" has an odd length and a bad digit, and the bad digit is the one reported. Printable
  // characters are shown in quotes after their number; U+0001 gets the number only.
  EXPECT_EQ(HexDecode("abz").error().Text(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(HexDecode(std::string("\x01", 1) + "0").error().Text(),
            "encoding/hex: invalid byte: U+0001");
}

TEST(Format, QuoteTable) {
  struct Case {
    std::string in, want;
  };
  // Printable characters beyond ASCII stay as they are. Invisible or special ones are escaped by
  // code point, and bytes that are not valid UTF-8 one by one as \x, so the original bytes can
  // still be told from the output.
  const Case cases[] = {
      {"ftp", R"("ftp")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},  // not UTF-8
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated sequence
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, TrimSpaceAndFold) {
  EXPECT_EQ(TrimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0\xe2\x80\xa8"), "x");  // ideographic, NBSP, LS
  EXPECT_EQ(TrimSpace("\xff \xe2"), "\xff \xe2");                  // invalid bytes stay
  EXPECT_EQ(TrimSpace(" \xe2\x80\x8b "), "\xe2\x80\x8b");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("Accept", "Accept "));
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));  // letters beyond ASCII are not folded
}

TEST(Format, DurationTable) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  };
  // Below one second a single unit is used, with a fraction where needed: 1100 ns is 1.1µs. From
  // one second on, the smaller units stay even when zero, so 600 s is 10m0s, and hours are not
  // turned into days. The minimum has no positive counterpart in 64 bits, so simply negating it
  // would overflow.
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {microseconds(2500), "2.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(150), "2m30s"},
      {seconds(600), "10m0s"},
      {hours(1), "1h0m0s"},
      {hours(26) + minutes(3) + milliseconds(4), "26h3m0.004s"},
      {-seconds(90), "-1m30s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace ferrovane::base
