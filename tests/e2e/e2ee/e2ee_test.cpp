// The E2EE manager and the key calls against the simulator, whose peers seal and open with
// their own implementation: messages both ways, one-to-one and in groups, group keys made on
// either side, and the key calls' answers and failures.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/talk.h"
#include "sim_env.h"

namespace ferrovane::line::e2e {
namespace {

using e2ee::Manager;

// The sealed plaintext is a JSON object with the message under "text"; dump does the escaping.
// TextOf is its inverse.
std::string Payload(const std::string& text) {
  return json{{"text", text}}.dump();
}
// Parsing runs with exceptions off, so plaintext that is not JSON gives "" and fails the caller's
// comparison instead of throwing.
std::string TextOf(const std::string& plaintext) {
  json j = json::parse(plaintext, nullptr, false);
  return j.is_object() ? j.value("text", "") : "";
}

// gtest builds a new fixture for each test, so mgr starts without peer or group keys. SetUp loads
// the account's own keys, and the helpers below fetch the others when a message needs them.
class E2EE : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    json tok = sim().Control("issueTokens", {{"account", "me"}});
    ASSERT_TRUE(tok.is_object());
    me = tok["mid"];
    client = sim().NewClient(tok["accessToken"]);
    json info = sim().Control("user", {{"account", "me"}});
    std::map<std::string, std::string> exported;
    // The manager wants its keys by decimal id, while own_ids keeps the service's order, whose
    // front the tests take as the older key.
    for (const json& k : info["keys"]) {
      exported[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"];
      own_ids.push_back(k["rawKeyId"]);
    }
    // With a single key, the test that seals to own_ids.front() would not differ from sealing to
    // the current key.
    ASSERT_GE(own_ids.size(), 2u);
    // A base::Error is true when something failed, so ASSERT_FALSE on one means success here and
    // in the tests below.
    ASSERT_FALSE(mgr.LoadMyKeyFromExportedMap(exported));
    // The manager has to settle on the key the service calls current, because that is the one our
    // messages name as sender key.
    ASSERT_EQ(mgr.MyKeyIDs()->RawKeyID, info["currentKeyId"].get<int64_t>());
    bob = sim().Mid("bob");
    carol = sim().Mid("carol");
    erin = sim().Mid("erin");
  }

  // An unknown alias records a failure that does not stop the test and returns "".
  std::string Chat(const std::string& alias) {
    json state = sim().Control("state");
    for (const json& c : state["chats"]) {
      if (c["alias"] == alias) return c["id"];
    }
    ADD_FAILURE() << "no chat " << alias;
    return "";
  }

  // The newest message of a chat as this device reads it from the service.
  Message Latest(const std::string& chat) {
    auto r = GetRecentMessagesV2(client, chat, 1);
    EXPECT_TRUE(r.ok() && !r->empty()) << (r.ok() ? "no messages" : r.error().Text());
    return r.ok() && !r->empty() ? r->front() : Message{};
  }

  // The cache is asked by key id alone, so a key is requested from the service only when mgr lacks
  // it. The ASSERT lines leave just this helper: after a failure the caller carries on, and the
  // test is still marked failed.
  void FetchPeerKey(const std::string& mid, int64_t key_id) {
    if (mgr.HasPeerPublicKey(key_id)) return;
    auto k = GetE2EEPublicKey(client, mid, 1, static_cast<int32_t>(key_id));
    ASSERT_TRUE(k.ok()) << k.error().Text();
    // The answer holds the id as a decimal string. It is checked before registering, since a key
    // stored under the wrong id would be used for later messages too.
    ASSERT_EQ(k->KeyID, std::to_string(key_id));
    mgr.RegisterPeerPublicKey(key_id, k->PublicKey);
  }

  // Opens a one-to-one message the way the account does: the peer is the sender, unless the
  // sender key is one of ours (sent from another device of this account).
  base::Result<std::string> OpenDirect(const Message& m) {
    // The last two chunks are the sender and receiver key ids. In a five-chunk message they are
    // Chunks[3] and Chunks[4].
    int64_t sender = *e2ee::DecodeKeyID(m.Chunks[m.Chunks.size() - 2]);
    int64_t receiver = *e2ee::DecodeKeyID(m.Chunks.back());
    if (mgr.IsMyKey(sender)) {
      // For a message we sent, the key still needed is the recipient's, so it is looked up under
      // m.To; m.From would be our own mid.
      FetchPeerKey(m.To, receiver);
    } else {
      FetchPeerKey(m.From, sender);
    }
    return mgr.DecryptMessageV2(m);
  }

