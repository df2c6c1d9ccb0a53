// Message conversion for the host: chat ids, kinds, opened text, media facts, stickers,
// locations, replies and the decryption-failure mark; and the record of a sent message.
#include "bridge/account/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace ferrovane::bridge {
namespace {

// chatKind reads only the first letter, in either case: c or C is a group, r or R a room, while u
// and an empty id come out as a user. kRoom carries the capital form.
const std::string kMe = "u00000000000000000000000000000001";
const std::string kPeer = "u00000000000000000000000000000002";
const std::string kGroup = "c00000000000000000000000000000003";
const std::string kRoom = "R00000000000000000000000000000004";

// By default the message goes from kPeer to kMe, so a test names only what it changes. CreatedTime
// is a decimal string because wire has to parse it into the number At.
line::Message Msg(int32_t type, std::string from = kPeer, std::string to = kMe) {
  line::Message m;
  m.ID = "1001";
  m.From = std::move(from);
  m.To = std::move(to);
  m.CreatedTime = "1700000000123";
  m.ContentType = type;
  return m;
}

// A decrypt double: the plain text unless a payload or failure is set; counts its calls.
struct FakeOpen {
  // When unset, the double hands back an object holding just the message's own Text.
  std::optional<nlohmann::json> payload;
  base::Error err;
  int calls = 0;
  // The returned function captures this, so the FakeOpen has to outlive the wire call; calls is
  // then read from the same object.
  DecryptFunc fn() {
    return [this](const line::Message& m) {
      ++calls;
      Decrypted d;
      // Set before the failure check, so a failed opening still reports that the message was
      // encrypted. FailedOpeningIsMarkedAndLogged relies on this for E2EE.
      d.encrypted = !m.Chunks.empty();
      if (err) {
        d.err = err;
        return d;
      }
      d.payload = payload ? *payload : nlohmann::json{{"text", m.Text}};
      return d;
    };
  }
};

TEST(ChatIDs, KindAndChatOfEveryAddressing) {
  EXPECT_EQ(chatKind(""), "user");
  EXPECT_EQ(chatKind("c1"), "group");
  EXPECT_EQ(chatKind("C1"), "group");
  EXPECT_EQ(chatKind("r1"), "room");
  EXPECT_EQ(chatKind("R1"), "room");
  EXPECT_EQ(chatKind("u1"), "user");
  struct Case {
    std::string from, to;
    int32_t toType;
    std::string want;
  } cases[] = {
      {kPeer, kMe, 0, kPeer},      // from a peer: the peer
      {kMe, kPeer, 0, kPeer},      // own message seen from another device: the peer (To)
      {kPeer, kGroup, 0, kGroup},  // a group id whatever ToType says
      {kPeer, kRoom, 0, kRoom},   {kPeer, "u9", 2, "u9"},  // ToType 1 and 2 take To
      {kPeer, "u9", 1, "u9"},
  };
  for (const Case& c : cases) {
    line::Message m = Msg(0, c.from, c.to);
    // ToType matters only where the id itself does not decide: "u9" looks like a user, yet with
    // ToType 1 or 2 the chat is To and not the sender.
    m.ToType = c.toType;
    EXPECT_EQ(chatIDOf(m, kMe), c.want) << c.from << " -> " << c.to;
  }
}

TEST(Wire, KindsAndWhatIsOpened) {
  // Types 6, 7 and 18 must not reach the decrypt function at all, while types without a kind of
  // their own, here 4 and -1, are still opened and reported as "unsupported".
  struct Case {
    int32_t type;
    const char* kind;
    bool opened;
  } cases[] = {{0, "text", true},      {1, "image", true},       {2, "video", true},
               {3, "audio", true},     {4, "unsupported", true}, {6, "call", false},
               {7, "sticker", false},  {13, "contact", true},    {14, "file", true},
               {15, "location", true}, {18, "system", false},    {-1, "unsupported", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    FakeOpen open;
    line::Message m = Msg(c.type);
    m.Text = "hello";
    Wired w = wire(m, kMe, open.fn(), nullptr);
    EXPECT_EQ(w.msg.Kind, c.kind);
    // The call count is checked apart from the payload, because an opening whose result was
    // dropped would otherwise go unnoticed.
    EXPECT_EQ(open.calls, c.opened ? 1 : 0);
    EXPECT_EQ(w.payload.has_value(), c.opened);
    // m.Text is "hello" in every case, so an empty result for the unopened kinds shows that the
    // text comes from the opened payload and is not copied from the message.
    EXPECT_EQ(w.msg.Text, c.opened ? "hello" : "");
    EXPECT_EQ(w.msg.At, 1700000000123);
    EXPECT_FALSE(w.msg.FromMe);
  }
}

TEST(Wire, PlainTextAndOwnMessage) {
  FakeOpen open;
  line::Message m = Msg(0, kMe, kPeer);
  // A time that does not parse becomes 0 and does not fail the conversion.
  m.CreatedTime = "not a number";
  Wired w = wire(m, kMe, open.fn(), nullptr);
  EXPECT_EQ(w.msg.Text, "");
  EXPECT_FALSE(w.msg.E2EE);
  EXPECT_TRUE(w.msg.FromMe);
  EXPECT_EQ(w.msg.ChatID, kPeer);
  EXPECT_EQ(w.msg.At, 0);
  std::string out;
  w.msg.appendJSON(out);
  // Members without a value are left out: there is no text, error, media, sticker or replyTo here.
  // The booleans and the zero time are written all the same.
  EXPECT_EQ(out, R"({"id":"1001","chatId":")" + kPeer + R"(","from":")" + kMe +
                     R"(","fromMe":true,"at":0,"kind":"text","e2ee":false})");
}

