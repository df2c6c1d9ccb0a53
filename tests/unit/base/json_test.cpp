/*
 * Covers writing, checking and reading JSON. The writer has two styles, a compact one for the
 * channel and an indented one for state, which differ in layout and in how they escape <, > and &.
 * ValidateJson returns an empty error or a fixed description, and the raw readers then cut
 * validated text into members and elements without losing its original spelling. Bytes that are
 * not valid UTF-8 are replaced, not refused.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ferrovane::base {
namespace {

using nlohmann::ordered_json;

TEST(JsonString, ChannelAndStateEscapes) {
  // The state form differs from the channel form only in escaping <, > and &. Both escape U+2028
  // and U+2029, and both write 7f unescaped although it is a control character.
  struct Case {
    std::string in, channel, state;
  } cases[] = {
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3),
       R"("\u0001\u001f)"
       "\x7f\"",
       R"("\u0001\u001f)"
       "\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")", R"("nul\u0000")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")", R"("line\u2028sep\u2029")"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte that does not start a valid sequence becomes one replacement.
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    // Two separate buffers, since AppendJsonString adds to its target; the last argument turns on
    // the additional state escapes.
    std::string ch, st;
    AppendJsonString(ch, c.in, false);
    AppendJsonString(st, c.in, true);
    EXPECT_EQ(ch, c.channel) << c.in;
    EXPECT_EQ(st, c.state) << c.in;
  }
}

TEST(JsonWriter, ChannelIsCompactInDeclaredOrder) {
  ordered_json j = ordered_json::object();
  j["z"] = 1;
  // 18446744073709551615 is the largest unsigned 64-bit number: going through a signed integer or
  // a double would change its digits.
  j["a"] = ordered_json::array({true, nullptr, -5, 18446744073709551615ull, "x<y"});
  j["m"] = ordered_json::object();
  j["e"] = ordered_json::array();
  EXPECT_EQ(DumpJson(j, JsonStyle::kChannel),
            R"({"z":1,"a":[true,null,-5,18446744073709551615,"x<y"],"m":{},"e":[]})");
}

TEST(JsonWriter, MapsSortKeysByBytes) {
  // This type keeps its objects sorted, unlike ordered_json. By byte value "B" (42) comes before
  // "a" (61) and "b" (62), and the two-byte é (c3 a9) comes last.
  nlohmann::json j = {{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}};
  EXPECT_EQ(DumpJson(j, JsonStyle::kChannel), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonWriter, StateIsIndentedByTwoBlanks) {
  ordered_json j = ordered_json::object();
  j["mid"] = "u<1>";
  // A list holding one pair with a string in front becomes an object, not an array.
  j["map"] = {{"1", "k&v"}};
  j["list"] = ordered_json::array({1, 2});
  // An empty container stays on one line even in the indented style.
  j["empty"] = ordered_json::object();
  EXPECT_EQ(DumpJson(j, JsonStyle::kState),
            "{\n"
            "  \"mid\": \"u\\u003c1\\u003e\",\n"
            "  \"map\": {\n"
            "    \"1\": \"k\\u0026v\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(JsonWriter, FloatsAsGoWritesThem) {
  // Plain digits are used from 0.000001 up to below 1e21; outside that range the exponent form
  // takes over, without a leading zero in the exponent (1e-7). Whole numbers get no decimal point,
  // and negative zero keeps its sign.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"},
               {100, "100"},
               {0, "0"},
               {-0.0, "-0"},
               {1e20, "100000000000000000000"},
               {0.000001, "0.000001"},
               {1e-7, "1e-7"},
               {1e21, "1e+21"},
               {123456789012345680000.0, "123456789012345680000"},
               {-0.25, "-0.25"}};
  for (const Case& c : cases) EXPECT_EQ(DumpJson(ordered_json(c.v), JsonStyle::kChannel), c.want);
}

TEST(JsonValidate, GoDescriptions) {
  // Input that stops too early has one description wherever it stops, even inside a literal such
  // as "tru". A wrong character is described by what was expected at its place: in "01" the 0 is
  // already a complete value, so the 1 counts as following the top-level value.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Error err = ValidateJson(c.in);
    EXPECT_EQ(err.Text(), c.want) << c.in;
  }
  // The last entry holds a byte that is not valid UTF-8: it passes validation and is replaced only
  // when the string is decoded.
  for (const char* ok : {"0", "-0.5e+10", " {\"a\" : [1, {\"b\":null}] } ", "\"\\ud83d\\ude00\"",
                         "[]", "{}", "true", "\"\xff\""}) {
    EXPECT_FALSE(ValidateJson(ok)) << ok;
  }
}

TEST(JsonValidate, NestingLimit) {
  // 10000 levels are the last depth accepted, and one more is refused although the brackets
  // balance.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_FALSE(ValidateJson(ok));
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(ValidateJson(deep).Text(), "exceeded max depth");
  // Far beyond any stack: still just an error.
  std::string huge(5'000'000, '[');
  // The brackets are never closed, so the depth error also has to win over the unexpected end of
  // input. A check that recursed once per level without a limit would run out of stack here.
  EXPECT_EQ(ValidateJson(huge).Text(), "exceeded max depth");
}

TEST(JsonRaw, MembersKeepRawTextAndCompactRemovesBlanks) {
  std::string text =
      R"( { "id" : [ 1 , "a b" ], "method":"p\u0069ng", "x":{"y":[ ]} , "n":null } )";
  // Validation comes first, and the raw readers below work on text that has passed it.
  ASSERT_FALSE(ValidateJson(text));
  RawValue top = TrimmedValue(text);
  std::vector<RawMember> m = ObjectMembers(top);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, "id");
  // The value keeps its inner blanks as written, but not those around it.
  EXPECT_EQ(m[0].value.text, R"([ 1 , "a b" ])");
  // Blanks between tokens go, the one inside the string stays.
  EXPECT_EQ(CompactJson(m[0].value.text), R"([1,"a b"])");
  EXPECT_EQ(m[1].key, "method");
  EXPECT_EQ(DecodeJsonString(m[1].value), "ping");
  EXPECT_EQ(m[2].value.text, R"({"y":[ ]})");
  EXPECT_EQ(m[2].value.kind(), JsonKind::kObject);
  EXPECT_TRUE(m[3].value.isNull());
  std::vector<RawValue> elems = ArrayElements(m[0].value);
  ASSERT_EQ(elems.size(), 2u);
  EXPECT_EQ(elems[1].text, R"("a b")");
}

TEST(JsonRaw, StringDecoding) {
  // A surrogate pair joins into one code point: d83d and de00 give 10000 + f400 + 200 = 1f600 in
  // hex, four bytes in UTF-8. A surrogate without its partner becomes one replacement character,
  // and whatever follows it is still decoded normally, as the x and the A show.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},    // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                           // high surrogate, then no low one
      {"\"a\xff\"", "a\xef\xbf\xbd"},  // invalid UTF-8 inside
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeJsonString(RawValue{c.raw}), c.want) << c.raw;
}

TEST(JsonRaw, Int64) {
  int64_t v = 0;
  // The negative limit reaches one further than the positive one, so the same digits without the
  // sign must be refused.
  EXPECT_TRUE(ParseJsonInt64(RawValue{"-9223372036854775808"}, &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(ParseJsonInt64(RawValue{"9223372036854775808"}, &v));
  // A fraction or an exponent is refused by its form, even though 1.0 and 1e2 are whole numbers.
  EXPECT_FALSE(ParseJsonInt64(RawValue{"1.0"}, &v));
  EXPECT_FALSE(ParseJsonInt64(RawValue{"1e2"}, &v));
}

TEST(JsonUtf8, ReplacesInvalidBytes) {
  EXPECT_TRUE(IsValidUTF8("h\xc3\xa9"));
  EXPECT_FALSE(IsValidUTF8("\x80"));
  // The cut-off sequence e2 82 gives one replacement per byte, so together with 80 there are
  // three.
  EXPECT_EQ(ToValidUTF8("a\x80\xe2\x82"), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace ferrovane::base
