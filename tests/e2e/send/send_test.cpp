// "send.text" end to end: the real binary with a stored session against the simulator, whose
// peers open what it sends with their own implementation. Sealed and plain sends to users,
// groups and rooms, replies, group key registration (with the member-count retry), failures as
// the host sees them, the longest text, and the echo on the push stream.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.h"

namespace ferrovane::incoming {
namespace {

class SendText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim().error, "");
    acct = Account::Make();
    alice = sim().Mid("alice");
    bob = sim().Mid("bob");
    dave = sim().Mid("dave");
  }
  void TearDown() override { sim().Control("clearFaults"); }
  Sim& sim() { return Sim::Get(); }

  void Start() {
    h = std::make_unique<BinaryHost>(*acct);
    ASSERT_TRUE(h->WaitState("ready", "connected")) << h->Log();
  }
  std::string Chat(const std::string& kind, std::vector<std::string> members) {
    static int n = 0;
    std::string alias = acct->alias + kind + std::to_string(++n);
    members.insert(members.begin(), acct->alias);
    sim().Control("addChat",
                  {{"kind", kind}, {"alias", alias}, {"name", alias}, {"members", members}});
    return sim().ChatID(alias);
  }
  // One "send.text" request and its response line.
  json Send(const std::string& chat, const std::string& text, const std::string& replyTo = "") {
    static int id = 0;
    int mine = ++id;
    json params = {{"chatId", chat}, {"text", text}};
    if (!replyTo.empty()) params["replyTo"] = replyTo;
    EXPECT_TRUE(
        h->Send(json{{"jsonrpc", "2.0"}, {"id", mine}, {"method", "send.text"}, {"params", params}}
                    .dump()));
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = h->ReadLine(10s);
      if (!line) break;
      json j = json::parse(*line, nullptr, false);
      h->lines.push_back(j);
      if (j.is_object() && j.contains("id") && j["id"] == mine) {
        lastRaw = *line;
        return j;
      }
    }
    ADD_FAILURE() << "no answer to send.text " << mine << "\n" << h->Log();
    return json::object();
  }
  json Inbox(const std::string& viewer, const std::string& id) {
    return sim().Control("waitForPeerMessage",
                         {{"viewer", viewer}, {"id", id}, {"timeoutMs", 5000}});
  }
  // Requests of this account for a Thrift method.
  json Calls(const std::string& method) {
    return sim().Control("requests", {{"method", method}, {"account", acct->mid}});
  }
  size_t Count(const std::string& method) {
    json r = Calls(method);
    return r.is_array() ? r.size() : 0;
  }
  // "message" notifications seen so far (read and buffered lines included) for a message id.
  size_t Notified(const std::string& id) {
    size_t n = 0;
    for (const json& j : h->lines) {
      if (j.is_object() && j.value("method", "") == "message" && j["params"]["message"]["id"] == id)
        ++n;
    }
    return n;
  }
  // Reads until a marker message from alice arrives, so every operation before it was handled.
  void Drain() {
    json r =
        sim().Control("peerText", {{"from", "alice"}, {"to", acct->alias}, {"text", "marker"}});
    ASSERT_TRUE(h->Message(r.value("id", ""))) << "marker not delivered";
  }

  std::unique_ptr<Account> acct;
  std::unique_ptr<BinaryHost> h;
  std::string alice, bob, dave;
  std::string lastRaw;  // the last answer line as written
};