TEST(Wire, FailedOpeningIsMarkedAndLogged) {
  FakeOpen open;
  open.err = base::Error::New("only 4 chunks");
  line::Message m = Msg(1);
  // Any chunk makes the double report an encrypted message; the number four only matches the error
  // text.
  m.Chunks = {"a", "b", "c", "d"};
  // With a file name present, the missing Media below shows that the failure suppressed it, not a
  // lack of metadata.
  m.ContentMetadata["FILE_NAME"] = "x.jpg";
  std::vector<std::string> logged;
  Wired w = wire(m, kMe, open.fn(), [&](const std::string& s) { logged.push_back(s); });
  EXPECT_EQ(w.msg.Error, "DECRYPT_FAILED");
  EXPECT_TRUE(w.msg.E2EE);
  EXPECT_EQ(w.msg.Text, "");
  EXPECT_FALSE(w.msg.Media.has_value());
  EXPECT_FALSE(w.payload.has_value());
  // The logged line is built from the message id and the error text, and exactly one line is
  // written for each failure.
  EXPECT_EQ(logged, std::vector<std::string>{"decrypt 1001: only 4 chunks"});
}

TEST(Wire, MediaFacts) {
  struct Case {
    std::string info;
    int32_t width, height;
  } cases[] = {
      {R"({"width":640,"height":480})", 640, 480},
      {R"({"width":640})", 640, 0},
      {R"({"width":"640","height":480})", 0, 0},
      {R"({"width":1.5,"height":480})", 0, 0},
      {"{not json", 0, 0},
      {"", 0, 0},
  };
  // A missing height leaves the width usable (640 and 0), but a member of the wrong type, such as
  // the string "640" or the fraction 1.5, clears both. Text that is not JSON also gives 0 and 0,
  // and the message still converts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    FakeOpen open;
    open.payload = nlohmann::json{{"text", ""}, {"keyMaterial", "k"}};
    line::Message m = Msg(1);
    m.Chunks = {"x"};
    // The size arrives as text and is parsed to 2048; the duration "x" cannot be parsed and
    // becomes 0 without disturbing the other facts.
    m.ContentMetadata = {{"FILE_NAME", "cat.jpg"}, {"FILE_SIZE", "2048"}, {"DURATION", "x"}};
    // The empty case leaves the key out altogether, so it tests absent metadata and not an empty
    // string.
    if (!c.info.empty()) m.ContentMetadata["MEDIA_CONTENT_INFO"] = c.info;
    Wired w = wire(m, kMe, open.fn(), nullptr);
    ASSERT_TRUE(w.msg.Media);
    EXPECT_EQ(w.msg.Media->Name, "cat.jpg");
    EXPECT_EQ(w.msg.Media->Size, 2048);
    EXPECT_EQ(w.msg.Media->Duration, 0);
    EXPECT_EQ(w.msg.Media->Width, c.width);
    EXPECT_EQ(w.msg.Media->Height, c.height);
    EXPECT_EQ(w.msg.Text, "");  // an empty payload text stays out for media
    EXPECT_TRUE(w.msg.E2EE);
    ASSERT_TRUE(w.payload);
    // The payload is passed on whole, so members that wire does not turn into message fields
    // remain available to the caller.
    EXPECT_EQ((*w.payload)["keyMaterial"], "k");
  }
}

