// The reference vectors of keys.json and ltsm.json, made with independent libraries.
#include <gtest/gtest.h>

#include "lineproto/ltsm/ltsm.h"
#include "lineproto/ltsm/primitives.h"
#include "test_support.h"

namespace ferrovane::ltsm {
namespace {

using testsupport::B64;
using testsupport::Hex;
using testsupport::Json;
using testsupport::ScriptedRandom;
using testsupport::ToHex;
using testsupport::Vectors;

const Json& Keys() {
  return Vectors("keys.json");
}
const Json& L() {
  return Vectors("ltsm.json");
}

// Starts from the vector's shared secret and so skips the key agreement; a failure in a test that
// uses it lies in the sealing format and not in X25519.
Channel ChannelOf(const Json& v) {
  return Channel::FromSharedSecret(Key32::From(Hex(v["shared_secret"])));
}

// X25519 of a scalar and a u-coordinate through the channel (the shared secret is the raw
// output).
std::string X25519(const std::string& scalar, const std::string& u) {
  auto ch = NewChannel(scalar, u);
  // The error comes back as text so that the caller's comparison with the expected hex fails and
  // prints it.
  if (!ch.ok()) return "error: " + ch.error().Text();
  return ToHex(ch->SharedSecret().view());
}

TEST(X25519Vectors, Rfc7748ScalarMultiplication) {
  const Json& rfc = Keys()["x25519_rfc7748"];
  // A loop over an empty list would pass without checking anything.
  ASSERT_FALSE(rfc["scalar_mult"].empty());
  for (const Json& v : rfc["scalar_mult"]) {
    EXPECT_EQ(X25519(Hex(v["scalar"]), Hex(v["u"])), v["output"].get<std::string>());
  }
}

// The iterated test of RFC 7748: k and u both start as 9, and in each round k becomes X25519(k, u)
// while u takes the old k. An error in any round carries on into the final value.
TEST(X25519Vectors, Rfc7748Iterated) {
  const Json& rfc = Keys()["x25519_rfc7748"];
  for (const Json& v : rfc["iterated"]) {
    int rounds = v["iterations"].get<int>();
    std::string k(32, '\0'), u(32, '\0');
    // Scalars and coordinates are little-endian, so the number 9 is a 9 in byte 0 followed by 31
    // zero bytes.
    k[0] = u[0] = 9;
    for (int i = 0; i < rounds; ++i) {
      auto ch = NewChannel(k, u);
      ASSERT_TRUE(ch.ok()) << ch.error().Text();
      // u has to take the old k before the next line overwrites it. The secret is copied into a
      // string of its own because ch ends with the round.
      u = k;
      k = std::string(ch->SharedSecret().view());
    }
    EXPECT_EQ(ToHex(k), v["result"].get<std::string>()) << rounds << " rounds";
  }
}

TEST(X25519Vectors, Rfc7748DiffieHellman) {
  const Json& dh = Keys()["x25519_rfc7748"]["diffie_hellman"];
  // The vector file may hold one object or a list of them; a single object is put into a list of
  // one so that the same loop serves both.
  auto list = dh.is_array() ? dh : Json::array({dh});
  for (const Json& v : list) {
    for (const char* side : {"alice", "bob"}) {
      // The field names are put together from the side, as in "alice_private" and "bob_public".
      std::string priv = Hex(v[std::string(side) + "_private"]);
      auto pub = PublicKeyFromPrivate(priv);
      ASSERT_TRUE(pub.ok());
      EXPECT_EQ(ToHex(*pub), v[std::string(side) + "_public"].get<std::string>());
    }
    EXPECT_EQ(X25519(Hex(v["alice_private"]), Hex(v["bob_public"])),
              v["shared_secret"].get<std::string>());
    EXPECT_EQ(X25519(Hex(v["bob_private"]), Hex(v["alice_public"])),
              v["shared_secret"].get<std::string>());
  }
}

// Clamping clears the low three bits of byte 0 and the top bit of byte 31 and sets the bit below
// it: 0xFF becomes 0xF8 at the front and 0x7F at the end. GenerateKeyPair returns the private key
// already in that form. X25519 clamps its scalar anyway, which is why the raw bytes lead to the
// same public key.
TEST(X25519Vectors, KeyPairsClampTheDrawnBytes) {
  for (const Json& v : Keys()["x25519_pairs"]) {
    ScriptedRandom random;
    random.Push(Hex(v["random"]));
    auto pair = GenerateKeyPair(random);
    ASSERT_TRUE(pair.ok()) << pair.error().Text();
    EXPECT_EQ(ToHex(pair->private_key.view()), v["private_key"].get<std::string>());
    EXPECT_EQ(ToHex(pair->public_key), v["public_key"].get<std::string>());
    // The unclamped bytes give the same public key.
    auto pub = PublicKeyFromPrivate(Hex(v["random"]));
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(ToHex(*pub), v["public_key"].get<std::string>());
  }
}

TEST(X25519Vectors, SharedSecretsBothWays) {
  for (const Json& v : Keys()["x25519_shared"]) {
    // Swapping which side brings the private key must not change the secret, so each vector is
    // computed from both ends.
    EXPECT_EQ(X25519(Hex(v["private_key"]), Hex(v["peer_public_key"])),
              v["shared_secret"].get<std::string>());
    EXPECT_EQ(X25519(Hex(v["peer_private_key"]), Hex(v["public_key"])),
              v["shared_secret"].get<std::string>());
  }
  const Json& c = L()["channel"];
  EXPECT_EQ(X25519(Hex(c["private_key"]), Hex(c["peer_public_key"])),
            c["shared_secret"].get<std::string>());
}

// A peer key of low order gives an all-zero X25519 result whatever the private key is. Such a
// secret would be known to everyone, so NewChannel has to return an error and no channel.
TEST(X25519Vectors, LowOrderPeerKeysFail) {
  ASSERT_FALSE(Keys()["x25519_must_fail"].empty());
  for (const Json& v : Keys()["x25519_must_fail"]) {
    auto ch = NewChannel(Hex(v["private_key"]), Hex(v["peer_public_key"]));
    ASSERT_FALSE(ch.ok()) << v["name"];
    EXPECT_EQ(ch.error().Text().rfind(v["error_prefix"].get<std::string>(), 0), 0u)
        << ch.error().Text();
  }
}

// Key and IV come from the same secret and salt through two separate derivations. The salt is V1's
// only fresh input, and DecryptV1 gets just the sealed bytes, so it can derive both values again.
TEST(LtsmVectors, DeriveKeyAndIV) {
  for (const Json& v : L()["derive"]) {
    Key32 s = Key32::From(Hex(v["shared_secret"]));
    auto key = deriveKeyV1(s, Hex(v["salt"]));
    auto iv = deriveIVV1(s, Hex(v["salt"]));
    ASSERT_TRUE(key.ok() && iv.ok());
    EXPECT_EQ(ToHex(key->view()), v["key"].get<std::string>());
    EXPECT_EQ(ToHex(*iv), v["iv"].get<std::string>());
  }
}

TEST(LtsmVectors, MacV1) {
  for (const Json& v : L()["mac_v1"]) {
    auto tag = computeMACv1(Key32::From(Hex(v["key"])), Hex(v["data"]));
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(ToHex(*tag), v["tag"].get<std::string>());
  }
}

TEST(LtsmVectors, V1SealWithTheDrawnSalt) {
  for (const Json& v : L()["v1_seal"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    Channel ch = ChannelOf(v);
    ScriptedRandom random;
    // The scripted salt takes the chance out of the sealing, so the result can be compared byte
    // for byte.
    random.Push(Hex(v["salt"]));
    auto sealed = ch.EncryptV1(Hex(v["plaintext"]), random);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_EQ(ToHex(*sealed), v["sealed"].get<std::string>());
    EXPECT_EQ(B64(*sealed), v["sealed_b64"].get<std::string>());
    // Nothing left over, and no exhaustion error above, means that exactly the salt was drawn.
    EXPECT_EQ(random.Left(), 0u);
    auto plain = ch.DecryptV1(Hex(v["sealed"]));
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(ToHex(*plain), v["plaintext"].get<std::string>());
  }
}

TEST(LtsmVectors, V1OpenErrors) {
  for (const Json& v : L()["v1_open_errors"]) {
    auto plain = ChannelOf(v).DecryptV1(Hex(v["sealed"]));
    ASSERT_FALSE(plain.ok()) << v["name"];
    EXPECT_EQ(plain.error().Text(), v["error"].get<std::string>());
  }
}

struct V2Args {
  std::string recipient, sender;
  int64_t sender_key_id, receiver_key_id, content_type;
};
// The ids are hex in the vectors, so they can hold bytes that are not valid text in JSON. The
// braces fill V2Args in member order: recipient before sender, and the sender's key id before the
// receiver's. A swap of two neighbours of the same type would still compile.
V2Args ArgsOf(const Json& v) {
  return {Hex(v["recipient_id_hex"]), Hex(v["sender_id_hex"]), v["sender_key_id"].get<int64_t>(),
          v["receiver_key_id"].get<int64_t>(), v["content_type"].get<int64_t>()};
}

TEST(LtsmVectors, V2SealAndOpenVariants) {
  for (const Json& v : L()["v2_seal"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    Channel ch = ChannelOf(v);
    V2Args a = ArgsOf(v);
    ScriptedRandom random;
    // The bytes are handed out in the order pushed, and EncryptV2 draws the salt before the
    // nonce's random part. Pushed the other way round, nonce bytes would end up in the salt.
    random.Push(Hex(v["salt"])).Push(Hex(v["nonce_random"]));
    // The sequence is decimal text, which covers the whole uint64_t range.
    uint64_t seq = std::stoull(v["sequence"].get<std::string>());
    auto sealed = ch.EncryptV2(a.recipient, a.sender, a.sender_key_id, a.receiver_key_id,
                               a.content_type, seq, Hex(v["plaintext"]), random);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_EQ(ToHex(*sealed), v["sealed"].get<std::string>());
    // The AAD is compared on its own too, so a mismatch in the sealed bytes can be traced to the
    // AAD or to the encryption.
    EXPECT_EQ(ToHex(buildAADv2(a.recipient, a.sender, a.sender_key_id, a.receiver_key_id,
                               a.content_type)),
              v["aad"].get<std::string>());
    ASSERT_FALSE(v["open_variants"].empty());
    for (const Json& o : v["open_variants"]) {
      V2Args b = ArgsOf(o);
      auto plain = ch.DecryptV2(b.recipient, b.sender, b.sender_key_id, b.receiver_key_id,
                                b.content_type, Hex(v["sealed"]));
      // A changed argument need not stop the opening: letter case in an id, or a key id's bits
      // above the low 32, leave the AAD as it was. The vector says which outcome is right.
      EXPECT_EQ(plain.ok(), o["opens"].get<bool>()) << o["change"];
      if (plain.ok()) {
        EXPECT_EQ(ToHex(*plain), v["plaintext"].get<std::string>());
      } else {
        EXPECT_EQ(plain.error().Text().rfind("ltsm: GCM authentication failed: ", 0), 0u);
      }
    }
  }
}

TEST(LtsmVectors, V2OpenErrors) {
  for (const Json& v : L()["v2_open_errors"]) {
    V2Args a = ArgsOf(v);
    auto plain = ChannelOf(v).DecryptV2(a.recipient, a.sender, a.sender_key_id, a.receiver_key_id,
                                        a.content_type, Hex(v["sealed"]));
    ASSERT_FALSE(plain.ok()) << v["name"];
    // A vector gives either the full error text or only its start; with a prefix, the remainder of
    // the message is left open.
    if (v.contains("error")) {
      EXPECT_EQ(plain.error().Text(), v["error"].get<std::string>());
    } else {
      EXPECT_EQ(plain.error().Text().rfind(v["error_prefix"].get<std::string>(), 0), 0u)
          << plain.error().Text();
    }
  }
}

TEST(LtsmVectors, AADv2) {
  for (const Json& v : L()["aad_v2"]) {
    V2Args a = ArgsOf(v);
    EXPECT_EQ(ToHex(buildAADv2(a.recipient, a.sender, a.sender_key_id, a.receiver_key_id,
                               a.content_type)),
              v["aad"].get<std::string>());
  }
}

TEST(LtsmVectors, GroupKeyWrapForEachMember) {
  for (const Json& v : L()["group_key_wrap"]) {
    auto ch = NewChannel(Hex(v["own_private_key"]), Hex(v["member_public_key"]));
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ(ToHex(ch->SharedSecret().view()), v["shared_secret"].get<std::string>());
    auto wrapped = ch->WrapGroupSharedKey(Hex(v["group_key"]));
    ASSERT_TRUE(wrapped.ok());
    EXPECT_EQ(ToHex(*wrapped), v["wrapped"].get<std::string>());
    EXPECT_EQ(B64(*wrapped), v["wrapped_b64"].get<std::string>());
    // The member opens it from the other side.
    auto own_pub = PublicKeyFromPrivate(Hex(v["own_private_key"]));
    ASSERT_TRUE(own_pub.ok());
    // The member's channel is built from the opposite halves: the member's private key and the
    // public key that belongs to own_private_key.
    auto member = NewChannel(Hex(v["member_private_key"]), View(*own_pub));
    ASSERT_TRUE(member.ok());
    auto key = member->UnwrapGroupSharedKey(*wrapped);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(ToHex(key->view()), v["group_key"].get<std::string>());
    // The group key is itself an X25519 private key, so a correct unwrap also has to lead to the
    // group's known public key.
    auto pub = PublicKeyFromPrivate(key->view());
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(ToHex(*pub), v["group_public_key"].get<std::string>());
  }
}

// Here the channel comes from the stored secret, and the wrapped bytes may be malformed; a vector
// with an "error" field must fail with just that text.
TEST(LtsmVectors, GroupKeyUnwrap) {
  for (const Json& v : L()["group_key_unwrap"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto key = ChannelOf(v).UnwrapGroupSharedKey(Hex(v["wrapped"]));
    if (v.contains("error")) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Text(), v["error"].get<std::string>());
    } else {
      ASSERT_TRUE(key.ok()) << key.error().Text();
      EXPECT_EQ(ToHex(key->view()), v["group_key"].get<std::string>());
    }
  }
}

TEST(LtsmVectors, KeyChainDecryptionAndConfirmHash) {
  for (const Json& v : L()["key_chain"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    std::string server_pub = *base::Base64Decode(v["server_public_key_b64"].get<std::string>());
    auto ch = NewChannel(Hex(v["login_private_key"]), server_pub);
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ(ToHex(ch->SharedSecret().view()), v["shared_secret"].get<std::string>());
    auto plain = ch->DecryptKeyChain(Hex(v["encrypted"]));
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    std::string got(View(*plain));
    // DecryptKeyChain takes both forms. Valid PKCS#7 padding is removed; without it the buffer
    // comes back whole, filler included, and the caller has to know where the content ends.
    if (v["padded_with_pkcs7"].get<bool>()) {
      EXPECT_EQ(ToHex(got), v["plaintext"].get<std::string>());
    } else {
      // Unpadded: the whole decrypted buffer, the struct followed by the filler bytes.
      EXPECT_EQ(ToHex(got).rfind(v["plaintext"].get<std::string>(), 0), 0u);
      EXPECT_EQ(got.size(), Hex(v["encrypted"]).size());
    }
    // The hash is taken from the encrypted bytes, not from the decrypted keychain, so the two
    // steps do not depend on each other.
    auto hash = ch->GenerateConfirmHash(Hex(v["encrypted"]));
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(B64(*hash), v["confirm_hash_b64"].get<std::string>());
  }
}

TEST(LtsmVectors, Pkcs7Unpad) {
  for (const Json& v : L()["pkcs7_unpad"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    std::string data = Hex(v["data"]);
    // The block size comes from the vector, so the checks are not tied to 16.
    auto r = pkcs7Unpad(data, v["block_size"].get<size_t>());
    if (v.contains("error")) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), v["error"].get<std::string>());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(ToHex(*r), v["result"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace ferrovane::ltsm
