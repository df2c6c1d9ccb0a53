// The reference vectors through the manager: one-to-one chunks of both formats, group-key
// wraps and unwraps, and login key chains.
#include <gtest/gtest.h>

#include "lineproto/e2ee/manager.h"
#include "lineproto/gen/exported_key.h"
#include "manager_test_peer.h"
#include "test_support.h"

namespace ferrovane::e2ee {
namespace {

using testsupport::Hex;
using testsupport::Json;
using testsupport::ScriptedRandom;
using testsupport::Vectors;

const Json& Ltsm() {
  return Vectors("ltsm.json");
}

// Only the private half comes from the vectors; the public half is derived so that the exported
// text holds a matching pair. A failed derivation is recorded with EXPECT, since ASSERT cannot be
// used in a function that returns a value, and a default public key then stands in so the call can
// still return.
std::string Exported(int64_t raw_id, const std::string& private_hex) {
  std::string priv = testsupport::Unhex(private_hex);
  auto pub = ltsm::PublicKeyFromPrivate(priv);
  EXPECT_TRUE(pub.ok());
  return gen::encodeExportedKey(1, raw_id, ltsm::Key32::From(priv),
                                pub.ok() ? *pub : ltsm::PublicKey{});
}

// A failed derivation gives an empty string and no test failure of its own, so a caller notices it
// only through its own comparison or a later step.
std::string PublicB64(const std::string& private_hex) {
  auto pub = ltsm::PublicKeyFromPrivate(testsupport::Unhex(private_hex));
  return pub.ok()
             ? base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pub->data()), 32))
             : "";
}

// A manager holding the channel record's own key under raw id `own`, knowing the peer under
// `peer`.
std::unique_ptr<Manager> ChannelManager(int64_t own, int64_t peer) {
  const Json& ch = Ltsm()["channel"];
  auto m = std::make_unique<Manager>();
  // LoadMyKey returns an error object, so EXPECT_FALSE here means "no error".
  EXPECT_FALSE(m->LoadMyKey(Exported(own, ch["private_key"])));
  m->RegisterPeerPublicKey(peer, base::Base64Encode(Hex(ch["peer_public_key"])));
  return m;
}

TEST(ManagerVectors, OneToOneChunksOpen) {
  // ChannelManager builds every channel from the "channel" record, so a sealed record can be
  // opened only if it was made with the same shared secret. Checking that first makes a mismatch
  // in the vectors show up as such and not as a failed decryption.
  ASSERT_EQ(Ltsm()["channel"]["shared_secret"], Ltsm()["v2_seal"][0]["shared_secret"]);
  for (const char* set : {"v1_seal", "v2_seal"}) {
    ASSERT_FALSE(Ltsm()[set].empty());
    for (const Json& v : Ltsm()[set]) {
      SCOPED_TRACE(std::string(set) + " " + v["name"].get<std::string>());
      ASSERT_EQ(v["shared_secret"], Ltsm()["channel"]["shared_secret"]);
      const int64_t sender = v["sender_key_id"], receiver = v["receiver_key_id"];
      line::Message m;
      m.Chunks = v["chunks"].get<std::vector<std::string>>();
      // A record without these fields leaves To, From and ContentType at their defaults.
      if (v.contains("recipient_id_hex")) {
        m.To = Hex(v["recipient_id_hex"]);
        m.From = Hex(v["sender_id_hex"]);
        m.ContentType = v["content_type"];
      }
      EXPECT_EQ(ChunksVersion(m.Chunks), std::string(set) == "v1_seal" ? 1 : 2);
      // As the receiver, and as this account's other device that sent it.
      for (bool own_is_receiver : {true, false}) {
        // Both rounds use the same private key and peer public key, and only the raw ids trade
        // places. With sender 1 and receiver 2, the manager first holds key 2 and knows peer 1,
        // then holds key 1 and knows peer 2.
        int64_t own = own_is_receiver ? receiver : sender;
        int64_t peer = own_is_receiver ? sender : receiver;
        if (own == 0) continue;  // raw key id 0 is "no key loaded"
        auto mgr = ChannelManager(own, peer);
        auto plain = mgr->DecryptMessageV2(m);
        ASSERT_TRUE(plain.ok()) << plain.error().Text();
        EXPECT_EQ(*plain, Hex(v["plaintext"]));
      }
    }
  }
}

