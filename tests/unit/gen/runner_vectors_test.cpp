// keys.json (exported keys, login PIN and secret, peer keys) and the key chains of ltsm.json,
// through the runner.
#include <gtest/gtest.h>

#include "lineproto/gen/exported_key.h"
#include "lineproto/gen/login.h"
#include "lineproto/gen/runner.h"
#include "test_support.h"

namespace ferrovane::gen {
namespace {

using testsupport::Hex;
using testsupport::Json;
using testsupport::ScriptedRandom;
using testsupport::ToHex;
using testsupport::Vectors;

const Json& Keys() {
  return Vectors("keys.json");
}

TEST(ExportedKeyVectors, EncodeAndLoad) {
  ASSERT_FALSE(Keys()["exported_keys"].empty());
  for (const Json& v : Keys()["exported_keys"]) {
    std::string text = v["text"].get<std::string>();
    EXPECT_EQ(text.size(), kExportedKeyText);
    auto priv = ltsm::Key32::From(Hex(v["private_key"]));
    ltsm::PublicKey pub;
    std::string pub_bytes = Hex(v["public_key"]);
    std::copy(pub_bytes.begin(), pub_bytes.end(), pub.begin());
    EXPECT_EQ(
        encodeExportedKey(v["version"].get<int64_t>(), v["raw_key_id"].get<int64_t>(), priv, pub),
        text);

    Runner runner;
    auto h = runner.KeyLoad(text);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(*runner.KeyGetID(*h), v["raw_key_id"].get<int64_t>());
    EXPECT_EQ(*runner.KeyGetPublic(*h), base::Base64Encode(pub_bytes));
    auto decoded = decodeExportedKey(text);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->version, v["version"].get<uint32_t>());
    EXPECT_EQ(ToHex(decoded->private_key.view()), v["private_key"].get<std::string>());
  }
}

TEST(ExportedKeyVectors, Refused) {
  for (const Json& v : Keys()["exported_key_errors"]) {
    Runner runner;
    auto h = runner.KeyLoad(v["text"].get<std::string>());
    ASSERT_FALSE(h.ok()) << v["name"];
    if (v.contains("error")) {
      EXPECT_EQ(h.error().Text(), v["error"].get<std::string>());
    } else {
      EXPECT_EQ(h.error().Text().rfind(v["error_prefix"].get<std::string>(), 0), 0u);
    }
  }
}

TEST(LoginVectors, PinDraws) {
  for (const Json& v : Keys()["login_pin"]) {
    ScriptedRandom random;
    for (const Json& d : v["draws"]) random.Push(Hex(d));
    auto pin = generateLoginPIN(random);
    ASSERT_TRUE(pin.ok()) << v["name"];
    EXPECT_EQ(*pin, v["pin"].get<std::string>()) << v["name"];
    EXPECT_EQ(random.Left(), 0u) << v["name"];
  }
}

TEST(LoginVectors, Secret) {
  for (const Json& v : Keys()["login_secret"]) {
    auto secret = buildLoginSecret(v["pin"].get<std::string>(), Hex(v["public_key"]));
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(*secret, v["secret"].get<std::string>());
  }
}

TEST(LoginVectors, WholeE2EESecretStep) {
  for (const Json& v : Keys()["e2ee_secret"]) {
    auto random = std::make_shared<ScriptedRandom>();
    random->Push(Hex(v["random_private"]));
    for (const Json& d : v["pin_draws"]) random->Push(Hex(d));
    Runner runner(random);
    auto s = runner.GenerateE2EESecret();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->Pin, v["pin"].get<std::string>());
    EXPECT_EQ(s->Secret, v["secret"].get<std::string>());
    EXPECT_EQ(s->PublicKeyHex, v["public_key_hex"].get<std::string>());
    EXPECT_EQ(random->Left(), 0u);

    // The stored login key is the clamped one: its confirmation hash matches a channel made from
    // the vector's private key.
    auto server = ltsm::GenerateKeyPair();
    ASSERT_TRUE(server.ok());
    std::string server_b64 = base::Base64Encode(ltsm::View(server->public_key));
    auto ch = ltsm::NewChannel(Hex(v["private_key"]), ltsm::View(server->public_key));
    ASSERT_TRUE(ch.ok());
    auto want = ch->GenerateConfirmHash("chain");
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(*runner.GenerateConfirmHash(server_b64, base::Base64Encode("chain")),
              base::Base64Encode(*want));
  }
}