  // The group key with that id (0: the latest), unwrapped.
  base::Error EnsureGroupKey(const std::string& chat, int32_t id) {
    // Only a definite id can be answered from the cache. Id 0 goes to the service each time,
    // because the latest key may have changed since the last call.
    if (id != 0 && mgr.HasGroupKey(chat, id)) return {};
    auto rec =
        id == 0 ? GetLastE2EEGroupSharedKey(client, chat) : GetE2EEGroupSharedKey(client, chat, id);
    if (!rec.ok()) return rec.error();
    // Unwrapping needs the creator's public key, so it is fetched first. The creator may be this
    // account itself, as in the newteam test.
    FetchPeerKey(rec->Creator, rec->CreatorKeyID);
    return mgr.UnwrapGroupSharedKey(chat, *rec).Err;
  }

  // Works like OpenDirect, except that the last chunk names the group key instead of a receiver
  // key, and the chat is m.To whoever sent the message.
  e2ee::GroupDecrypt OpenGroup(const Message& m) {
    int64_t sender = *e2ee::DecodeKeyID(m.Chunks[m.Chunks.size() - 2]);
    int64_t group_key = *e2ee::DecodeKeyID(m.Chunks.back());
    FetchPeerKey(m.From, sender);
    base::Error err = EnsureGroupKey(m.To, static_cast<int32_t>(group_key));
    // A key that could not be had is reported in the same struct with empty plaintext, so callers
    // need to check only Err.
    if (err) return {{}, group_key, err};
    return mgr.DecryptGroupMessage(m, m.To);
  }

  // Sends sealed chunks as this account; the id of the stored message.
  std::string SendSealed(const std::string& to, int32_t to_type,
                         const std::vector<std::string>& chunks) {
    Message m;
    m.From = me;
    m.To = to;
    m.ToType = to_type;
    m.Chunks = chunks;
    // The version is read from the chunks rather than passed in, so it follows the format the
    // manager chose: 1 for oldteam, 2 for team.
    m.ContentMetadata["e2eeVersion"] = std::to_string(e2ee::ChunksVersion(chunks));
    // Incremented before use, so the first message of a test carries 1 and no two sends share a
    // number.
    auto sent = SendMessage(client, ++req_seq, m);
    EXPECT_TRUE(sent.ok()) << sent.error().Text();
    return sent.ok() ? sent->ID : "";
  }

  // What a simulated member saw of a message.
  json Seen(const std::string& viewer, const std::string& id) {
    // Exactly one inbox entry must match the id. Otherwise a failure is recorded and an empty
    // object returned, so the callers' value() lookups fall back to defaults that do not match.
    json box = sim().Control("peerInbox", {{"viewer", viewer}, {"id", id}});
    EXPECT_TRUE(box.is_array() && box.size() == 1) << box.dump();
    return box.is_array() && box.size() == 1 ? box[0] : json::object();
  }

  Client client;
  Manager mgr;
  std::string me, bob, carol, erin;
  // Raw ids in the order the service lists them; front() serves as the older key.
  std::vector<int64_t> own_ids;
  int64_t req_seq = 0;
};

TEST_F(E2EE, PeerMessagesOfBothFormatsOpen) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // Both rounds write to the same chat and Latest takes the newest message, so the version in
    // the text shows that the right one was opened.
    std::string text = "format " + std::to_string(version) + " from bob";
    sim().Control("peerText",
                  {{"from", "bob"}, {"to", "me"}, {"text", text}, {"version", version}});
    Message m = Latest(bob);
    // Fatal on purpose: OpenDirect indexes the chunks from the end without checking their number.
    ASSERT_EQ(m.Chunks.size(), 5u);
    EXPECT_EQ(e2ee::ChunksVersion(m.Chunks), version);
    EXPECT_EQ(m.ContentMetadata["e2eeVersion"], std::to_string(version));
    auto opened = OpenDirect(m);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(TextOf(*opened), text);
  }
}

