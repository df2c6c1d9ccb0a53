// Login result decoding and the E2EE metadata of the QR login reply.
#include "lineproto/line/login_records.h"
#include "lineproto/line/tokens.h"

#include <gtest/gtest.h>

#include "canned.h"

namespace ferrovane::line {
namespace {

using testing::Bin;
using testing::S;
using Meta = std::map<std::string, std::string>;

// Checks how login and refresh replies turn into result records, and how QR login metadata is then
// merged into a LoginResult. The decoding tests build structs by field number and look at the
// resulting members, including the text forms of integers and what absent or mistyped fields give.
// The metadata test fills a result, applies a string map to it in place and compares the four E2EE
// members as one value. Order matters there: values already in the result come first, then plain
// map members, then the JSON held in e2eeInfo.
TEST(DecodeTokenV3IssueResult, FieldsAndDefaults) {
  TokenV3IssueResult t = decodeTokenV3IssueResult(
      S({{1, Bin("acc")},
         {2, Bin("ref")},
         {3, int32_t{3600}},
         {4, S({{1, int64_t{1000}}, {2, int16_t{60}}, {3, 2.0}, {4, 0.1}})},
         {5, Bin("sess")},
         {6, int64_t{-1}}}));
  EXPECT_EQ(t.AccessToken, "acc");
  EXPECT_EQ(t.RefreshToken, "ref");
  EXPECT_EQ(t.DurationUntilRefreshSec, "3600");
  ASSERT_TRUE(t.RefreshApiRetryPolicy.has_value());
  EXPECT_EQ(*t.RefreshApiRetryPolicy, (RefreshApiRetryPolicy{"1000", "60", 2.0, 0.1}));
  EXPECT_EQ(t.LoginSessionID, "sess");
  EXPECT_EQ(t.TokenIssueTimeEpochSec, "-1");

  // A field 4 of the wrong type counts as no retry policy and raises no error, and absent integers
  // read "0" instead of empty text.
  TokenV3IssueResult empty = decodeTokenV3IssueResult(S({{4, Bin("not a struct")}}));
  EXPECT_EQ(empty.DurationUntilRefreshSec, "0");
  EXPECT_EQ(empty.TokenIssueTimeEpochSec, "0");
  EXPECT_FALSE(empty.RefreshApiRetryPolicy.has_value());
}

// The refresh reply numbers its fields apart from the login replies' token set.
TEST(DecodeRefreshResult, FieldsAndWidths) {
  // Here 2 is the duration, 3 the retry policy, 4 the issue time and 5 the refresh token. In the
  // login token set the refresh token is 2, so decoding one reply with the other's function would
  // mix up the members.
  TokenV3IssueResult wide = decodeRefreshResult(S({{1, Bin("acc")},
                                                   {2, int64_t{3600}},
                                                   {3, S({{1, int32_t{500}}, {3, 1.5}})},
                                                   {4, int64_t{1700000000}},
                                                   {5, Bin("ref")}}));
  // The same numbers in 32 bits; both widths must end in the same text, which the comparisons with
  // wide check.
  TokenV3IssueResult narrow =
      decodeRefreshResult(S({{1, Bin("acc")}, {2, int32_t{3600}}, {4, int32_t{1700000000}}}));
  EXPECT_EQ(wide.AccessToken, "acc");
  EXPECT_EQ(wide.RefreshToken, "ref");
  EXPECT_EQ(wide.DurationUntilRefreshSec, "3600");
  EXPECT_EQ(wide.TokenIssueTimeEpochSec, "1700000000");
  ASSERT_TRUE(wide.RefreshApiRetryPolicy.has_value());
  // Fields 2 and 4 of the policy were not sent: the integer one reads "0" and the floating-point
  // one 0.
  EXPECT_EQ(*wide.RefreshApiRetryPolicy, (RefreshApiRetryPolicy{"500", "0", 1.5, 0}));
  EXPECT_TRUE(wide.LoginSessionID.empty());
  EXPECT_EQ(narrow.DurationUntilRefreshSec, wide.DurationUntilRefreshSec);
  EXPECT_EQ(narrow.TokenIssueTimeEpochSec, wide.TokenIssueTimeEpochSec);
  EXPECT_TRUE(narrow.RefreshToken.empty()) << "no field 5: empty, the stored one stays";
  EXPECT_FALSE(narrow.RefreshApiRetryPolicy.has_value());
  EXPECT_EQ(decodeRefreshResult(S({{1, Bin("acc")}})).DurationUntilRefreshSec, "0");
}

// Field 9 holds a nested token set that goes into its own optional member. It has its own access
// token, "acc2", separate from the "auth" of field 1.
TEST(DecodeLoginResult, Fields) {
  LoginResult r = decodeLoginResult(S({{1, Bin("auth")},
                                       {2, Bin("cert")},
                                       {3, Bin("verifier")},
                                       {4, Bin("123456")},
                                       {5, int8_t{3}},
                                       {6, int64_t{1700000000000}},
                                       {7, Bin("msg")},
                                       {9, S({{1, Bin("acc2")}})},
                                       {10, Bin("u1")}}));
  EXPECT_EQ(r.AuthToken, "auth");
  EXPECT_EQ(r.Certificate, "cert");
  EXPECT_EQ(r.Verifier, "verifier");
  EXPECT_EQ(r.PinCode, "123456");
  EXPECT_EQ(r.Type, 3);
  EXPECT_EQ(r.LastPrimaryBindTime, "1700000000000");
  EXPECT_EQ(r.Message, "msg");
  ASSERT_TRUE(r.TokenV3IssueResult.has_value());
  EXPECT_EQ(r.TokenV3IssueResult->AccessToken, "acc2");
  EXPECT_EQ(r.Mid, "u1");
  // Nothing in the reply fills this member, so it must still be null after decoding.
  EXPECT_EQ(r.Attempt, nullptr);

  // A bind time of 0 becomes empty text here, whereas the token times above read "0". The binary
  // in field 9 gives no token set.
  LoginResult zero = decodeLoginResult(S({{6, int64_t{0}}, {9, Bin("x")}}));
  EXPECT_EQ(zero.LastPrimaryBindTime, "");
  EXPECT_FALSE(zero.TokenV3IssueResult.has_value());
}

// Gathers the four members that the metadata step may fill, so that a table row states them as
// {chain, pub, version, keyId} and one comparison covers them.
struct E2EE {
  std::string chain, pub, version, keyId;
  friend bool operator==(const E2EE&, const E2EE&) = default;
};
E2EE Of(const LoginResult& r) {
  return {r.EncryptedKeyChain, r.E2EEPublicKey, r.E2EEVersion, r.E2EEKeyID};
}
// GoogleTest prints this form when a comparison fails. It must sit in the namespace of E2EE, where
// argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& o, const E2EE& e) {
  return o << "{" << e.chain << ", " << e.pub << ", " << e.version << ", " << e.keyId << "}";
}

// Metadata only fills empty members. e2eeInfo is parsed unless both key chain and public key are
// set by then, even if the key id is still empty.
TEST(ApplyQRE2EEMeta, Table) {
  struct Case {
    const char* name;
    E2EE before;
    Meta meta;
    E2EE want;
  };
  // Numbers in e2eeInfo pass through a double and print in shortest form: 123456 stays plain,
  // 1234567 becomes 1.234567e+06 and 0.00001 becomes 1e-05. A null key id turns into the text
  // "<nil>", not an empty member. The row with 600 brackets is well-formed JSON, so depth alone
  // makes it fail. 1e999 does not fit a double, and that discards the whole object, including the
  // good keyId 9.
  const Case cases[] = {
      {"empty map changes nothing", {"c", "", "", ""}, {}, {"c", "", "", ""}},
      {"plain members fill empty fields only",
       {"", "P0", "", ""},
       {{"encryptedKeyChain", "C"}, {"publicKey", "P"}, {"e2eeVersion", "1"}, {"keyId", "7"}},
       {"C", "P0", "1", "7"}},
      {"keyId 7 in e2eeInfo", {}, {{"e2eeInfo", R"({"keyId": 7})"}}, {"", "", "", "7"}},
      {"seven-digit key id in exponent form",
       {},
       {{"e2eeInfo", R"({"keyId":1234567,"e2eeVersion":1})"}},
       {"", "", "1", "1.234567e+06"}},
      {"six digits stay plain", {}, {{"e2eeInfo", R"({"keyId":123456})"}}, {"", "", "", "123456"}},
      {"round millions lose their zeros",
       {},
       {{"e2eeInfo", R"({"keyId":2000000})"}},
       {"", "", "", "2e+06"}},
      {"small and fractional numbers",
       {},
       {{"e2eeInfo", R"({"keyId":0.00001,"e2eeVersion":1.5})"}},
       {"", "", "1.5", "1e-05"}},
      {"strings, booleans and null",
       {},
       {{"e2eeInfo",
         R"({"encryptedKeyChain":"C","publicKey":"P","e2eeVersion":true,"keyId":null})"}},
       {"C", "P", "true", "<nil>"}},
      {"key chain and public key only from strings",
       {},
       {{"e2eeInfo", R"({"encryptedKeyChain":5,"publicKey":["P"],"keyId":[1,"a"]})"}},
       {"", "", "", "[1 a]"}},
      {"objects print sorted",
       {},
       {{"e2eeInfo", R"({"keyId":{"b":1,"a":"x"}})"}},
       {"", "", "", "map[a:x b:1]"}},
      {"e2eeInfo not read once chain and key are set",
       {},
       {{"encryptedKeyChain", "C"}, {"publicKey", "P"}, {"e2eeInfo", R"({"keyId":9})"}},
       {"C", "P", "", ""}},
      {"e2eeInfo read when only one of them is set",
       {},
       {{"encryptedKeyChain", "C"}, {"e2eeInfo", R"({"publicKey":"P2","keyId":9})"}},
       {"C", "P2", "", "9"}},
      {"plain members win over e2eeInfo",
       {},
       {{"keyId", "3"}, {"e2eeInfo", R"({"keyId":9,"publicKey":"P"})"}},
       {"", "P", "", "3"}},
      {"invalid JSON is ignored", {}, {{"e2eeInfo", R"({"keyId":9)"}}, {"", "", "", ""}},
      {"not an object is ignored", {}, {{"e2eeInfo", "[9]"}}, {"", "", "", ""}},
      {"nesting beyond any real metadata is ignored",
       {},
       {{"e2eeInfo", R"({"keyId":)" + std::string(600, '[') + std::string(600, ']') + "}"}},
       {"", "", "", ""}},
      {"an undecodable member spoils the object",
       {},
       {{"e2eeInfo", R"({"keyId":9,"x":1e999})"}},
       {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new result per row, because applyQRE2EEMeta edits in place and a value left from an
    // earlier row would block filling.
    LoginResult r;
    r.EncryptedKeyChain = c.before.chain;
    r.E2EEPublicKey = c.before.pub;
    r.E2EEVersion = c.before.version;
    r.E2EEKeyID = c.before.keyId;
    applyQRE2EEMeta(r, c.meta);
    EXPECT_EQ(Of(r), c.want);
  }
}

}  // namespace
}  // namespace ferrovane::line
