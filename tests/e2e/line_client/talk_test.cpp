// Every Talk call against the simulator over TLS and HTTP/2: the records decoded from the
// service's replies, and the request the simulator recorded, field by field (in its plain view:
// i64 values as decimal strings, i32 and byte values as numbers, binary strings as base64).
#include "lineproto/line/talk.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/login_attempt.h"
#include "sim_env.h"
#include "support/sim_problems.h"

namespace ferrovane::line::e2e {
namespace {

// Makes Talk calls against the simulator and checks both ends of each: the record the client
// decoded and the request the simulator stored. SetUp signs the account in, looks up the other
// mids and builds a client with the fresh token. A test then sets the mark with Mark, makes a
// call, and reads the recorded arguments through Request, which insists on exactly one request of
// that method since the mark. A second call of the same method therefore needs a new mark, or must
// come after Request. The simulator lives as long as the process, so messages added by one test
// stay visible to later ones.
class Talk : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // code below would go on with an empty token and mids.
    if (HasFatalFailure()) return;
    carol = sim().Mid("carol");
    dave = sim().Mid("dave");
    team = TeamId();
    client = sim().NewClient(token);
  }

  // The group and room of the scenario: the chats "me" belongs to that are not users.
  std::string TeamId() {
    // A failed control call gives null here. Indexing a null json that is not const yields another
    // null, the loop over it runs zero times, and the result is the empty string.
    json state = sim().Control("state");
    for (const json& c : state["chats"]) {
      if (c["alias"] == "team") return c["id"];
    }
    return "";
  }
  std::string RoomId() {
    json state = sim().Control("state");
    for (const json& c : state["chats"]) {
      if (c["alias"] == "room") return c["id"];
    }
    return "";
  }

  // The one request of a method since the mark, checked for path, token and device headers.
  json Request(const std::string& method) {
    // The count is taken from `since` on, so a forgotten Mark would also catch calls of the same
    // method made earlier, by other tests too.
    json r = sim().OnlyRequest(method, since);
    EXPECT_EQ(r["path"], "/S4");
    EXPECT_EQ(r["protocol"], "h2");
    EXPECT_EQ(r["thrift"]["protocol"], "compact");
    EXPECT_EQ(r["headers"].value("x-line-access", ""), token);
    EXPECT_EQ(r["account"], me);
    EXPECT_FALSE(r.contains("headerProblems")) << r["headerProblems"].dump();
    // The keys are Thrift field ids as strings. Tests compare the whole object with a literal, so
    // an unexpected extra field fails as surely as a missing one.
    return r["thrift"]["args"];
  }

  void Mark() { since = sim().LastRequest(); }

  std::string carol, dave, team;
  Client client;
  // Zero covers the simulator's entire record; a test that looks at requests moves it forward with
  // Mark first.
  int64_t since = 0;
  base::Context ctx;
};

TEST_F(Talk, GetProfile) {
  Mark();
  auto p = GetProfileContext(client, ctx);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // In nlohmann::json a brace list made up of pairs that start with a string becomes an object, so
  // this is {"1":2}. The larger literals below rely on the same rule, while a list of plain
  // strings stays an array.
  EXPECT_EQ(Request("getProfile"), json({{"1", 2}}));
  EXPECT_EQ(p->Mid, me);
  EXPECT_EQ(p->UserID, "mia");
  EXPECT_EQ(p->RegionCode, "JP");
  EXPECT_EQ(p->DisplayName, "Mia");
  EXPECT_EQ(p->StatusMessage, "hello");
  EXPECT_TRUE(p->AllowSearchByUserID);
  EXPECT_FALSE(p->AllowSearchByEmail);
  EXPECT_EQ(p->PicturePath, "/os/p/mia");
  EXPECT_TRUE(p->StatusMessageContentMetadata.empty());
  EXPECT_FALSE(p->NFTProfile);
  // Built from the first nine characters of the mid, so the expectation follows whatever mid the
  // simulator gave the account.
  EXPECT_EQ(p->ProfileID, me.substr(0, 9) + "-profile");
  EXPECT_EQ(p->ProfileType, 0);
  EXPECT_FALSE(p->CreatedTimeMillis.empty());
  // The time is an i64 carried as decimal text: one check rules out an absent value, the other a
  // zero.
  EXPECT_NE(p->CreatedTimeMillis, "0");
}