TEST_F(E2EE, OlderOwnKeyAndOwnOtherDevice) {
  // Sealed to the account's older key.
  sim().Control("peerText", {{"from", "bob"},
                             {"to", "me"},
                             {"text", "to the old key"},
                             {"receiverKeyId", own_ids.front()}});
  Message old = Latest(bob);
  // Makes sure the message really names the older key; if it were sealed to the current one,
  // opening it would prove nothing about older keys.
  EXPECT_EQ(*e2ee::DecodeKeyID(old.Chunks.back()), own_ids.front());
  auto opened = OpenDirect(old);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(TextOf(*opened), "to the old key");

  // Sent by this account from the phone: the sender key is ours.
  sim().Control("peerText", {{"from", "me"}, {"to", "bob"}, {"text", "from my phone"}});
  // A one-to-one chat is read by the peer's mid, so our own message to bob is found under bob as
  // well.
  Message mine = Latest(bob);
  EXPECT_EQ(mine.From, me);
  EXPECT_TRUE(mgr.IsMyKey(*e2ee::DecodeKeyID(mine.Chunks[3])));
  opened = OpenDirect(mine);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(TextOf(*opened), "from my phone");
}

TEST_F(E2EE, OurMessagesOpenAtThePeer) {
  auto peer = NegotiateE2EEPublicKey(client, bob);
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  auto ids = mgr.MyKeyIDs();
  ASSERT_TRUE(ids.ok());
  for (const char* text : {"hello bob", "second message"}) {
    // Our key has two ids here: RawKeyID is the number the service knows, as SetUp checks, and
    // KeyID is passed beside it. The peer's id arrives as a decimal string, hence stoll.
    auto chunks = mgr.EncryptMessageV2Raw(bob, me, ids->KeyID, peer->PublicKey, ids->RawKeyID,
                                          std::stoll(peer->KeyID), 0, Payload(text));
    ASSERT_TRUE(chunks.ok()) << chunks.error().Text();
    json seen = Seen("bob", SendSealed(bob, 0, *chunks));
    EXPECT_FALSE(seen.contains("error")) << seen.dump();
    // The defaults "" and 0 make a missing field fail the comparison instead of throwing.
    EXPECT_EQ(seen.value("text", ""), text);
    EXPECT_EQ(seen.value("version", 0), 2);
    EXPECT_EQ(seen["problems"], json::array());
  }
}

TEST_F(E2EE, BothFormatsFailingNameBothCauses) {
  struct Case {
    int version;
    std::string prefix, middle;
  };
  // The manager tries the format the message is in first and the other one second, so the order of
  // the two causes in the error text depends on the version.
  for (const Case& c : {Case{1, "V1 decrypt failed: ", "; V2 fallback also failed: "},
                        Case{2, "V2 decrypt failed: ", "; V1 fallback also failed: "}}) {
    SCOPED_TRACE(c.version);
    sim().Control("peerText",
                  {{"from", "carol"}, {"to", "me"}, {"text", "damaged"}, {"version", c.version}});
    Message m = Latest(carol);
    std::string body = *base::Base64Decode(m.Chunks[1]);
    // Flips one bit in the middle of the decoded body. Length and base64 stay valid and the key id
    // chunks are untouched, so the failure comes from decryption and not from decoding or a
    // missing key.
    body[body.size() / 2] ^= 0x40;
    m.Chunks[1] = base::Base64Encode(body);
    auto r = OpenDirect(m);
    ASSERT_FALSE(r.ok());
    // rfind at position 0 tests for a prefix. The first cause's own wording follows it, so the
    // second part is searched for anywhere.
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.middle), std::string::npos) << r.error().Text();
  }
}

TEST_F(E2EE, GroupMessagesOfMembersOpen) {
  struct Case {
    std::string chat;
    int version;
  };
  // The version is not passed to peerText: the chat decides the format, and the case only states
  // which one to expect.
  for (const Case& c : {Case{"team", 2}, Case{"oldteam", 1}}) {
    SCOPED_TRACE(c.chat);
    const std::string chat = Chat(c.chat);
    for (const char* from : {"bob", "carol"}) {
      std::string text = std::string(from) + " in " + c.chat;
      sim().Control("peerText", {{"from", from}, {"to", c.chat}, {"text", text}});
      Message m = Latest(chat);
      EXPECT_EQ(e2ee::ChunksVersion(m.Chunks), c.version);
      e2ee::GroupDecrypt d = OpenGroup(m);
      ASSERT_FALSE(d.Err) << d.Err.Text();
      EXPECT_EQ(TextOf(d.Plaintext), text);
    }
  }
}

