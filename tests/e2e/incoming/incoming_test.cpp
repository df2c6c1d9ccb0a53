// The incoming road end to end: the real binary with a stored session against the simulator,
// whose peers seal with their own implementation. Messages of every kind and their chat ids,
// opening one-to-one (both formats) and in groups with keys fetched once, failures to open,
// the other notifications, de-duplication, the stream's exceptions and the revision kept across
// a restart.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.h"

namespace ferrovane::incoming {
namespace {

// Drives the binary from both ends: the simulator is told through Control what the peers or the
// service do, and the host side then reads the notifications that come out. SetUp gives every test
// its own account and looks up the peers' mids, which the expectations compare against. Tests find
// a notification by method with Next, where order matters, or by id with Message. What the host
// cannot see is checked afterwards, in the requests the simulator recorded (KeyCalls) or in the
// session state on disk (State).
class Incoming : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim().error, "");
    acct = Account::Make();
    alice = sim().Mid("alice");
    bob = sim().Mid("bob");
    carol = sim().Mid("carol");
    dave = sim().Mid("dave");
  }
  Sim& sim() { return Sim::Get(); }

  // Starts the binary and waits until the stream is connected.
  std::unique_ptr<BinaryHost> Start() { return StartConnected(*acct); }
  // Returns the id of the new message, or "" when the simulator's reply is not an object. `extra`
  // is a private copy and the three named fields are written last, so it can add fields such as
  // replyTo but cannot override sender, recipient or text.
  std::string Text(const std::string& from, const std::string& to, const std::string& text,
                   json extra = json::object()) {
    extra["from"] = from;
    extra["to"] = to;
    extra["text"] = text;
    json r = sim().Control("peerText", extra);
    return r.is_object() ? r.value("id", "") : "";
  }
  std::string Chat(const std::string& kind, std::vector<std::string> members) {
    // The counter outlives the single test, so two chats of the same kind made for one account
    // still get different aliases.
    static int n = 0;
    std::string alias = acct->alias + kind + std::to_string(++n);
    // The account under test always becomes the first member, so callers list only the others.
    members.insert(members.begin(), acct->alias);
    sim().Control("addChat",
                  {{"kind", kind}, {"alias", alias}, {"name", alias}, {"members", members}});
    return sim().ChatID(alias);
  }
  // Key calls the account made, by method.
  std::map<std::string, std::vector<json>> KeyCalls() {
    // A method without calls gets no entry. Callers index the returned map with [], which then
    // creates an empty vector, so "no calls" reads as size 0.
    std::map<std::string, std::vector<json>> out;
    for (const char* m :
         {"getE2EEPublicKey", "getE2EEGroupSharedKey", "getLastE2EEGroupSharedKey"}) {
      // Filtered by the account's mid, so that key calls made for other accounts do not enter the
      // counts.
      json r = sim().Control("requests", {{"method", m}, {"account", acct->mid}});
      if (r.is_array())
        for (const json& x : r) out[m].push_back(x["thrift"]["args"]);
    }
    return out;
  }

  std::unique_ptr<Account> acct;
  std::string alice, bob, carol, dave;
};

