// The message record: decoding from canned structs, encoding, the wire round trip and the JSON
// form.
#include "lineproto/line/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/encoding.h"
#include "canned.h"

namespace ferrovane::line {
namespace {

using testing::Bin;
using testing::OverWire;
using testing::S;
using testing::Strs;
using thrift::Binary;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using thrift::Value;
using thrift::ValueList;

// A message with every field set, reactions included (which only ever come from the service).
Message FullMessage() {
  // Shared by the encoding and JSON tests, whose expected texts spell out these values, so a
  // change here must be repeated there. The content is chosen to be awkward: a negative session
  // id, metadata with quotes and a newline, and text with two-byte and four-byte UTF-8 characters.
  Message m;
  m.ID = "600000000000000001";
  m.From = "u0123456789abcdef0123456789abcdef";
  m.To = "c0123456789abcdef0123456789abcdef";
  m.ToType = 2;
  m.SessionID = -3;
  m.CreatedTime = "1700000000123";
  m.DeliveredTime = "1700000000456";
  m.ContentType = 15;
  m.HasContent = true;
  m.ContentMetadata = {{"e2eeVersion", "2"}, {"<&>", "a\"b\n"}};
  m.Text = "héllo \xF0\x9F\x91\x8B";
  m.Location = MessageLocation{"Tokyo Tower", "4-2-8 Shibakoen", 35.6586, 139.7454};
  // Chunks are held as base64 of the raw bytes. The explicit length 2 is needed because the
  // literal starts with a zero byte and would otherwise be read as empty. The empty last chunk
  // checks that it is neither dropped nor skipped in the count.
  m.Chunks = {base::Base64Encode(std::string(16, '\x01')),
              base::Base64Encode(std::string("\x00\xff", 2)), ""};
  m.RelatedMessageID = "599999999999999999";
  m.MessageRelationType = 3;
  m.RelatedMessageServiceCode = 1;
  // One reaction has just a predefined type and the other just a paid type, so both optional parts
  // are seen present and absent.
  MessageReaction like{"u1", "1700000001000", ReactionType{kReactionLike, std::nullopt}};
  MessageReaction paid{"u2", "1700000002000",
                       ReactionType{0, PaidReactionType{"prod-1", "emoji-9", 2, 1234567890123}}};
  m.Reactions = {like, paid};
  return m;
}

// ---------------------------------------------------------------------------------------------
// decodeMessage

TEST(DecodeMessage, FieldEdgeCases) {
  // Each row has its own check function, so it looks at the members it is about and the rest may
  // stay at their defaults.
  struct Case {
    const char* name;
    thrift::Struct in;
    std::function<void(const Message&)> check;
  };
  // The session id is one signed byte: 300 is 0x12C, whose low byte 0x2C is 44, and 200 is 0xC8,
  // which reads as -56.
  const Case cases[] = {
      {"session id from a 32-bit 300 is the low byte as signed", S({{19, int32_t{300}}}),
       [](const Message& m) { EXPECT_EQ(m.SessionID, 44); }},
      {"session id -1 as a BYTE", S({{19, int8_t{-1}}}),
       [](const Message& m) { EXPECT_EQ(m.SessionID, -1); }},
      {"session id from an i64 200 is -56", S({{19, int64_t{200}}}),
       [](const Message& m) { EXPECT_EQ(m.SessionID, -56); }},
      {"missing times are \"0\"", S({{4, Bin("1")}}),
       [](const Message& m) {
         // An absent time becomes "0" when decoded, while a Message built in code starts with
         // empty times.
         EXPECT_EQ(m.CreatedTime, "0");
         EXPECT_EQ(m.DeliveredTime, "0");
       }},
      {"times at any integer width", S({{5, int32_t{-5}}, {6, int64_t{1700000000000123}}}),
       [](const Message& m) {
         EXPECT_EQ(m.CreatedTime, "-5");
         EXPECT_EQ(m.DeliveredTime, "1700000000000123");
       }},
      {"I32 fields are cut from an i64 and sign-extended from a byte",
       S({{3, int64_t{0x100000002}}, {15, int8_t{-2}}, {22, int16_t{3}}, {24, int32_t{1}}}),
       [](const Message& m) {
         // 0x100000002 keeps its low 32 bits, which are 2. The byte -2 for the content type must
         // stay negative when widened.
         EXPECT_EQ(m.ToType, 2);
         EXPECT_EQ(m.ContentType, -2);
         EXPECT_EQ(m.MessageRelationType, 3);
         EXPECT_EQ(m.RelatedMessageServiceCode, 1);
       }},
      {"strings of the wrong type read empty", S({{1, int32_t{7}}, {10, true}, {2, Bin("c1")}}),
       [](const Message& m) {
         EXPECT_EQ(m.From, "");
         EXPECT_EQ(m.Text, "");
         EXPECT_EQ(m.To, "c1");
       }},
      {"chunks keep the wire count; non-string items become empty texts",
       S({{20, ValueList{Bin(std::string("\x00\x01", 2)), Value("AB"), int32_t{5}}}}),
       [](const Message& m) {
         // The integer item still takes a place, so the index of a chunk stays the same as on the
         // wire.
         ASSERT_EQ(m.Chunks.size(), 3u);
         EXPECT_EQ(m.Chunks[0], "AAE=");
         EXPECT_EQ(m.Chunks[1], "QUI=");
         EXPECT_EQ(m.Chunks[2], "");
       }},
      {"chunks field that is not a list gives none", S({{20, Bin("x")}}),
       [](const Message& m) { EXPECT_TRUE(m.Chunks.empty()); }},
      {"location only from a struct", S({{11, Bin("not a struct")}}),
       [](const Message& m) { EXPECT_FALSE(m.Location.has_value()); }},
      {"location with missing parts", S({{11, S({{3, 1.5}, {4, int32_t{9}}})}}),
       [](const Message& m) {
         ASSERT_TRUE(m.Location.has_value());
         // Longitude came as the integer 9 and reads 0: a coordinate is taken only from a double,
         // although integer fields accept other widths.
         EXPECT_EQ(*m.Location, (MessageLocation{"", "", 1.5, 0}));
       }},
      {"metadata map; an empty map gives none",
       S({{18, Strs({{"a", "1"}, {"b", "2"}})}, {14, true}}),
       [](const Message& m) {
         EXPECT_EQ(m.ContentMetadata, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
         EXPECT_TRUE(m.HasContent);
       }},
      {"reactions: non-struct items skipped, paid type only from a struct",
       S({{27,
           ValueList{Bin("junk"), S({{1, Bin("u1")}, {3, S({{1, int32_t{4}}, {2, Bin("x")}})}}),
                     S({{2, int64_t{99}},
                        {3, S({{2, S({{1, Bin("p")}, {3, int8_t{2}}, {4, int32_t{7}}})}})}})}}}),
       [](const Message& m) {
         // Three items went in and the "junk" one is gone. In the first reaction the paid field is
         // a string, so there is no paid type. The second lacks a sender and a predefined type,
         // giving "" and 0, and its paid type lacks the emoji id, which reads empty.
         ASSERT_EQ(m.Reactions.size(), 2u);
         EXPECT_EQ(m.Reactions[0], (MessageReaction{"u1", "0", ReactionType{4, std::nullopt}}));
         EXPECT_EQ(m.Reactions[1],
                   (MessageReaction{"", "99", ReactionType{0, PaidReactionType{"p", "", 2, 7}}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding returns the message itself and has no error to check; odd input shows up as default
    // values.
    c.check(decodeMessage(c.in));
  }
}

// ---------------------------------------------------------------------------------------------
// encodeMessage

std::vector<int16_t> Ids(const FieldList& f) {
  // Keeps the order of the list, so comparing the result checks both which fields are present and
  // how they are ordered.
  std::vector<int16_t> ids;
  for (const Field& x : f) ids.push_back(x.ID);
  return ids;
}

// Returns a pointer into the list, valid while the list lives, or null for a field that was not
// written. Tests that dereference it rely on the field being sent.
const Field* Find(const FieldList& f, int16_t id) {
  for (const Field& x : f) {
    if (x.ID == id) return &x;
  }
  return nullptr;
}

// The fields 3, 5, 6, 14, 15 and 19 go out even at their defaults. Sender, id and text are empty
// here and are left out.
TEST(EncodeMessage, MinimalMessageSendsTheAlwaysFields) {
  Message m;
  m.To = "u1";
  auto f = encodeMessage(m);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(Ids(*f), (std::vector<int16_t>{2, 3, 5, 6, 14, 15, 19}));
  // The empty time text becomes the number 0, since the wire field is an i64.
  EXPECT_EQ(Find(*f, 5)->Value, Value(int64_t{0}));
  EXPECT_EQ(Find(*f, 6)->Value, Value(int64_t{0}));
  EXPECT_EQ(Find(*f, 5)->Type, Type::kI64);
  EXPECT_EQ(Find(*f, 14)->Value, Value(false));
  EXPECT_EQ(Find(*f, 19)->Type, Type::kByte);
}

TEST(EncodeMessage, FullMessageInAscendingOrder) {
  Message m = FullMessage();
  m.SessionID = 300;  // only the low 8 bits go out
  auto f = encodeMessage(m);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  // Field 27 is missing although the message has reactions: encoding leaves them out.
  EXPECT_EQ(Ids(*f),
            (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 10, 11, 14, 15, 18, 19, 20, 21, 22, 24}));
  EXPECT_EQ(Find(*f, 19)->Value, Value(int8_t{44}));
  EXPECT_EQ(Find(*f, 5)->Value, Value(int64_t{1700000000123}));
  // If gives null when the value holds another type, so the pointer is checked before it is used.
  const auto* chunks = Find(*f, 20)->Value.If<thrift::List>();
  ASSERT_NE(chunks, nullptr);
  EXPECT_EQ(chunks->ElemType, Type::kString);
  ASSERT_EQ(chunks->Items.size(), 3u);
  EXPECT_EQ(chunks->Items[1], Value(thrift::Binary{std::string("\x00\xff", 2)}));
  // An empty chunk goes out as an empty binary, which keeps the number of chunks intact.
  EXPECT_EQ(chunks->Items[2], Value(thrift::Binary{""}));
}

TEST(EncodeMessage, OptionalFieldsLeftOutAndBadTimesSendZero) {
  Message m;
  // The leading 12 is not used: a time that does not parse as a whole is sent as 0, and encoding
  // still succeeds.
  m.CreatedTime = "12x";
  // Twenty digits, above the largest int64_t of 9223372036854775807. It is sent as 0, not clamped
  // to the maximum.
  m.DeliveredTime = "99999999999999999999";  // out of range
  m.ContentMetadata = {};
  m.MessageRelationType = 0;
  auto f = encodeMessage(m);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Find(*f, 18), nullptr);
  EXPECT_EQ(Find(*f, 22), nullptr);
  EXPECT_EQ(Find(*f, 1), nullptr);
  EXPECT_EQ(Find(*f, 4), nullptr);
  EXPECT_EQ(Find(*f, 5)->Value, Value(int64_t{0}));
  EXPECT_EQ(Find(*f, 6)->Value, Value(int64_t{0}));
}

// A bad chunk fails the whole encoding, unlike a bad time. Indexes start at 0, so the second chunk
// is chunk[1], and the '*' stands at byte 3 of its text.
TEST(EncodeMessage, BadChunkFailsWithItsIndex) {
  Message m;
  m.Chunks = {"AAAA", "not*base64"};
  auto f = encodeMessage(m);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "decode message chunk[1]: illegal base64 data at input byte 3");
  // The base64 error is kept as a cause beneath the message that names the chunk.
  ASSERT_EQ(f.error().Causes().size(), 1u);
}

TEST(MessageWire, DecodeThenEncodeGivesTheSameFields) {
  // A struct as the service sends it (reactions aside, which are never sent back).
  thrift::FieldList sent = {
      {1, Type::kString, Value("u0001")},
      {2, Type::kString, Value("c0002")},
      {3, Type::kI32, int32_t{2}},
      {4, Type::kString, Value("60001")},
      {5, Type::kI64, int64_t{1700000000123}},
      {6, Type::kI64, int64_t{-1}},
      {10, Type::kString, Value("text")},
      {11, Type::kStruct,
       FieldList{{1, Type::kString, Value("t")},
                 {2, Type::kString, Value("")},
                 {3, Type::kDouble, -33.5},
                 {4, Type::kDouble, 151.25}}},
      {14, Type::kBool, true},
      {15, Type::kI32, int32_t{0}},
      {18, Type::kMap,
       thrift::Map{
           Type::kString, Type::kString, {{Value("k1"), Value("v1")}, {Value("k2"), Value("")}}}},
      {19, Type::kByte, int8_t{-128}},
      {20, Type::kList,
       thrift::List{Type::kString,
                    {Binary{std::string("\x00\x01\x02", 3)}, Binary{std::string(40, '\xee')},
                     Binary{"chunk3"}}}},
      {21, Type::kString, Value("59999")},
      {22, Type::kI32, int32_t{3}},
      {24, Type::kI32, int32_t{1}},
  };
  // The list passes through the writer and the reader, so decodeMessage gets values in the
  // reader's form and not the ones typed above.
  thrift::Struct wire = OverWire(sent);
  // OverWire returns an empty struct when writing or reading fails. Without this check a failure
  // on both sides could pass as equality.
  ASSERT_FALSE(wire.empty());
  Message m = decodeMessage(wire);
  auto again = encodeMessage(m);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(OverWire(*again), wire);
  // Comparing bytes also catches a change in field order or written type. Both calls need the same
  // method name, and the metadata is listed as k1, k2 because the message keeps it in a std::map
  // and writes it back sorted.
  auto b1 = thrift::WriteCompactCall("x", sent);
  auto b2 = thrift::WriteCompactCall("x", *again);
  ASSERT_TRUE(b1.ok() && b2.ok());
  EXPECT_EQ(*b1, *b2);
}

// ---------------------------------------------------------------------------------------------
// JSON

TEST(MessageJSON, WritesDeclaredOrderAndLeavesOutEmptyMembers) {
  // Only some empty members are left out. toType, contentType and contentMetadata are written even
  // at their defaults, while the session id, delivered time, hasContent and text vanish. The
  // created time is text in the record but a bare number in the JSON.
  Message m;
  m.ID = "1";
  m.From = "u1";
  m.To = "u2";
  m.CreatedTime = "1700000000000";
  auto js = MessageJSON(m);
  ASSERT_TRUE(js.ok()) << js.error().Text();
  EXPECT_EQ(*js, R"({"id":"1","from":"u1","to":"u2","toType":0,"createdTime":1700000000000,)"
                 R"("contentType":0,"contentMetadata":{}})");
}

// Metadata comes out in key order, with "<&>" before "e2eeVersion" whatever order it was set in,
// and <, & and > are not escaped. A reaction writes just the type it has: the paid one omits its
// predefined type of 0. The text line is an ordinary literal because \x escapes do nothing inside
// a raw string.
TEST(MessageJSON, WritesEveryMember) {
  auto js = MessageJSON(FullMessage());
  ASSERT_TRUE(js.ok()) << js.error().Text();
  EXPECT_EQ(
      *js,
      R"({"id":"600000000000000001","from":"u0123456789abcdef0123456789abcdef",)"
      R"("to":"c0123456789abcdef0123456789abcdef","toType":2,"sessionId":-3,)"
      R"("createdTime":1700000000123,"deliveredTime":1700000000456,"contentType":15,)"
      R"("hasContent":true,"contentMetadata":{"<&>":"a\"b\n","e2eeVersion":"2"},)"
      "\"text\":\"h\xC3\xA9llo \xF0\x9F\x91\x8B\","
      R"("location":{"title":"Tokyo Tower","address":"4-2-8 Shibakoen","latitude":35.6586,)"
      R"("longitude":139.7454},"chunks":["AQEBAQEBAQEBAQEBAQEBAQ==","AP8=",""],)"
      R"("relatedMessageId":"599999999999999999","messageRelationType":3,)"
      R"("relatedMessageServiceCode":1,"reactions":[)"
      R"({"fromUserMid":"u1","atMillis":1700000001000,"reactionType":{"predefinedReactionType":2}},)"
      R"({"fromUserMid":"u2","atMillis":1700000002000,"reactionType":{"paidReactionType":)"
      R"({"productId":"prod-1","emojiId":"emoji-9","resourceType":2,"version":1234567890123}}}]})");
}

// Texts are escaped wherever the byte that needs it sits (the writer scans words of 8 bytes).
TEST(MessageJSON, EscapesSpecialBytesAtEveryPosition) {
  // Covers quote, backslash, control bytes, DEL, a valid two-byte character, a lone invalid byte,
  // the U+2028 line separator and the HTML characters. The zero byte needs the counted
  // constructor, since a "\0" literal would give an empty string.
  const std::string specials[] = {"\"",   "\\",       "\n",   std::string(1, '\0'), "\x1f",
                                  "\x7f", "\xC3\xA9", "\xff", "\xE2\x80\xA8",       "<&>"};
  for (const std::string& sp : specials) {
    // Twenty start positions reach across two full 8-byte words and into the rest, so the special
    // is met at every offset in a word and in the tail.
    for (size_t pos = 0; pos < 20; ++pos) {
      Message m;
      m.Text = std::string(pos, 'a') + sp + std::string(19 - pos, 'b');
      auto js = MessageJSON(m);
      ASSERT_TRUE(js.ok());
      std::string want;
      // The expected text comes from the base writer, so this checks that both escape alike and
      // not what a given byte turns into.
      base::AppendJsonString(want, m.Text, false);
      // The closing brace pins the end of the text: a stray or lost byte after it would break the
      // match. It works because text is the last member written for this message.
      EXPECT_NE(js->find("\"text\":" + want + "}"), std::string::npos)
          << "special " << base::HexEncode(sp) << " at " << pos << ": " << *js;
    }
  }
}

// Compares whole messages, so a member lost by either the writer or the reader shows up, including
// the optional paid type and the empty chunk.
TEST(MessageJSON, RoundTripsReactionsAndLocation) {
  const Message m = FullMessage();
  auto js = MessageJSON(m);
  ASSERT_TRUE(js.ok());
  auto back = MessageFromJSON(*js);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, m);
}

TEST(MessageJSON, RoundTripsTheDecodedWireForm) {
  // Uses values that are easily lost: a tiny latitude, a negative zero and a reaction whose type
  // struct is empty.
  thrift::Struct wire = S({{4, Bin("7")},
                           {11, S({{1, Bin("")}, {3, 1e-7}, {4, -0.0}})},
                           {27, ValueList{S({{3, S({})}})}}});
  Message m = decodeMessage(wire);
  auto js = MessageJSON(m);
  ASSERT_TRUE(js.ok());
  // The sign of -0 is checked in the text because the comparison at the end cannot see it: -0.0 ==
  // 0.0 holds for doubles.
  EXPECT_NE(js->find(R"("latitude":1e-7,"longitude":-0})"), std::string::npos) << *js;
  // The reaction had no time, so decoding set "0" and the writer gives a bare 0. Its empty type
  // stays as {} and is not dropped.
  EXPECT_NE(js->find(R"("reactions":[{"fromUserMid":"","atMillis":0,"reactionType":{}}])"),
            std::string::npos)
      << *js;
  auto back = MessageFromJSON(*js);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, m);
}

TEST(MessageJSON, WritingFailsOnTextsThatAreNotNumbersAndOnNonFiniteCoordinates) {
  Message bad;
  // Times are written as number literals, so text that is no number would make invalid JSON. Here
  // that is an error, whereas encodeMessage sends 0 for such a time.
  bad.CreatedTime = "12a";
  auto r = MessageJSON(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(json: invalid number literal "12a")");

  Message nan;
  // JSON has no form for NaN or infinity, so writing fails instead of putting in null or 0.
  nan.Location = MessageLocation{"", "", std::nan(""), 0};
  r = MessageJSON(nan);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");

  std::string out = "prefix";
  // The returned error counts as true when it is set, so this expects a failure.
  EXPECT_TRUE(AppendMessageJSON(out, bad));
  EXPECT_EQ(out, "prefix") << "a failed write leaves the buffer as it was";
}

TEST(MessageJSON, ReadingTakesNumberTextsAsTheyStandAndIgnoresUnknownKeys) {
  // The created time exceeds the int64_t range and still comes through digit for digit, as the
  // text is kept without conversion. A quoted number is accepted too, null leaves a member at its
  // default, and blanks around the object are allowed.
  auto m = MessageFromJSON(
      R"( {"id":"5","createdTime":12345678901234567890,"deliveredTime":"42","extra":[1,{"a":2}],)"
      R"("contentMetadata":null,"location":null,"toType":null,"sessionId":-7} )");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->ID, "5");
  EXPECT_EQ(m->CreatedTime, "12345678901234567890");
  EXPECT_EQ(m->DeliveredTime, "42");
  EXPECT_EQ(m->SessionID, -7);
  EXPECT_FALSE(m->Location.has_value());
  // A bare null is accepted and gives a default message, while an array at the same place is an
  // error.
  auto null = MessageFromJSON("null");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, Message{});
}