TEST_F(Talk, SendMessageSendsTheEncodedRecordAndDecodesTheStoredOne) {
  // Tests that add messages use the conversation with dave, which the others do not read.
  json earlier =
      sim().Control("sendMessage", {{"from", "dave"}, {"to", "me"}, {"text", "earlier"}});
  // The reply's target is a message that really exists, so its id is known only at run time and is
  // spliced into the expected JSON below.
  const std::string related = earlier["id"];

  Message m;
  m.To = dave;
  m.ToType = 0;
  m.Text = "hi dave";
  m.ContentMetadata = {{"k", "v"}};
  m.Location = MessageLocation{"T", "A", 1.5, -2.25};
  // Chunks are held as base64 text and sent as raw bytes. The explicit length 2 keeps the leading
  // zero byte, which a plain C string would end at. The bytes 00 ff become "AP8=" in the recorded
  // view, while the readable second chunk is shown as the text "plain".
  m.Chunks = {base::Base64Encode(std::string("\x00\xff", 2)), base::Base64Encode("plain")};
  // Chunks that only test the record's encoding: no peer can open them.
  testsupport::ExpectSimProblem("cannot open the message: not enough chunks");
  m.RelatedMessageID = related;
  m.MessageRelationType = 3;
  m.RelatedMessageServiceCode = 1;
  Mark();
  auto sent = SendMessage(client, 77, m);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  // Fields 5, 6, 14, 15 and 19 were not set on the message yet are expected with zero or false:
  // the encoder writes these defaults. Fields such as 1 and 4 are not in the literal, so sending
  // them would fail the comparison.
  EXPECT_EQ(
      Request("sendMessage"),
      json::parse(R"({"1":77,"2":{"2":")" + dave +
                  R"(","3":0,"5":"0","6":"0","10":"hi dave",)"
                  R"("11":{"1":"T","2":"A","3":1.5,"4":-2.25},"14":false,"15":0,"18":{"k":"v"},)"
                  R"("19":0,"20":[{"base64":"AP8="},"plain"],"21":")" +
                  related + R"(","22":3,"24":1}})"));
  EXPECT_FALSE(sent->ID.empty());
  // The sender was left unset in the request; the service fills it in from the token's account, as
  // it does the id and creation time.
  EXPECT_EQ(sent->From, me);
  EXPECT_EQ(sent->To, dave);
  EXPECT_EQ(sent->Text, "hi dave");
  EXPECT_NE(sent->CreatedTime, "0");
  EXPECT_EQ(sent->ContentMetadata, m.ContentMetadata);
  EXPECT_EQ(sent->Location, m.Location);
  // The bytes received are turned back into base64 text, so the record compares equal to the one
  // that was passed in.
  EXPECT_EQ(sent->Chunks, m.Chunks);
  EXPECT_EQ(sent->RelatedMessageID, related);
  EXPECT_EQ(sent->MessageRelationType, 3);
  EXPECT_EQ(sent->RelatedMessageServiceCode, 1);

  // An encoding failure comes before any request.
  Message bad = m;
  // Percent signs are outside the base64 alphabet, so decoding fails on the first chunk, index 0.
  bad.Chunks = {"%%%"};
  Mark();
  auto r = SendMessage(client, 78, bad);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a prefix test. The decoder's own wording after the prefix is left
  // open.
  EXPECT_EQ(r.error().Text().rfind("decode message chunk[0]: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(sim().Requests("sendMessage", since).empty());
}

TEST_F(Talk, SendChatChecked) {
  json incoming =
      sim().Control("sendMessage", {{"from", "dave"}, {"to", "me"}, {"text", "read me"}});
  const std::string last = incoming["id"];
  Mark();
  // The call returns a bare error object that is false on success, hence ASSERT_FALSE for the good
  // case.
  ASSERT_FALSE(SendChatChecked(client, 9, dave, last));
  EXPECT_EQ(Request("sendChatChecked"), json({{"1", 9}, {"2", dave}, {"3", last}, {"4", 0}}));

  // A chat the account is not in: the service's exception, unchanged.
  base::Error err = SendChatChecked(client, 10, "c0000000000000000000000000000000", last);
  ASSERT_TRUE(err);
  // As looks for the typed exception inside the error, so the numeric code can be read and then
  // compared with what the classifier says about the same error.
  const TalkExceptionError* t = base::As<TalkExceptionError>(err);
  ASSERT_NE(t, nullptr) << err.Text();
  EXPECT_EQ(t->Code, 5);
  EXPECT_TRUE(IsTalkExceptionNotFound(err));
}

TEST_F(Talk, GetContactsV2) {
  const std::string unknown = "u0000000000000000000000000000000";
  Mark();
  auto r = GetContactsV2(client, {bob, carol, unknown});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Request("getContactsV2"), json({{"1", {{"1", {bob, carol, unknown}}}}, {"2", 2}}));
  // Three mids are asked for and two come back: an unknown mid is left out of the map and does not
  // turn the call into an error.
  ASSERT_EQ(r->Contacts.size(), 2u);
  const Contact& b = r->Contacts.at(bob).Contact;
  EXPECT_EQ(b.Mid, bob);
  EXPECT_EQ(b.DisplayName, "Bob");
  EXPECT_EQ(b.DisplayNameOverridden, "Bobby");
  // The overriding name wins over the contact's own: "Bobby" is shown although DisplayName is
  // "Bob".
  EXPECT_EQ(b.EffectiveDisplayName(), "Bobby");
  EXPECT_EQ(b.StatusMessage, "at work");
  EXPECT_EQ(b.PicturePath, "/os/p/bob");
  EXPECT_EQ(r->Contacts.at(carol).Contact.EffectiveDisplayName(), "Carol");
}