TEST_F(Incoming, MessagesArriveInOrderOpenedWithKeysFetchedOnce) {
  auto h = Start();
  std::string group = Chat("group", {"alice", "bob"});
  std::string room = Chat("room", {"dave"});
  ASSERT_FALSE(group.empty());
  struct Want {
    std::string id, chat, from, text;
    bool e2ee, fromMe;
  };
  // A braced list is evaluated left to right, so the Text calls run in the order written and the
  // vector holds the sending order. All messages are sent before the first is read, which makes
  // the loop below a check of order as well as content.
  std::vector<Want> want = {
      {Text("dave", acct->alias, "plain hello"), dave, dave, "plain hello", false, false},
      {Text("alice", acct->alias, "sealed format 2"), alice, alice, "sealed format 2", true, false},
      {Text("carol", acct->alias, "sealed format 1"), carol, carol, "sealed format 1", true, false},
      {Text("bob", group, "group hello"), group, bob, "group hello", true, false},
      {Text("dave", room, "room hello"), room, dave, "room hello", false, false},
      // Sent by this account from another device (the phone): sealed to Alice.
      {Text(acct->alias, "alice", "from my phone"), alice, acct->mid, "from my phone", true, true},
      {Text("alice", acct->alias, "again"), alice, alice, "again", true, false},
      {Text("bob", group, "group again"), group, bob, "group again", true, false},
  };
  // Next takes whatever message comes next rather than looking for an id, so a lost, repeated or
  // swapped message shows up as a wrong id at that position.
  for (const Want& w : want) {
    SCOPED_TRACE(w.text);
    auto p = h->Next("message");
    ASSERT_TRUE(p) << h->Log();
    const json& m = (*p)["message"];
    EXPECT_EQ(m["id"], w.id);  // in the order sent
    EXPECT_EQ(m["chatId"], w.chat);
    EXPECT_EQ(m["from"], w.from);
    EXPECT_EQ(m["fromMe"], w.fromMe);
    EXPECT_EQ(m["kind"], "text");
    EXPECT_EQ(m.value("text", ""), w.text);
    EXPECT_EQ(m["e2ee"], w.e2ee);
    EXPECT_FALSE(m.contains("error"));
    EXPECT_GT(m["at"].get<int64_t>(), 0);
  }
  // Each unknown key was fetched once: Alice's, Carol's, Bob's (group sender) and the group key.
  auto calls = KeyCalls();
  // The multiset keeps repeats and the set drops them, so equal sizes mean no key id was asked for
  // twice. For example, fetching Alice's key again for "again" would give 4 ids against 3 unique
  // ones.
  std::multiset<int64_t> ids;
  for (const json& a : calls["getE2EEPublicKey"])
    ids.insert(a["4"].get<int64_t>());  // 2 mid, 3 version, 4 key id
  std::set<int64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), unique.size()) << "a key was fetched twice";
  EXPECT_EQ(ids.size(), 3u);
  json aliceUser = sim().Control("user", {{"account", "alice"}});
  // Alice's key serves three messages: two she sent and the one sealed to her from the phone. Its
  // id must still occur among the fetched ones.
  EXPECT_EQ(unique.count(aliceUser["currentKeyId"].get<int64_t>()), 1u);
  // Bob wrote to the group twice, yet one call is expected: the second message has to open with
  // the group key kept from the first.
  ASSERT_EQ(calls["getE2EEGroupSharedKey"].size(), 1u);
  EXPECT_EQ(calls["getE2EEGroupSharedKey"][0]["3"], group);  // 3 chat, 4 group key id
  // The incoming road asks for a group key by its id; it must not fall back on asking for the
  // latest one.
  EXPECT_TRUE(calls["getLastE2EEGroupSharedKey"].empty());
}

TEST_F(Incoming, OwnMessageFromAnotherDeviceFetchesTheRecipientsKey) {
  auto h = Start();
  std::string id = Text(acct->alias, "bob", "sent from my phone");
  auto m = h->Message(id);
  ASSERT_TRUE(m) << h->Log();
  EXPECT_EQ((*m)["fromMe"], true);
  EXPECT_EQ((*m)["chatId"], bob);
  EXPECT_EQ((*m)["e2ee"], true);
  EXPECT_EQ((*m)["text"], "sent from my phone");
  auto calls = KeyCalls();
  // Size 1 also shows that nothing was fetched for the sender, the account itself. The one call
  // names Bob, because for an own message the other side of the conversation is the recipient.
  ASSERT_EQ(calls["getE2EEPublicKey"].size(), 1u);
  json bobUser = sim().Control("user", {{"account", "bob"}});
  EXPECT_EQ(calls["getE2EEPublicKey"][0]["2"], bob);
  EXPECT_EQ(calls["getE2EEPublicKey"][0]["4"], bobUser["currentKeyId"]);
}

