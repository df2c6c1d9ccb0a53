// The E2EE key records: decoding the public-key and group-key replies, the negotiation rules,
// the group-key exception classification and the JSON forms. The calls themselves run against
// the simulator in the e2e tests.
#include "lineproto/line/e2ee_keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "canned.h"
#include "lineproto/line/errors.h"

namespace ferrovane::line {
namespace {

using testing::Bin;
using testing::S;
using thrift::Struct;
using thrift::Type;
using thrift::Value;
using thrift::ValueList;

// Checks the E2EE key decoders by handing them structs built with S and Bin and comparing whole
// records, or exact error texts, with the expected ones. The decoders pick values by field number,
// so a table row fixes both the numbering and what an absent or mistyped field turns into.
// Failures are checked by text and also by base::Is, because callers can branch on the error kind.
// The last test skips decoding and passes finished records to the JSON writers. The 32 equal bytes
// here serve as raw key data, and expected records hold them in base64.
const std::string kKey(32, '\x07');

// Makes a list value whose items keep 32-bit width. Ints({}) is a list that is present but empty,
// which the negotiation cases need as something distinct from a missing field.
Value Ints(std::initializer_list<int32_t> items) {
  ValueList l;
  for (int32_t i : items) l.emplace_back(i);
  return Value(std::move(l));
}

// Field 1 is the version, 2 the key id, 4 the key bytes and 5 the creation time. Key bytes and a
// nonzero key id are required; a missing creation time reads "0". Field 4 comes as Binary in some
// rows and as a plain string in another, and both must decode alike.
TEST(DecodeE2EEPublicKeyStruct, Cases) {
  struct Case {
    const char* name;
    Struct s;
    // Counts only when the struct yields version 0. The first row passes 9 beside a field 1 of 1
    // and expects 1; the second has no field 1, passes 2 and expects 2.
    int32_t default_version;
    std::string error;  // empty: decodes
    // Left empty in rows with an error, since the loop moves on before comparing it.
    E2EEPublicKey want;
  };
  // The error text reports both required parts, so a row shows which one was lacking: key id 77
  // without bytes gives pub=false keyID=77, while bytes with id 0 give pub=true keyID=0.
  const Case cases[] = {
      {"all fields",
       S({{1, int32_t{1}}, {2, int32_t{77}}, {4, Bin(kKey)}, {5, int64_t{1700000000123}}}),
       9,
       "",
       {"77", base::Base64Encode(kKey), 1, false, "1700000000123", 0}},
      {"version 0 takes the default",
       S({{2, int32_t{77}}, {4, Bin(kKey)}}),
       2,
       "",
       {"77", base::Base64Encode(kKey), 2, false, "0", 0}},
      // Integers of any width; an i64 key id is cut to its low 32 bits.
      {"narrow and wide integers",
       S({{1, int8_t{2}}, {2, int64_t{(int64_t{1} << 32) + 5}}, {4, std::string(kKey)}}),
       0,
       "",
       {"5", base::Base64Encode(kKey), 2, false, "0", 0}},
      {"no key data",
       S({{2, int32_t{77}}}),
       1,
       "no usable E2EE public key: missing fields (pub=false keyID=77)",
       {}},
      {"key id 0",
       S({{2, int32_t{0}}, {4, Bin(kKey)}}),
       1,
       "no usable E2EE public key: missing fields (pub=true keyID=0)",
       {}},
      {"nothing", S({}), 1, "no usable E2EE public key: missing fields (pub=false keyID=0)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = decodeE2EEPublicKeyStruct(c.s, c.default_version);
    if (!c.error.empty()) {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().Text(), c.error);
      EXPECT_TRUE(IsNoUsableE2EEPublicKey(k.error()));
      EXPECT_TRUE(base::Is(k.error(), ErrNoUsableE2EEPublicKey));
      continue;
    }
    // A failed ASSERT leaves the whole test, so later rows do not run. It has to come before *k,
    // which holds a key only on success.
    ASSERT_TRUE(k.ok()) << k.error().Text();
    EXPECT_EQ(*k, c.want);
  }
}

// Spec version -1 means "disabled" only when the allowed-types list is empty or absent. Otherwise
// the reply must carry a key in field 2, and field 3 becomes that key's version.
TEST(DecodeNegotiateE2EEPublicKeyReply, Cases) {
  // Has no field 1, so the expected versions 2, -1 and 0 show what the reply's own field 3, or its
  // absence, supplies.
  const Struct key = S({{2, int32_t{41}}, {4, Bin(kKey)}});
  struct Case {
    const char* name;
    // nullopt is passed on as a null pointer, the case of a call that returned no result, which is
    // reported differently from a reply lacking its key.
    std::optional<Struct> reply;
    std::string error = "";
    bool sealing_off = false;
    int32_t version = 0;
  };
  const Case cases[] = {
      {"key with spec version", S({{1, Ints({0, 1})}, {2, key}, {3, int32_t{2}}}), "", false, 2},
      {"letter sealing off", S({{1, Ints({})}, {3, int32_t{-1}}}),
       "no usable E2EE public key: letter sealing is disabled", true},
      {"off without a list", S({{3, int32_t{-1}}}),
       "no usable E2EE public key: letter sealing is disabled", true},
      // -1 with allowed types goes on to read the key, and -1 becomes its version.
      {"-1 with allowed types", S({{1, Ints({0})}, {2, key}, {3, int32_t{-1}}}), "", false, -1},
      {"no spec version", S({{1, Ints({})}, {2, key}}), "", false, 0},
      {"no key", S({{1, Ints({0})}, {3, int32_t{2}}}),
       "no usable E2EE public key: missing publicKey in negotiateE2EEPublicKey"},
      {"no result", std::nullopt, "no usable E2EE public key: empty negotiateE2EEPublicKey result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = decodeNegotiateE2EEPublicKeyReply(c.reply ? &*c.reply : nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().Text(), c.error);
      EXPECT_TRUE(base::Is(k.error(), ErrNoUsableE2EEPublicKey));
      // Compared in both directions: the disabled case must match ErrLetterSealingDisabled as well
      // as the general error above, and the other failures must not match it.
      EXPECT_EQ(base::Is(k.error(), ErrLetterSealingDisabled), c.sealing_off);
      continue;
    }
    ASSERT_TRUE(k.ok()) << k.error().Text();
    EXPECT_EQ(k->KeyID, "41");
    EXPECT_EQ(k->E2EEVersion, c.version);
  }
}

// This decoder drops or keeps entries instead of failing. The u3 entry goes because its value is
// no struct, but u2 stays with an empty key although it has no key bytes, unlike the single-key
// decoder, which rejects that. Map keys may be Binary or plain strings.
TEST(DecodeLastE2EEPublicKeys, EntriesAndSkips) {
  thrift::EntryList entries{
      {Bin("u1"), Value(S({{2, int32_t{5}}, {4, Bin(kKey)}}))},
      {Value(std::string("u2")), Value(S({{2, int32_t{6}}}))},
      {Bin("u3"), Bin("not a struct")},
      {Bin("u1"), Value(S({{2, int32_t{8}}, {4, Bin(kKey)}}))},  // a later entry replaces
  };
  Value map(entries);
  auto got = decodeLastE2EEPublicKeys(&map);
  // For u1 the key id is 8, not 5, because the second entry with that name overwrites the first.
  std::map<std::string, E2EEPeerPublicKey> want{{"u1", {8, base::Base64Encode(kKey)}},
                                                {"u2", {6, ""}}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(decodeLastE2EEPublicKeys(nullptr).empty());
  Value not_map(int32_t{3});
  EXPECT_TRUE(decodeLastE2EEPublicKeys(&not_map).empty());
}

// Integer fields arrive in mixed widths and strings in both forms, yet must fill the same record.
// Field 7 is raw bytes on input and base64 in the result. There is no error path: an empty struct
// gives a default record, so a caller has to check for missing parts itself.
TEST(DecodeE2EEGroupSharedKey, FieldsAndDefaults) {
  const std::string wrapped(48, '\x01');
  E2EEGroupSharedKey k = decodeE2EEGroupSharedKey(S({{1, int32_t{1}},
                                                     {2, int64_t{12}},
                                                     {3, Bin("ucreator")},
                                                     {4, int16_t{31}},
                                                     {5, std::string("ume")},
                                                     {6, int32_t{32}},
                                                     {7, Bin(wrapped)},
                                                     {8, Ints({0, 1, 14})},
                                                     {9, int8_t{1}}}));
  E2EEGroupSharedKey want{1,          12, "ucreator", 31, "ume", 32, base::Base64Encode(wrapped),
                          {0, 1, 14}, 1};
  EXPECT_EQ(k, want);
  EXPECT_EQ(decodeE2EEGroupSharedKey(S({})), E2EEGroupSharedKey{});
}

// Wraps a service exception in the general error type, under the same method name that the test
// passes to the classifier.
base::Error TalkError(int32_t code, std::string reason) {
  return TalkExceptionError{
      "TalkException", "getLastE2EEGroupSharedKey", code, std::move(reason), {}}
      .ToError();
}

// A code alone is not enough for 5 and 98: the reason must match too, or the error comes back
// unchanged.
TEST(ClassifyGroupKeyError, Codes) {
  struct Case {
    const char* name;
    base::Error in;
    std::string text = "";  // empty: returned unchanged
    bool not_found = false;
    bool no_usable = false;
    bool settings_off = false;
  };
  // Matching ignores letter case and outer blanks, but the text keeps the reason as received,
  // hence the extra spaces after the colon. Code 98 replaces the reason with a fixed phrase. For a
  // wrapped exception the outer "call: " is lost, since the text is built from the inner reason. A
  // plain error saying "not found" is left alone because it carries no exception code.
  const Case cases[] = {
      {"5 not found, other letter case and blanks", TalkError(5, "  NOT FOUND "),
       "group key not found:   NOT FOUND ", true},
      {"5 other reason", TalkError(5, "gone")},
      {"98 member settings off", TalkError(98, "Group Member Settings OFF now"),
       "no usable E2EE group key: member settings off", false, true, true},
      {"98 other reason", TalkError(98, "settings")},
      {"99 stays as it is", TalkError(99, "member count mismatch")},
      {"100 exceed max member", TalkError(100, " Exceed Max Member"),
       "no usable E2EE group key:  Exceed Max Member", false, true},
      {"wrapped exception", base::Errorf("call: {}", base::W(TalkError(5, "not found"))),
       "group key not found: not found", true},
      {"no exception", base::Error::New("not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = classifyGroupKeyError("getLastE2EEGroupSharedKey", c.in);
    // An unchanged result must be the same error as the input, so it is compared with SameAs and
    // the kind checks below are skipped.
    if (c.text.empty()) {
      EXPECT_TRUE(got.SameAs(c.in)) << got.Text();
      continue;
    }
    EXPECT_EQ(got.Text(), c.text);
    EXPECT_EQ(base::Is(got, ErrGroupKeyNotFound), c.not_found);
    EXPECT_EQ(IsGroupKeyNotFound(got), c.not_found);
    EXPECT_EQ(base::Is(got, ErrNoUsableE2EEGroupKey), c.no_usable);
    EXPECT_EQ(IsMemberSettingsOff(got), c.settings_off);
  }
}

// Members are compared as one string, so order counts, and false and 0 are written rather than
// left out. The key id is quoted in the public-key form but a bare number in the peer form.
TEST(E2EEKeyJSON, DeclaredOrder) {
  EXPECT_EQ(
      E2EEPublicKeyJSON({"5", "AAA=", 2, false, "17", 0}),
      R"({"keyId":"5","publicKey":"AAA=","e2eeVersion":2,"expired":false,"createdTime":"17","renewalCount":0})");
  EXPECT_EQ(E2EEPeerPublicKeyJSON({5, "AAA="}), R"({"keyId":5,"keyData":"AAA="})");
  EXPECT_EQ(
      E2EEGroupSharedKeyJSON({1, 2, "c", 3, "r", 4, "AAA=", {0, 1}, 2}),
      R"({"keyVersion":1,"groupKeyId":2,"creator":"c","creatorKeyId":3,"receiver":"r","receiverKeyId":4,"encryptedSharedKey":"AAA=","allowedTypes":[0,1],"specVersion":2})");
}

}  // namespace
}  // namespace ferrovane::line