TEST_F(Talk, GetChats) {
  const std::string room = RoomId();
  Mark();
  auto r = GetChats(client, {team, room}, true, false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Request("getChats"),
            json({{"1", {{"1", {team, room}}, {"2", true}, {"3", false}}}, {"2", 2}}));
  ASSERT_EQ(r->Chats.size(), 2u);
  // Index 0 and 1 rely on the reply keeping the order of the requested ids, team before room.
  const Chat& t = r->Chats[0];
  EXPECT_EQ(t.ChatMid, team);
  EXPECT_EQ(t.Type, 0);
  EXPECT_EQ(t.ChatName, "Team");
  EXPECT_EQ(t.PicturePath, "/os/g/team");
  EXPECT_NE(t.CreatedTime, "0");
  EXPECT_EQ(t.FavoriteTimestamp, "0");
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(t.Extra.GroupExtra.has_value());
  EXPECT_FALSE(t.Extra.PeerExtra.has_value());
  EXPECT_EQ(t.Extra.GroupExtra->CreatorMid, me);
  EXPECT_EQ(t.Extra.GroupExtra->MemberMids, (FlexibleMidMap{me, bob, carol}));
  EXPECT_TRUE(t.Extra.GroupExtra->InviteeMids.empty());
  EXPECT_TRUE(t.Extra.GroupExtra->PreventedByTicket);
  EXPECT_FALSE(t.Extra.GroupExtra->AutoName);
  const Chat& rm = r->Chats[1];
  EXPECT_EQ(rm.ChatMid, room);
  EXPECT_EQ(rm.Type, 1);
  EXPECT_TRUE(rm.Extra.GroupExtra->AutoName);

  Mark();
  auto members_off = GetChatsContext(client, ctx, {team}, false, true);
  ASSERT_TRUE(members_off.ok()) << members_off.error().Text();
  EXPECT_EQ(Request("getChats"),
            json({{"1", {{"1", {team}}, {"2", false}, {"3", true}}}, {"2", 2}}));
  ASSERT_EQ(members_off->Chats.size(), 1u);
  // With the first flag false the chat still carries its group record, but the member list in it
  // is empty.
  EXPECT_TRUE(members_off->Chats[0].Extra.GroupExtra->MemberMids.empty());
}