// Title and address are joined by a newline, and an empty or missing part drops out together with
// its newline. The order of choice is the payload's location object, then the title on the message
// record, then the payload's text.
TEST(Wire, Locations) {
  struct Case {
    std::optional<nlohmann::json> payload;
    bool onMessage;
    std::string want;
  } cases[] = {
      {nlohmann::json{{"location", {{"title", "Tower"}, {"address", "1-1 Shiba"}}}}, false,
       "Tower\n1-1 Shiba"},
      {nlohmann::json{{"location", {{"address", "1-1 Shiba"}}}}, false, "1-1 Shiba"},
      {nlohmann::json{{"text", "t"}, {"location", {{"title", "Tower"}, {"address", ""}}}}, true,
       "Tower"},
      {nlohmann::json{{"text", "t"}}, true, "Home"},  // no location object: the record's title
      {nlohmann::json{{"text", "t"}}, false, "t"},
  };
  for (const Case& c : cases) {
    FakeOpen open;
    open.payload = c.payload;
    line::Message m = Msg(15);
    // "Street" must not show up in any result: from the record only the title is used, unlike the
    // payload's location, which also gives its address.
    if (c.onMessage) m.Location = line::MessageLocation{"Home", "Street", 1, 2};
    EXPECT_EQ(wire(m, kMe, open.fn(), nullptr).msg.Text, c.want);
  }
}

TEST(Wire, StickerReplyAndJSON) {
  FakeOpen open;
  line::Message m = Msg(7, kPeer, kGroup);
  m.Chunks = {"a", "b", "c", "d", "e"};  // stickers are never opened, sealed or not
  m.ContentMetadata = {{"STKPKGID", "11537"}, {"STKID", "52002734"}};
  // Relation type 3 together with a related id is what fills ReplyTo.
  m.MessageRelationType = 3;
  m.RelatedMessageID = "999";
  Wired w = wire(m, kMe, open.fn(), nullptr);
  EXPECT_EQ(open.calls, 0);
  ASSERT_TRUE(w.msg.Sticker);
  EXPECT_EQ(*w.msg.Sticker, (Sticker{"11537", "52002734"}));
  EXPECT_EQ(w.msg.ReplyTo, "999");
  EXPECT_EQ(w.msg.ChatID, kGroup);

  // The hand-written JSON and the JSON record agree, also with odd bytes in texts.
  Message full = w.msg;
  full.Text = "a<b>&\"\n\xff\xe2\x80\xa8";
  // Filling media and error as well as the sticker and reply makes the comparison cover the
  // optional members, their order included.
  full.Media = Media{"n", 1, 2, 3, 4};
  full.Error = kDecryptFailed;
  std::string line;
  full.appendJSON(line);
  EXPECT_EQ(line, base::DumpJson(full.toJson(), base::JsonStyle::kChannel));
  EXPECT_NE(line.find(R"("text":"a<b>&\"\n\ufffd\u2028")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("sticker":{"packageId":"11537","stickerId":"52002734"})"),
            std::string::npos);
}

TEST(SentWire, RecordOfASend) {
  line::Message r = Msg(0, kMe, kPeer);
  // A time of "0" counts as absent, so the record takes the caller's 42; further down a real time
  // wins over the same 42.
  r.CreatedTime = "0";
  r.Text = "service text";
  r.Chunks = {"x"};
  r.MessageRelationType = 3;
  r.RelatedMessageID = "77";
  // The chat id and the text come from the caller: r.To is kPeer and r.Text is "service text", and
  // neither may appear in the record.
  Message s = sentWire("u-host", r, "sent text", std::nullopt, kMe, 42);
  EXPECT_EQ(s.ID, "1001");
  EXPECT_EQ(s.ChatID, "u-host");
  EXPECT_EQ(s.From, kMe);
  EXPECT_TRUE(s.FromMe);
  EXPECT_EQ(s.At, 42);
  EXPECT_EQ(s.Kind, "text");
  EXPECT_EQ(s.Text, "sent text");
  EXPECT_TRUE(s.E2EE);
  EXPECT_EQ(s.ReplyTo, "77");
  r.CreatedTime = "1700000000999";
  // E2EE follows the chunks of the returned message, so clearing them turns it off for the second
  // send.
  r.Chunks.clear();
  r.ContentType = 1;
  s = sentWire("c1", r, "", Media{"a.png", 10, 0, 0, 0}, kMe, 42);
  EXPECT_EQ(s.At, 1700000000999);
  EXPECT_FALSE(s.E2EE);
  EXPECT_EQ(s.Kind, "image");
  ASSERT_TRUE(s.Media);
  EXPECT_EQ(s.Media->Name, "a.png");
}

// Only a JSON object is taken as the payload itself. Everything else, even valid JSON such as an
// array or a string, is wrapped unchanged as text, so "[1,2]" and the quotes around "s" survive.
TEST(Payload, ObjectOrText) {
  EXPECT_EQ(payloadOf(R"({"text":"hi","x":1})"), (nlohmann::json{{"text", "hi"}, {"x", 1}}));
  EXPECT_EQ(payloadOf("plain words"), (nlohmann::json{{"text", "plain words"}}));
  EXPECT_EQ(payloadOf("[1,2]"), (nlohmann::json{{"text", "[1,2]"}}));
  EXPECT_EQ(payloadOf("\"s\""), (nlohmann::json{{"text", "\"s\""}}));
}

}  // namespace
}  // namespace ferrovane::bridge