TEST(PeerKeyVectors, Normalise) {
  for (const Json& v : Keys()["peer_key_normalise"]) {
    auto r = NormalizePeerPublicKeyB64(v["input"].get<std::string>());
    if (v.contains("error")) {
      ASSERT_FALSE(r.ok()) << v["name"];
      EXPECT_EQ(r.error().Text(), v["error"].get<std::string>());
    } else {
      ASSERT_TRUE(r.ok()) << v["name"] << ": " << r.error().Text();
      EXPECT_EQ(*r, v["output"].get<std::string>()) << v["name"];
    }
  }
}

// A runner whose login key is the vector's.
std::unique_ptr<Runner> LoginRunner(const Json& v) {
  auto random = std::make_shared<ScriptedRandom>();
  random->Push(Hex(v["login_private_key"])).Push(std::string(4, '\0'));
  auto runner = std::make_unique<Runner>(random);
  auto s = runner->GenerateE2EESecret();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s->PublicKeyHex, v["login_public_key"].get<std::string>());
  return runner;
}

void ExpectKeysLoaded(Runner& runner, const Json& keys) {
  for (const Json& k : keys) {
    Handle h = k["handle"].get<Handle>();
    auto id = runner.KeyGetID(h);
    ASSERT_TRUE(id.ok()) << "handle " << h;
    EXPECT_EQ(*id, k["raw_key_id"].get<int64_t>());
    EXPECT_EQ(*runner.KeyGetPublic(h), base::Base64Encode(Hex(k["public_key"])));
  }
  Handle next = static_cast<Handle>(keys.size()) + 1;
  EXPECT_EQ(runner.KeyGetID(next).error().Text(), fmt::format("invalid key id: {}", next));
}

TEST(KeyChainVectors, UnwrapThroughTheRunner) {
  ASSERT_FALSE(Vectors("ltsm.json")["key_chain"].empty());
  for (const Json& v : Vectors("ltsm.json")["key_chain"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    for (const char* server_field : {"server_public_key_b64", "server_public_key_33_bytes_b64"}) {
      auto runner = LoginRunner(v);
      std::string server = v[server_field].get<std::string>();
      std::string encrypted = v["encrypted_b64"].get<std::string>();
      auto hash = runner->GenerateConfirmHash(server, encrypted);
      ASSERT_TRUE(hash.ok()) << hash.error().Text();
      EXPECT_EQ(*hash, v["confirm_hash_b64"].get<std::string>());

      auto keys = runner->LoginUnwrapKeyChain(server, encrypted);
      if (v.contains("error")) {
        ASSERT_FALSE(keys.ok());
        EXPECT_EQ(keys.error().Text(), v["error"].get<std::string>());
        ExpectKeysLoaded(*runner, v["keys_loaded_before_error"]);
        continue;
      }
      ASSERT_TRUE(keys.ok()) << keys.error().Text();
      ASSERT_EQ(keys->size(), v["keys"].size());
      for (size_t i = 0; i < keys->size(); ++i) {
        const Json& want = v["keys"][i];
        const UnwrappedKey& got = (*keys)[i];
        EXPECT_EQ(got.KeyID, want["handle"].get<Handle>());
        EXPECT_EQ(got.Exported, want["exported"].get<std::string>());
        EXPECT_EQ(got.Version, want["version"].get<int64_t>());
        EXPECT_EQ(got.RawKeyID, want["raw_key_id"].get<int64_t>());
        EXPECT_EQ(v["exported_key_map"][std::to_string(got.RawKeyID)], got.Exported);
      }
      ExpectKeysLoaded(*runner, v["keys"]);
    }
  }
}

}  // namespace
}  // namespace ferrovane::gen