TEST_F(Talk, GetLastOpRevision) {
  // Read before the call, with nothing in between that adds an operation, so both sides see the
  // same revision. The control answer gives it as decimal text.
  json user = sim().Control("user", {{"account", "me"}});
  Mark();
  auto rev = GetLastOpRevision(client);
  ASSERT_TRUE(rev.ok()) << rev.error().Text();
  EXPECT_EQ(Request("getLastOpRevision"), json::object());
  EXPECT_EQ(std::to_string(*rev), user["revision"].get<std::string>());
  // Made after Request, which would otherwise find two calls. The equal answer also shows that
  // asking does not move the revision.
  auto again = GetLastOpRevisionContext(client, ctx);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *rev);
}

TEST_F(Talk, GetMessageBoxesAndPaging) {
  json history = sim().Control("messages", {{"account", "me"}, {"chat", bob}});
  // The indexes 1 and 2 below need these three messages. They hold as long as tests that add
  // messages stay out of the conversation with bob.
  ASSERT_EQ(history.size(), 3u);
  Mark();
  auto r = GetMessageBoxes(client, "", true, false, 100, true, 1);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // An empty start id leaves field 1 out altogether; the paged call further down does send it. The
  // second flag, false, travels last as field 7.
  EXPECT_EQ(
      Request("getMessageBoxes"),
      json({{"2", {{"3", true}, {"4", 100}, {"5", true}, {"6", 1}, {"7", false}}}, {"3", 2}}));
  EXPECT_FALSE(r->HasNext);
  ASSERT_GE(r->MessageBoxes.size(), 3u);  // bob, team, the room without messages (and dave)
  const MessageBox* b = nullptr;
  for (const MessageBox& box : r->MessageBoxes) {
    if (box.ID == bob) b = &box;
  }
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->MidType, 0);
  // The account's own message is history[1], and just one message, history[2], came after it.
  EXPECT_EQ(b->UnreadCount, "1");
  EXPECT_EQ(b->LastSeenMessageID, history[1]["id"]) << "the account's own last message";
  ASSERT_TRUE(b->LastDeliveredMessageID.has_value());
  EXPECT_EQ(b->LastDeliveredMessageID->MessageID, history[2]["id"]);
  EXPECT_EQ(b->LastDeliveredMessageID->DeliveredTime, history[2]["6"]);
  // The last argument asked for one message per box, and the newest is the one returned.
  ASSERT_EQ(b->LastMessages.size(), 1u);
  EXPECT_EQ(b->LastMessages[0].Text, "old 3");
  EXPECT_EQ(r->MessageBoxes.back().ID, RoomId());
  EXPECT_EQ(r->MessageBoxes.back().LastSeenMessageID, "");
  EXPECT_FALSE(r->MessageBoxes.back().LastDeliveredMessageID.has_value());

  // Pages of one: the start id goes first.
  Mark();
  auto page = GetMessageBoxes(client, r->MessageBoxes[0].ID, true, false, 1, true, 0);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(Request("getMessageBoxes"), json({{"2",
                                               {{"1", r->MessageBoxes[0].ID},
                                                {"3", true},
                                                {"4", 1},
                                                {"5", true},
                                                {"6", 0},
                                                {"7", false}}},
                                              {"3", 2}}));
  ASSERT_EQ(page->MessageBoxes.size(), 1u);
  // The start id is exclusive: a page that starts at box 0 begins with box 1.
  EXPECT_EQ(page->MessageBoxes[0].ID, r->MessageBoxes[1].ID);
  // With at least three boxes, one skipped and one returned, at least one is left.
  EXPECT_TRUE(page->HasNext);
  EXPECT_TRUE(page->MessageBoxes[0].LastMessages.empty());
}