TEST_F(SendText, SealedToUserAnswersTheSentMessageAndSwallowsTheEcho) {
  Start();
  json r = Send(alice, "hi <alice> & all", "1234");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const json& m = r["result"];
  ASSERT_TRUE(m["id"].is_string());
  std::string id = m["id"];
  // The record as sentWire gives it, in its key order.
  json want = {
      {"id", id},         {"chatId", alice}, {"from", acct->mid},          {"fromMe", true},
      {"at", m["at"]},    {"kind", "text"},  {"text", "hi <alice> & all"}, {"e2ee", true},
      {"replyTo", "1234"}};
  EXPECT_EQ(m, want);
  EXPECT_GT(m["at"].get<int64_t>(), 0);
  // Members in the record's order.
  std::vector<std::string> keys;
  nlohmann::ordered_json raw = nlohmann::ordered_json::parse(lastRaw);
  for (auto& [k, v] : raw["result"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "chatId", "from", "fromMe", "at", "kind", "text",
                                            "e2ee", "replyTo"}));

  json e = Inbox("alice", id);
  EXPECT_EQ(e.value("e2ee", false), true);
  EXPECT_EQ(e.value("text", ""), "hi <alice> & all");
  EXPECT_EQ(e.value("replyTo", ""), "1234");

  // The echo (operation 25 with the tracked number) is dropped; a second operation with the same
  // number is not, since the first took the number out of the tracking.
  json sent = Calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  int64_t seq = sent[0]["thrift"]["args"]["1"].get<int64_t>();
  json other =
      sim().Control("sendMessage", {{"from", "alice"}, {"to", "bob"}, {"text", "elsewhere"}});
  sim().Control("addOperation", {{"account", acct->alias},
                                 {"type", 25},
                                 {"reqSeq", seq},
                                 {"messageId", other.value("id", "")}});
  auto again = h->Message(other.value("id", ""));
  ASSERT_TRUE(again) << "the second operation with the number is delivered";
  // The sent id pushed again under another number is dropped as already seen.
  sim().Control("addOperation",
                {{"account", acct->alias}, {"type", 26}, {"reqSeq", 0}, {"messageId", id}});
  Drain();
  EXPECT_EQ(Notified(id), 0u) << "neither the echo nor a later push of the sent id";
  EXPECT_EQ(h->Stop(), 0) << "the bridge ends cleanly with its input\n" << h->Log();
}

// An expired token on "sendMessage": one refresh, and the retry sends the same message under the
// same sequence number, so that its echo is still recognised.
TEST_F(SendText, RetryAfterRefreshReusesTheNumberAndTheMessage) {
  Start();
  sim().Control("addFault",
                {{"method", "sendMessage"},
                 {"account", acct->mid},
                 {"exception", {{"code", 119}, {"reason", "Access token refresh required"}}}});
  json r = Send(alice, "after a refresh");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  json sent = Calls("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["thrift"]["args"], sent[1]["thrift"]["args"]);
  EXPECT_NE(sent[0]["headers"]["x-line-access"], sent[1]["headers"]["x-line-access"]);
  EXPECT_EQ(Inbox("alice", r["result"]["id"]).value("text", ""), "after a refresh");
  Drain();
  EXPECT_EQ(Notified(r["result"]["id"]), 0u);
}

// Plain text where the chat or the session cannot seal: the peer has letter sealing off, a group
// member has, or the session holds no keys (then no key call is made at all).
TEST_F(SendText, PlainWhenSealingIsNotPossible) {
  Start();
  std::string room = Chat("room", {"alice", "dave"});
  for (const std::string& to : {dave, room}) {
    json r = Send(to, "plain words");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["e2ee"], false);
    EXPECT_EQ(r["result"]["text"], "plain words");
    json e = Inbox(to == dave ? "dave" : "alice", r["result"]["id"]);
    EXPECT_EQ(e.value("e2ee", true), false);
    EXPECT_EQ(e.value("text", ""), "plain words");
  }
  h.reset();

  json state = acct->State();
  state.erase("exportedKeyMap");
  acct->WriteState(state);
  sim().Control("clearRequests");
  Start();
  std::string group = Chat("group", {"alice", "bob"});
  for (const std::string& to : {alice, group}) {
    json r = Send(to, "no keys here");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["e2ee"], false);
    EXPECT_EQ(Inbox("alice", r["result"]["id"]).value("text", ""), "no keys here");
  }
  for (const char* m : {"negotiateE2EEPublicKey", "getLastE2EEGroupSharedKey",
                        "getLastE2EEPublicKeys", "registerE2EEGroupKey"}) {
    EXPECT_EQ(Count(m), 0u) << m;
  }
}