TEST_F(E2EE, OurGroupMessageOpensAtEveryMember) {
  for (const char* alias : {"team", "oldteam"}) {
    SCOPED_TRACE(alias);
    const std::string chat = Chat(alias);
    // Someone must have made a key first.
    sim().Control("peerText", {{"from", "bob"}, {"to", alias}, {"text", "key please"}});
    // Loads the latest key into mgr, which needs it to encrypt for the chat.
    ASSERT_FALSE(EnsureGroupKey(chat, 0));
    auto chunks = mgr.EncryptGroupMessageRaw(chat, me, 0, Payload("hello team"));
    ASSERT_TRUE(chunks.ok()) << chunks.error().Text();
    std::string id = SendSealed(chat, 2, *chunks);
    for (const char* viewer : {"bob", "carol"}) {
      json seen = Seen(viewer, id);
      EXPECT_FALSE(seen.contains("error")) << seen.dump();
      EXPECT_EQ(seen.value("text", ""), "hello team");
      EXPECT_EQ(seen.value("version", 0), std::string(alias) == "oldteam" ? 1 : 2);
      EXPECT_EQ(seen["problems"], json::array()) << seen.dump();
    }
  }
}

TEST_F(E2EE, GroupKeyWeRegisterIsUnwrappedByEveryMember) {
  const std::string chat = Chat("newteam");
  // No key yet.
  auto none = GetLastE2EEGroupSharedKey(client, chat);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "group key not found: not found");
  EXPECT_TRUE(IsGroupKeyNotFound(none.error()));

  auto members = GetLastE2EEPublicKeys(client, chat);
  ASSERT_TRUE(members.ok()) << members.error().Text();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ(members->at(me).KeyID, mgr.MyKeyIDs()->RawKeyID);
  std::vector<std::string> mids, keys;
  std::vector<int32_t> key_ids;
  // mids, key_ids and keys are parallel: index i must mean the same member in all three, and in
  // wrapped too, which is made from keys alone. Filling them in one loop keeps that order. This
  // account is among the members, so it gets a copy as well.
  for (const auto& [mid, k] : *members) {
    mids.push_back(mid);
    key_ids.push_back(k.KeyID);
    keys.push_back(k.KeyData);
  }
  auto wrapped = mgr.WrapRegistrationGroupKey(keys);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().Text();
  ASSERT_FALSE(RegisterE2EEGroupKey(client, 1, chat, mids, key_ids, *wrapped));

  // The simulated members unwrap their copies; disagreements would show as problems.
  json group = sim().Control("e2eeGroup", {{"chat", chat}});
  ASSERT_TRUE(group.is_object() && group["keys"].size() == 1) << group.dump();
  const json& key = group["keys"][0];
  EXPECT_EQ(key["creator"], me);
  EXPECT_EQ(key["creatorKeyId"], mgr.MyKeyIDs()->RawKeyID);
  EXPECT_EQ(key["members"].size(), 3u);
  EXPECT_EQ(key["problems"], json::array());

  // Registering returns only an error, so the id the service gave the key is learned by fetching
  // the key back and unwrapping our own copy.
  ASSERT_FALSE(EnsureGroupKey(chat, 0));
  auto chunks = mgr.EncryptGroupMessageRaw(chat, me, 0, Payload("our own key"));
  ASSERT_TRUE(chunks.ok());
  std::string id = SendSealed(chat, 2, *chunks);
  for (const char* viewer : {"bob", "carol"}) {
    json seen = Seen(viewer, id);
    EXPECT_FALSE(seen.contains("error")) << seen.dump();
    EXPECT_EQ(seen.value("text", ""), "our own key");
  }
  // Bob reuses the newest key with his copy, which is ours.
  sim().Control("peerText", {{"from", "bob"}, {"to", "newteam"}, {"text", "with your key"}});
  Message m = Latest(chat);
  // The last chunk, index 4 of five, is the group key id. Equal ids show that bob used our key and
  // did not make a new one.
  EXPECT_EQ(*e2ee::DecodeKeyID(m.Chunks.back()), *e2ee::DecodeKeyID((*chunks)[4]));
  e2ee::GroupDecrypt d = OpenGroup(m);
  ASSERT_FALSE(d.Err) << d.Err.Text();
  EXPECT_EQ(TextOf(d.Plaintext), "with your key");
}