TEST_F(Talk, RecentAndPreviousMessages) {
  json history = sim().Control("messages", {{"account", "me"}, {"chat", bob}});
  ASSERT_EQ(history.size(), 3u);
  Mark();
  auto recent = GetRecentMessagesV2(client, bob, 2);
  ASSERT_TRUE(recent.ok()) << recent.error().Text();
  EXPECT_EQ(Request("getRecentMessagesV2"), json({{"2", bob}, {"3", 2}}));
  ASSERT_EQ(recent->size(), 2u);
  // The reply runs from newest to oldest, the opposite of `history`, so its entry 0 matches
  // history[2].
  EXPECT_EQ((*recent)[0].Text, "old 3");
  EXPECT_EQ((*recent)[1].Text, "old 2");
  EXPECT_EQ((*recent)[0].ID, history[2]["id"]);
  EXPECT_EQ((*recent)[0].From, bob);
  EXPECT_EQ((*recent)[0].To, me);
  EXPECT_EQ((*recent)[0].CreatedTime, history[2]["5"]);
  EXPECT_EQ((*recent)[0].DeliveredTime, history[2]["6"]);

  const std::string dt = history[1]["6"], id = history[1]["id"];
  Mark();
  // The blanks and newline around the id are trimmed before sending, as field 2 of the inner
  // record shows.
  auto prev = GetPreviousMessagesV2WithRequest(client, ctx, bob, dt, "  " + id + "\n", 5);
  ASSERT_TRUE(prev.ok()) << prev.error().Text();
  EXPECT_EQ(Request("getPreviousMessagesV2WithRequest"),
            json({{"2", {{"1", bob}, {"2", {{"1", dt}, {"2", id}}}, {"3", 5}}}, {"3", 0}}));
  // Five were allowed but only two exist from the anchor back, and the anchor itself, "old 2", is
  // part of the answer.
  ASSERT_EQ(prev->size(), 2u);
  EXPECT_EQ((*prev)[0].Text, "old 2");
  EXPECT_EQ((*prev)[1].Text, "old 1");

  // The delivered time must be a plain number; the message id may carry blanks.
  Mark();
  auto zero = GetPreviousMessagesV2WithRequest(client, ctx, bob, " " + dt, "x", 5);
  ASSERT_TRUE(zero.ok()) << zero.error().Text();
  // Neither bad value is an error: a time with a leading blank and an id that is not a number are
  // both sent as "0".
  EXPECT_EQ(Request("getPreviousMessagesV2WithRequest")["2"]["2"], json({{"1", "0"}, {"2", "0"}}));
}