TEST_F(Incoming, EveryContentTypeConverted) {
  auto h = Start();
  std::string group = Chat("group", {"alice", "bob"});
  // Sends through any simulator operation and returns the message id, or "" if the reply is not an
  // object. Everything is sent first and looked up by id later, so the checks below do not depend
  // on arrival order.
  auto send = [&](const std::string& op, json args) {
    json r = sim().Control(op, args);
    return r.is_object() ? r.value("id", "") : "";
  };
  std::string sticker = send(
      "peerSticker",
      {{"from", "alice"}, {"to", acct->alias}, {"packageId", "11537"}, {"stickerId", "52002734"}});
  std::string locSealed = send("peerLocation", {{"from", "alice"},
                                                {"to", acct->alias},
                                                {"title", "Tower"},
                                                {"address", "4-2-8 Shiba-koen"},
                                                {"latitude", 35.6},
                                                {"longitude", 139.7}});
  std::string locPlain =
      send("peerLocation",
           {{"from", "dave"}, {"to", acct->alias}, {"title", "Station"}, {"address", "1-1"}});
  std::string contact =
      send("peerContact", {{"from", "alice"}, {"to", acct->alias}, {"mid", "bob"}});
  std::string image = send(
      "peerMedia",
      {{"from", "alice"}, {"to", acct->alias}, {"kind", "image"}, {"width", 32}, {"height", 24}});
  std::string file = send("peerMedia", {{"from", "bob"},
                                        {"to", group},
                                        {"kind", "file"},
                                        {"name", "notes.txt"},
                                        {"content", "hello file"}});
  std::string video = send("peerMedia", {{"from", "dave"},
                                         {"to", acct->alias},
                                         {"kind", "video"},
                                         {"size", 100},
                                         {"duration", 4500}});
  std::string audio = send("peerMedia", {{"from", "alice"},
                                         {"to", acct->alias},
                                         {"kind", "audio"},
                                         {"size", 50},
                                         {"duration", 1200}});
  // Points at the sticker sent above, so that message must exist before this one is sent.
  std::string reply = Text("alice", acct->alias, "a reply", {{"replyTo", sticker}});
  std::string other = send(
      "peerSend", {{"from", "alice"}, {"to", acct->alias}, {"contentType", 4}, {"text", "odd"}});

  auto m = h->Message(sticker);
  ASSERT_TRUE(m) << h->Log();
  EXPECT_EQ((*m)["kind"], "sticker");
  // The whole object is compared, so an extra field would fail too. The parentheses around the
  // json value are needed: without them the macro would split its arguments at the commas inside
  // the braces.
  EXPECT_EQ((*m)["sticker"], (json{{"packageId", "11537"}, {"stickerId", "52002734"}}));
  EXPECT_EQ((*m)["e2ee"], false);

  m = h->Message(locSealed);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["kind"], "location");
  // Title and address are joined by a line break into the text; the coordinates are not part of
  // it.
  EXPECT_EQ((*m)["text"], "Tower\n4-2-8 Shiba-koen");
  EXPECT_EQ((*m)["e2ee"], true);
  m = h->Message(locPlain);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["text"], "Station");  // plain: the record's location title
  EXPECT_EQ((*m)["e2ee"], false);

  m = h->Message(contact);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["kind"], "contact");

  m = h->Message(image);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["kind"], "image");
  EXPECT_EQ((*m)["e2ee"], true);
  ASSERT_TRUE(m->contains("media")) << m->dump();
  // The default of 0 turns a missing width into a plain mismatch instead of an exception.
  EXPECT_EQ((*m)["media"].value("width", 0), 32);
  EXPECT_EQ((*m)["media"].value("height", 0), 24);
  EXPECT_FALSE(m->contains("error"));

  m = h->Message(file);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["kind"], "file");
  EXPECT_EQ((*m)["chatId"], group);
  EXPECT_EQ((*m)["media"]["name"], "notes.txt");
  // "hello file" is 10 bytes long, and the size reported is that of the content itself.
  EXPECT_EQ((*m)["media"]["size"], 10);

  m = h->Message(video);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["kind"], "video");
  EXPECT_EQ((*m)["media"].value("duration", 0), 4500);
  m = h->Message(audio);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["kind"], "audio");
  EXPECT_EQ((*m)["media"].value("duration", 0), 1200);

  m = h->Message(reply);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["replyTo"], sticker);
  m = h->Message(other);
  ASSERT_TRUE(m);
  // A content type without a conversion is still delivered, under this kind, rather than dropped.
  EXPECT_EQ((*m)["kind"], "unsupported");
}

TEST_F(Incoming, UndecryptableMessageIsMarkedAndItsCauseLogged) {
  auto h = Start();
  json r = sim().Control(
      "sendMessage",
      {{"from", "alice"}, {"to", acct->alias}, {"chunks", {"AAAA", "AAAA", "AAAA", "AAAA"}}});
  std::string id = r["id"];
  auto m = h->Message(id);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["error"], "DECRYPT_FAILED");
  EXPECT_EQ((*m)["e2ee"], true);
  // A failed message carries the error in place of a text, so a host cannot show an empty or
  // garbled one.
  EXPECT_FALSE(m->contains("text"));
  // The next message still opens.
  std::string ok = Text("alice", acct->alias, "still fine");
  m = h->Message(ok);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["text"], "still fine");
  h->Stop();
  // The host is told only DECRYPT_FAILED; the reason goes to the log together with the message id,
  // which ties the two together.
  EXPECT_NE(h->Log().find("decrypt " + id + ": only 4 chunks"), std::string::npos) << h->Log();
}