TEST_F(E2EE, PublicKeyCalls) {
  json b = sim().Control("user", {{"account", "bob"}});
  const json& bob_key = b["keys"].back();
  const int32_t bob_id = bob_key["rawKeyId"];

  // Marks the place in the request log, so that OnlyRequest leaves out what SetUp sent.
  int64_t since = sim().LastRequest();
  // Passes 3 where the other calls pass 1, so the argument check below would notice a fixed value
  // being sent.
  auto k = GetE2EEPublicKey(client, bob, 3, bob_id);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(k->KeyID, std::to_string(bob_id));
  EXPECT_EQ(k->PublicKey, bob_key["publicKey"]);
  EXPECT_EQ(k->E2EEVersion, bob_key["version"]);
  json args = sim().OnlyRequest("getE2EEPublicKey", since)["thrift"]["args"];
  EXPECT_EQ(args, json({{"2", bob}, {"3", 3}, {"4", bob_id}}));

  auto n = NegotiateE2EEPublicKey(client, bob);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->KeyID, std::to_string(bob_id));
  EXPECT_EQ(n->PublicKey, bob_key["publicKey"]);

  // Bob has no key with id 1. The service's code 5 stays a TalkException here, unlike in the group
  // key fetch, which turns it into "group key not found".
  auto unknown = GetE2EEPublicKey(client, bob, 1, 1);
  ASSERT_FALSE(unknown.ok());
  ASSERT_NE(asTalkExceptionError(unknown.error()), nullptr);
  EXPECT_EQ(asTalkExceptionError(unknown.error())->Code, 5);

  // Letter sealing off: negotiation says so, with both sentinels.
  auto off = NegotiateE2EEPublicKey(client, erin);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Text(), "no usable E2EE public key: letter sealing is disabled");
  // The error answers to both the specific cause and the general "no usable key" test, so callers
  // can check either.
  EXPECT_TRUE(base::Is(off.error(), ErrLetterSealingDisabled));
  EXPECT_TRUE(IsNoUsableE2EEPublicKey(off.error()));

  {
    // A key struct without its key data.
    ScopedSettings blank(json{{"e2ee", {{"publicKeysWithoutData", json::array({bob_id})}}}});
    // pub=false says the key data is missing, while the id is still reported. Both calls must give
    // the same text.
    const std::string want =
        "no usable E2EE public key: missing fields (pub=false keyID=" + std::to_string(bob_id) +
        ")";
    auto g = GetE2EEPublicKey(client, bob, 1, bob_id);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Text(), want);
    auto ng = NegotiateE2EEPublicKey(client, bob);
    ASSERT_FALSE(ng.ok());
    EXPECT_EQ(ng.error().Text(), want);
    EXPECT_TRUE(IsNoUsableE2EEPublicKey(ng.error()));
  }
  // The blank setting ended with its scope, so success here shows that the failure came from it
  // and is not remembered.
  ASSERT_TRUE(NegotiateE2EEPublicKey(client, bob).ok());

  auto team = GetLastE2EEPublicKeys(client, Chat("offteam"));
  ASSERT_TRUE(team.ok()) << team.error().Text();
  EXPECT_EQ(team->size(), 2u);  // erin has letter sealing off
  // In this call KeyID is a number, not the decimal string of the single-key calls.
  EXPECT_EQ(team->at(bob).KeyID, bob_id);
  EXPECT_EQ(team->at(bob).KeyData, bob_key["publicKey"]);
  EXPECT_EQ(team->count(erin), 0u);
}