// A message with reactions and a location as the service sends it: decoded, and its JSON form
// read back to the same record.
TEST_F(Talk, ServiceMessageWithReactionsRoundTripsThroughJSON) {
  json sent = sim().Control(
      "sendMessage",
      {{"from", "dave"},
       {"to", "me"},
       {"text", "look"},
       {"contentMetadata", {{"a", "1"}}},
       {"location",
        {{"title", "Tower"}, {"address", "Shiba"}, {"latitude", 35.6586}, {"longitude", 139.7454}}},
       {"sessionId", 3},
       {"reactions",
        {{{"fromUserMid", me}, {"atMillis", 1700000001000}, {"predefinedReactionType", 4}},
         {{"fromUserMid", carol},
          {"atMillis", 1700000002000},
          {"paidReactionType",
           {{"productId", "prod"}, {"emojiId", "emo"}, {"resourceType", 2}, {"version", 7}}}}}}});
  ASSERT_TRUE(sent.is_object());
  // A limit of 1 returns the newest message, which is the one just stored.
  auto recent = GetRecentMessagesV2(client, dave, 1);
  ASSERT_TRUE(recent.ok()) << recent.error().Text();
  ASSERT_EQ(recent->size(), 1u);
  const Message& m = (*recent)[0];
  EXPECT_EQ(m.ID, sent["id"]);
  EXPECT_EQ(m.SessionID, 3);
  ASSERT_TRUE(m.Location.has_value());
  EXPECT_EQ(*m.Location, (MessageLocation{"Tower", "Shiba", 35.6586, 139.7454}));
  ASSERT_EQ(m.Reactions.size(), 2u);
  // A predefined reaction has no paid part, and a paid one has 0 as its predefined type. The
  // numeric milliseconds come back as decimal text.
  EXPECT_EQ(m.Reactions[0], (MessageReaction{me, "1700000001000", ReactionType{4, std::nullopt}}));
  EXPECT_EQ(m.Reactions[1],
            (MessageReaction{carol, "1700000002000",
                             ReactionType{0, PaidReactionType{"prod", "emo", 2, 7}}}));

  auto text = MessageJSON(m);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  auto back = MessageFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, m);
}

TEST_F(Talk, FailuresPassThroughForTheClassifiers) {
  // Declared before the first rule, so its destructor clears the rules even when an assertion
  // leaves the test early; the shared simulator would otherwise apply them to later tests.
  ScopedFaults faults;
  sim().Control("addFault",
                {{"path", "/S4"},
                 {"method", "getProfile"},
                 {"exception", {{"code", 119}, {"reason", "Access token refresh required"}}}});
  auto p = GetProfileContext(client, ctx);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(IsRefreshRequired(p.error())) << p.error().Text();

  // A bare HTTP status without a Thrift reply, unlike the exception above, so a different
  // classifier has to recognise it.
  sim().Control("addFault", {{"path", "/S4"}, {"method", "getRecentMessagesV2"}, {"status", 401}});
  auto r = GetRecentMessagesV2(client, bob, 1);
  ASSERT_FALSE(r.ok()) << "a failed list call is an error, not an empty list";
  EXPECT_TRUE(IsUnauthorizedStatus(r.error()));

  sim().Control("addFault", {{"path", "/S4"}, {"method", "getMessageBoxes"}, {"status", 500}});
  EXPECT_FALSE(GetMessageBoxes(client, "", true, false, 100, true, 1).ok());

  // An expired token: the service asks for a refresh.
  sim().Control("expireAccessToken", {{"token", token}});
  auto rev = GetLastOpRevision(client);
  ASSERT_FALSE(rev.ok());
  EXPECT_TRUE(IsRefreshRequired(rev.error())) << rev.error().Text();
}

TEST_F(Talk, CallsWithoutAContextRunUnderTheLoginAttempt) {
  auto attempt = LoginAttempt::New(base::Context());
  SetLoginAttempt(client, attempt);
  // Closed before the call is made, so the call must fail as cancelled without reaching the
  // simulator.
  attempt->Close();
  Mark();
  auto rev = GetLastOpRevision(client);
  ASSERT_FALSE(rev.ok());
  EXPECT_TRUE(base::Is(rev.error(), base::kCanceled)) << rev.error().Text();
  EXPECT_TRUE(sim().Requests("getLastOpRevision", since).empty());
  // Detaching the attempt makes the same client usable again: the cancellation belonged to the
  // attempt and left no trace in the client.
  SetLoginAttempt(client, nullptr);
  EXPECT_TRUE(GetLastOpRevision(client).ok());
}

}  // namespace
}  // namespace ferrovane::line::e2e