TEST(ManagerVectors, GroupKeyWrapsUnwrapForTheMember) {
  const Json& wraps = Ltsm()["group_key_wrap"];
  ASSERT_FALSE(wraps.empty());
  int32_t id = 1;
  for (const Json& v : wraps) {
    // The member (raw id 2) unwraps the copy the creator (raw id 1) made for it.
    Manager member;
    ASSERT_FALSE(member.LoadMyKey(Exported(2, v["member_private_key"])));
    member.RegisterPeerPublicKey(1, PublicB64(v["own_private_key"]));
    // Checks the vector against itself: the recorded public key must be the one its private key
    // gives.
    ASSERT_EQ(PublicB64(v["member_private_key"]), base::Base64Encode(Hex(v["member_public_key"])));
    line::E2EEGroupSharedKey record;
    record.GroupKeyID = id++;
    record.CreatorKeyID = 1;
    record.ReceiverKeyID = 2;
    record.EncryptedSharedKey = v["wrapped_b64"];
    GroupKeyUnwrap u = member.UnwrapGroupSharedKey("cgroup", record);
    ASSERT_FALSE(u.Err) << u.Err.Text();
    // The unwrapped key is a handle in the member's own runner, so it has to be asked there. A
    // matching public key shows that the right private key came out of the wrap.
    EXPECT_EQ(*member.runner().KeyGetPublic(u.Key), base::Base64Encode(Hex(v["group_public_key"])));
  }
}

TEST(ManagerVectors, GroupKeyUnwrapCases) {
  const Json& ch = Ltsm()["channel"];
  for (const Json& v : Ltsm()["group_key_unwrap"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    ASSERT_EQ(v["shared_secret"], ch["shared_secret"]);
    // Own id 2 and peer id 1 match ReceiverKeyID and CreatorKeyID in the record below.
    auto m = ChannelManager(2, 1);
    line::E2EEGroupSharedKey record;
    record.GroupKeyID = 5;
    record.CreatorKeyID = 1;
    record.ReceiverKeyID = 2;
    record.EncryptedSharedKey = v["wrapped_b64"];
    GroupKeyUnwrap u = m->UnwrapGroupSharedKey("cgroup", record);
    if (v.contains("error")) {
      // The manager puts its own prefix before the inner error, and the whole text is compared. A
      // failed unwrap must also leave no key held under id 5.
      EXPECT_EQ(u.Err.Text(), "failed to unwrap group key: " + v["error"].get<std::string>());
      EXPECT_FALSE(m->HasGroupKey("cgroup", 5));
      continue;
    }
    ASSERT_FALSE(u.Err) << u.Err.Text();
    EXPECT_EQ(*m->runner().KeyGetPublic(u.Key), base::Base64Encode(Hex(v["group_public_key"])));
    EXPECT_TRUE(m->HasGroupKey("cgroup", 5));
  }
}

TEST(ManagerVectors, LoginKeyChains) {
  ASSERT_FALSE(Ltsm()["key_chain"].empty());
  for (const Json& v : Ltsm()["key_chain"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto random = std::make_shared<ScriptedRandom>();
    // The order of the pushes matters: GenerateE2EESecret draws the login private key first and
    // then four bytes for the PIN.
    random->Push(Hex(v["login_private_key"])).Push(std::string(4, '\0'));
    auto runner = std::make_shared<gen::Runner>(random);
    // The login key has to exist before the chain is opened, because the runner unwraps the chain
    // with it.
    ASSERT_TRUE(runner->GenerateE2EESecret().ok());
    Manager m(runner);
    auto map = m.InitFromLoginKeyChain(v["server_public_key_b64"].get<std::string>(),
                                       v["encrypted_b64"].get<std::string>());
    if (v.contains("error")) {
      ASSERT_FALSE(map.ok());
      EXPECT_EQ(map.error().Text(), v["error"].get<std::string>());
      // A refused chain must not leave the manager with a current key.
      EXPECT_EQ(m.MyKeyIDs().error().Text(), "my key not loaded");
      continue;
    }
    ASSERT_TRUE(map.ok()) << map.error().Text();
    EXPECT_EQ(Json(*map), v["exported_key_map"]);
    auto ids = m.MyKeyIDs();
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids->RawKeyID, v["current_raw_key_id"].get<int64_t>());
    // Each key in the chain is registered twice over: as an own key and as a known peer public
    // key.
    for (const Json& k : v["keys"]) {
      EXPECT_TRUE(m.IsMyKey(k["raw_key_id"]));
      EXPECT_TRUE(m.HasPeerPublicKey(k["raw_key_id"]));
    }
    // Closing the manager closes the login runner too.
    m.Close();
    // The test keeps its own reference to the runner, so its state can still be read after the
    // manager has closed.
    EXPECT_TRUE(base::Is(runner->Err(), gen::kErrRunnerClosed));
  }
}

}  // namespace
}  // namespace ferrovane::e2ee