TEST_F(Incoming, MarksReceiptsUnsendsChatChangesAndFullSync) {
  auto h = Start();
  std::string group = Chat("group", {"alice", "bob"});
  std::string fromAlice = Text("alice", acct->alias, "read me");
  // Waiting here makes sure the message has been delivered before it is marked as read and unsent
  // below.
  ASSERT_TRUE(h->Message(fromAlice));
  std::string mine = Text(acct->alias, "alice", "my own");
  ASSERT_TRUE(h->Message(mine));

  // This account read Alice's message on another device: 40; Alice read mine: 55.
  sim().Control("markRead",
                {{"account", acct->alias}, {"chat", "alice"}, {"messageId", fromAlice}});
  auto read = h->Next("read");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (json{{"chatId", alice}, {"messageId", fromAlice}}));
  sim().Control("peerRead", {{"by", "alice"}, {"messageId", mine}});
  auto receipt = h->Next("receipt");
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["messageId"], mine);
  EXPECT_EQ((*receipt)["reader"], alice);
  sim().Control("peerUnsend", {{"messageId", fromAlice}, {"by", "alice"}});
  auto unsend = h->Next("unsend");
  ASSERT_TRUE(unsend);
  EXPECT_EQ((*unsend)["messageId"], fromAlice);
  sim().Control("chatChange",
                {{"chat", group}, {"by", "bob"}, {"kind", "rename"}, {"name", "New"}});
  // Chats notifications come in two shapes, one with the operation's number in "op" and one with
  // "fullSync"; the predicate picks the shape meant.
  auto chats = h->Next("chats", [](const json& p) { return p.contains("op"); });
  ASSERT_TRUE(chats);
  EXPECT_TRUE((*chats)["op"].is_number());
  sim().Control("forceFullSync", {{"account", acct->alias}});
  auto full = h->Next("chats", [](const json& p) { return p.contains("fullSync"); });
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (json{{"fullSync", true}}));
  // The full sync's revision is written at once.
  EXPECT_GT(acct->State().value("localRev", int64_t{0}), 0);
}

TEST_F(Incoming, AMessageIdDeliveredOnceAcrossOperations) {
  auto h = Start();
  std::string id = Text("alice", acct->alias, "once");
  ASSERT_TRUE(h->Message(id));
  // A second operation that refers to a message the host already has.
  sim().Control("addOperation", {{"account", acct->alias}, {"type", 26}, {"messageId", id}});
  std::string marker = Text("alice", acct->alias, "marker");
  // The marker was sent after the repeated operation. Had the repeat been delivered, it would come
  // out first and its id would differ from the marker's.
  auto p = h->Next("message");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["message"]["id"], marker);
}

TEST_F(Incoming, LoggedOutOnTheStreamEndsTheAccount) {
  auto h = Start();
  sim().Control("logoutSession", {{"token", acct->token}});
  auto st = h->Next("state", [](const json& p) { return p.value("stage", "") == "loggedOut"; });
  ASSERT_TRUE(st) << h->Log();
  EXPECT_EQ((*st)["detail"], "logged_out");
  // The token is gone from the stored session as well, so a later start has no ended session to
  // resume.
  EXPECT_FALSE(acct->State().contains("accessToken"));
}

TEST_F(Incoming, RestartResumesFromTheStoredRevision) {
  std::string before;
  {
    // The inner scope destroys the first host before the second starts on the same data folder.
    auto h = Start();
    before = Text("alice", acct->alias, "before restart");
    ASSERT_TRUE(h->Message(before));
    EXPECT_EQ(h->Stop(), 0);
  }
  // Read between the two runs, while no process can move it on; this is the value the second run
  // has to resume from.
  int64_t rev = acct->State().value("localRev", int64_t{0});
  ASSERT_GT(rev, 0);
  std::string missed = Text("alice", acct->alias, "while away");
  auto h = Start();
  // Everything after the stored revision is delivered, the message sent while away included.
  ASSERT_TRUE(h->Message(missed)) << h->Log();
  json conns = sim().Control("requests", {{"path", "/PUSH/1/subs"}, {"account", acct->mid}});
  ASSERT_TRUE(conns.is_array());
  // One connection at least for each run; the last one recorded belongs to the second run.
  ASSERT_GE(conns.size(), 2u);
  for (const json& f : conns.back()["push"]["frames"]) {
    if (f["dir"] == "in" && f["type"] == 2) {
      // The frame carries the revision as a string, so the stored number is converted before
      // comparing. Only the first matching frame counts, since it shows where the stream resumed.
      EXPECT_EQ(f["lastRevision"], std::to_string(rev));
      break;
    }
  }
}

// A session without a stored revision starts from the service's current one; a host that writes as
// soon as it sees "ready" must not find its first message counted as already seen.
TEST_F(Incoming, FirstMessageAfterReadyOfAFreshSessionArrives) {
  // Holding the revision call for 400 ms widens the gap in which a message could slip in between
  // "ready" and the starting revision.
  json fault = sim().Control(
      "addFault", {{"method", "getLastOpRevision"}, {"account", acct->mid}, {"delayMs", 400}});
  // Built directly instead of through Start, which would wait for the stream to connect and so
  // pass over the very moment under test.
  BinaryHost h(*acct);
  ASSERT_TRUE(h.Next("state", [](const json& p) { return p.value("stage", "") == "ready"; }))
      << h.Log();
  std::string first = Text("alice", acct->alias, "right after ready");
  EXPECT_TRUE(h.Message(first)) << h.Log();
  sim().Control("removeFault", {{"id", fault["id"]}});
}

}  // namespace
}  // namespace ferrovane::incoming