// A group and a room without a key: one key registered, wrapped for every member; each member
// opens the message. The first registration meets a member-count mismatch and is retried.
TEST_F(SendText, GroupWithoutKeyRegistersOneAndRetriesAMismatchOnce) {
  Start();
  std::string group = Chat("group", {"alice", "bob"});
  std::string room = Chat("room", {"alice", "bob"});
  sim().Control("addFault", {{"method", "registerE2EEGroupKey"},
                             {"account", acct->mid},
                             {"exception", {{"code", 99}, {"reason", "member count mismatch"}}}});
  for (const std::string& chat : {group, room}) {
    json r = Send(chat, "to everyone in " + chat, "42");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["e2ee"], true);
    EXPECT_EQ(r["result"]["chatId"], chat);
    json g = sim().Control("e2eeGroup", {{"chat", chat}});
    ASSERT_EQ(g["keys"].size(), 1u);
    EXPECT_EQ(g["keys"][0]["creator"], acct->mid);
    EXPECT_EQ(g["keys"][0]["problems"], json::array());
    EXPECT_EQ(g["keys"][0]["receivers"].size(), 3u);
    EXPECT_EQ(r["result"]["replyTo"], "42");
    for (const char* viewer : {"alice", "bob"}) {
      json e = Inbox(viewer, r["result"]["id"]);
      EXPECT_EQ(e.value("text", ""), "to everyone in " + chat);
      EXPECT_EQ(e.value("replyTo", ""), "42");
      EXPECT_EQ(e.value("groupKeyId", 0), g["keys"][0]["groupKeyId"].get<int>());
    }
  }
  EXPECT_EQ(Count("registerE2EEGroupKey"), 3u) << "one retry for the group, none for the room";
  EXPECT_EQ(Count("getLastE2EEPublicKeys"), 3u);
}

// The group-key exceptions as the host sees them.
TEST_F(SendText, GroupKeyExceptionsReachTheHost) {
  Start();
  struct Case {
    std::string name;
    json fault;  // on the account's getLastE2EEGroupSharedKey
    bool plain;
    std::string code, message;
    json times = 1;
    size_t registrations = 0;
  } cases[] = {
      {"member settings off", {{"code", 98}, {"reason", "Member Settings Off"}}, true, "", ""},
      // A key registered but still not found for this account: plain.
      {"not found even after registering",
       {{"code", 5}, {"reason", " NOT FOUND "}},
       true,
       "",
       "",
       "always",
       1},
      {"exceed max member",
       {{"code", 100}, {"reason", "exceed max member"}},
       false,
       "INTERNAL",
       "INTERNAL: encrypt: no usable E2EE group key: exceed max member"},
      {"rate limited", {{"code", 4}, {"reason", "slow down"}}, false, "RATE_LIMITED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string group = Chat("group", {"alice"});
    size_t registered = Count("registerE2EEGroupKey");
    sim().Control("addFault", {{"method", "getLastE2EEGroupSharedKey"},
                               {"account", acct->mid},
                               {"exception", c.fault},
                               {"times", c.times}});
    json r = Send(group, "x");
    EXPECT_EQ(Count("registerE2EEGroupKey") - registered, c.registrations);
    if (c.plain) {
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(r["result"]["e2ee"], false);
    } else {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["data"]["code"], c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(r["error"]["message"], c.message);
      }
      EXPECT_EQ(r["error"]["message"].get<std::string>().rfind(c.code + ": encrypt: ", 0), 0u)
          << r.dump();
    }
    sim().Control("clearFaults");
  }
}

// 10,000 bytes (the limit) of one- to four-byte characters, sealed, open intact.
TEST_F(SendText, LongestTextOpensIntact) {
  Start();
  std::string text;
  const char* pieces[] = {"\xe3\x81\x82", "a", "\xf0\x9f\x8d\xa3", "\xc3\xbc", "\"", "\n"};
  for (size_t i = 0; text.size() < 9996; ++i) text += pieces[i % 6];
  while (text.size() < 10000) text += "z";
  ASSERT_EQ(text.size(), 10000u);
  std::string group = Chat("group", {"alice", "bob"});
  for (const std::string& to : {alice, group}) {
    json r = Send(to, text);
    ASSERT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
    EXPECT_EQ(r["result"]["e2ee"], true);
    EXPECT_EQ(r["result"]["text"], text);
    json e = Inbox("alice", r["result"]["id"]);
    EXPECT_EQ(e.value("text", ""), text);
  }
  json tooLong = Send(alice, text + "z");
  EXPECT_EQ(tooLong["error"]["data"]["code"], "BAD_PARAMS");
}

}  // namespace
}  // namespace ferrovane::incoming