TEST_F(E2EE, GroupKeyFetchFailuresAreClassified) {
  ScopedFaults faults;
  struct Case {
    const char* name;
    std::string chat;
    json fault;  // null: the service's own answer
    // Empty means the text is not compared.
    std::string text;
    bool not_found, no_usable, settings_off;
    int32_t unchanged_code;  // the TalkException left as it is
  };
  // The third case shows that the reason is matched regardless of capitals and surrounding spaces,
  // yet kept as sent: the prefix ends in a space and the reason starts with one, which gives two.
  const Case cases[] = {
      {"5: no key yet", "emptyteam", nullptr, "group key not found: not found", true, false, false,
       0},
      {"98: a member has letter sealing off", "offteam", nullptr,
       "no usable E2EE group key: member settings off", false, true, true, 0},
      {"5 with its reason in capitals",
       "team",
       {{"code", 5}, {"reason", " NOT FOUND "}},
       "group key not found:  NOT FOUND ",
       true,
       false,
       false,
       0},
      {"99 stays a TalkException",
       "team",
       {{"code", 99}, {"reason", "member count mismatch"}},
       "",
       false,
       false,
       false,
       99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the fault of one "team" case would still be in place for the next.
    sim().Control("clearFaults");
    if (!c.fault.is_null()) {
      sim().Control("addFault", {{"method", "getLastE2EEGroupSharedKey"}, {"exception", c.fault}});
    }
    auto r = GetLastE2EEGroupSharedKey(client, Chat(c.chat));
    ASSERT_FALSE(r.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    EXPECT_EQ(IsGroupKeyNotFound(r.error()), c.not_found || c.unchanged_code == 5);
    EXPECT_EQ(base::Is(r.error(), ErrNoUsableE2EEGroupKey), c.no_usable) << r.error().Text();
    EXPECT_EQ(IsMemberSettingsOff(r.error()), c.settings_off);
    const TalkExceptionError* te = asTalkExceptionError(r.error());
    // 0 stands for no TalkException at all: an error that was classified must no longer be found
    // as one.
    EXPECT_EQ(te ? te->Code : 0, c.unchanged_code);
  }
}

TEST_F(E2EE, GroupKeyFetchArgumentsAndExceedMaxMember) {
  const std::string chat = Chat("bigteam");
  // One mark serves both calls, because OnlyRequest also selects by method name.
  int64_t since = sim().LastRequest();
  auto r = GetE2EEGroupSharedKey(client, chat, 12345);
  ASSERT_FALSE(r.ok());
  // bigteam has more members with letter sealing than it allows.
  EXPECT_EQ(r.error().Text(), "no usable E2EE group key: exceed max member");
  EXPECT_TRUE(base::Is(r.error(), ErrNoUsableE2EEGroupKey));
  EXPECT_FALSE(IsGroupKeyNotFound(r.error()));
  json args = sim().OnlyRequest("getE2EEGroupSharedKey", since)["thrift"]["args"];
  EXPECT_EQ(args, json({{"2", 1}, {"3", chat}, {"4", 12345}}));
  auto last = GetLastE2EEGroupSharedKey(client, chat);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().Text(), "no usable E2EE group key: exceed max member");
  args = sim().OnlyRequest("getLastE2EEGroupSharedKey", since)["thrift"]["args"];
  // The call for the latest key sends no field 4, as there is no id to ask for.
  EXPECT_EQ(args, json({{"2", 1}, {"3", chat}}));
}

TEST_F(E2EE, RegisterGroupKeyFailures) {
  const std::string chat = Chat("team");
  const std::string good = base::Base64Encode(std::string(48, '\x01'));
  int64_t since = sim().LastRequest();
  base::Error bad = RegisterE2EEGroupKey(client, 1, chat, {me, bob, carol}, {1, 2, 3},
                                         {good, good, "not base64!"});
  // The index counts from zero, so [2] is the third key. In "not base64!" the letters n, o, t are
  // bytes 0 to 2 and the space at byte 3 is the first illegal one.
  EXPECT_EQ(bad.Text(), "decode encryptedSharedKey[2]: illegal base64 data at input byte 3");
  // All keys are decoded before anything is sent, so one bad key means no request at all.
  EXPECT_EQ(sim().Requests("registerE2EEGroupKey", since), json::array());

  // A member list that is not the chat's: the service's code 99 comes back as it is.
  base::Error mismatch = RegisterE2EEGroupKey(client, 1, chat, {me, bob}, {1, 2}, {good, good});
  ASSERT_TRUE(mismatch);
  const TalkExceptionError* te = asTalkExceptionError(mismatch);
  ASSERT_NE(te, nullptr) << mismatch.Text();
  EXPECT_EQ(te->Code, 99);
  // The mark was taken before the first call too, so finding a single request confirms again that
  // the bad one sent nothing.
  json args = sim().OnlyRequest("registerE2EEGroupKey", since)["thrift"]["args"];
  EXPECT_EQ(args["2"], 1);
  EXPECT_EQ(args["3"], chat);
  EXPECT_EQ(args["4"], json({me, bob}));
  EXPECT_EQ(args["5"], json({1, 2}));
  ASSERT_EQ(args["6"].size(), 2u);
  // The log shows binary fields as base64. A match with good means the decoded bytes were sent,
  // not the base64 text.
  EXPECT_EQ(args["6"][0], json({{"base64", good}}));
}

}  // namespace
}  // namespace ferrovane::line::e2e