TEST(MessageJSON, ReadingFailsOnWrongTypes) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Errors name the innermost record and the JSON member, so a bad product id deep inside a
  // reaction is reported as PaidReactionType.productId. Where a whole object is expected and an
  // array comes, the type is named instead. The last row holds a complete message and still fails
  // because of the text after it.
  const Case cases[] = {
      {R"({"toType":"2"})",
       "json: cannot unmarshal string into field Message.toType of type int32"},
      {R"({"toType":1.5})",
       "json: cannot unmarshal number 1.5 into field Message.toType of type int32"},
      {R"({"id":5})", "json: cannot unmarshal number 5 into field Message.id of type string"},
      {R"({"hasContent":1})",
       "json: cannot unmarshal number 1 into field Message.hasContent of type bool"},
      {R"({"chunks":"AA=="})",
       "json: cannot unmarshal string into field Message.chunks of type []string"},
      {R"({"contentMetadata":{"a":1}})",
       "json: cannot unmarshal number 1 into field Message.contentMetadata of type string"},
      {R"({"createdTime":"soon"})",
       R"(json: invalid number literal, trying to unmarshal "\"soon\"" into Number)"},
      {R"({"reactions":[{"reactionType":{"paidReactionType":{"productId":7}}}]})",
       "json: cannot unmarshal number 7 into field PaidReactionType.productId of type string"},
      {R"({"reactions":[{"reactionType":{"paidReactionType":[]}}]})",
       "json: cannot unmarshal array into value of type line.PaidReactionType"},
      {R"([1])", "json: cannot unmarshal array into value of type line.Message"},
      {R"({"id":"1"} x)", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = MessageFromJSON(c.json);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

// A version that is no int64_t reads 0 and the message is still accepted, whereas 1.5 for toType
// fails the read. Strings holding an integer count, so "-12" gives -12. The largest int64_t is
// kept and the next number gives 0, not the maximum.
TEST(MessageJSON, PaidReactionVersionIsLenient) {
  struct Case {
    const char* version;
    int64_t want;
  };
  const Case cases[] = {
      {R"("3")", 3},
      {"3", 3},
      {"null", 0},
      {R"("")", 0},
      {R"("x3")", 0},
      {"3.5", 0},
      {"true", 0},
      {"[3]", 0},
      {R"("-12")", -12},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The version is put in as raw JSON, so a row decides for itself whether it is a string, a
    // number or something else.
    std::string js =
        std::string(R"({"reactions":[{"reactionType":{"paidReactionType":{"productId":"p",)") +
        R"("version":)" + c.version + "}}}]}";
    auto m = MessageFromJSON(js);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    ASSERT_EQ(m->Reactions.size(), 1u);
    ASSERT_TRUE(m->Reactions[0].ReactionType.PaidReactionType.has_value());
    EXPECT_EQ(m->Reactions[0].ReactionType.PaidReactionType->Version, c.want);
    // A bad version must not cost the rest of the record: the product id is still there in every
    // row.
    EXPECT_EQ(m->Reactions[0].ReactionType.PaidReactionType->ProductID, "p");
  }
}

TEST(MessageJSON, FloatsInTheOtherSidesForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows stand on both sides of the switch to exponents: 1e20 is written in full and 1e21 is
  // not, 0.000001 stays plain and 1.5e-7 does not. Small exponents have no padding zero, unlike
  // the 1e-05 of the login metadata.
  const Case cases[] = {
      {0, "0"},        {1, "1"},           {-2.5, "-2.5"},     {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1.5e-7, "1.5e-7"}, {123456789.125, "123456789.125"}};
  for (const Case& c : cases) {
    // The float is appended to what the string already holds, so a new one is needed per row.
    std::string out;
    ASSERT_FALSE(AppendJSONFloat(out, c.v));
    EXPECT_EQ(out, c.want) << c.v;
  }
  std::string out;
  // Infinity is refused like NaN, and the message keeps its sign.
  EXPECT_EQ(AppendJSONFloat(out, -INFINITY).Text(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace ferrovane::line
