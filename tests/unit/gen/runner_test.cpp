/*
 * Drives the crypto runner directly through sealing, opening, group key wrapping, login secrets
 * and closing. Keys enter as exported text and are named by integer handles from then on; a
 * channel is made from a key handle and a peer's public key, and later calls take the channel
 * handle. A handle means something only to the runner that issued it, so two-party tests use one
 * runner for each side and pass only text or sealed bytes between them. Login calls depend on a
 * login secret generated earlier in the same runner. Many error texts are compared exactly, so
 * rewording one breaks these tests.
 */
#include "lineproto/gen/runner.h"

#include <gtest/gtest.h>

#include "lineproto/gen/exported_key.h"
#include "test_support.h"

namespace ferrovane::gen {
namespace {

using testsupport::ScriptedRandom;

// One key pair in the three forms the tests need: exported text for KeyLoad, base64 for
// ChannelCreate, and raw bytes from which other encodings of the same public key are built.
struct Identity {
  std::string exported;
  std::string public_b64;
  std::string public_raw;
};

Identity NewIdentity(int64_t raw_key_id) {
  auto pair = ltsm::GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  std::string raw(ltsm::View(pair->public_key));
  return {encodeExportedKey(1, raw_key_id, pair->private_key, pair->public_key),
          base::Base64Encode(raw), raw};
}

// Two runners, one per side of a conversation, each with its own key and a channel to the other.
class TwoSides : public ::testing::Test {
 protected:
  // Each channel joins one side's private key with the other side's public key, so both reach the
  // same shared secret. A failed ASSERT here keeps the test body from running with handles that
  // were never set.
  void SetUp() override {
    Identity a = NewIdentity(11), b = NewIdentity(22);
    key_a_ = *alice_.KeyLoad(a.exported);
    key_b_ = *bob_.KeyLoad(b.exported);
    auto ca = alice_.ChannelCreate(key_a_, b.public_b64);
    auto cb = bob_.ChannelCreate(key_b_, a.public_b64);
    ASSERT_TRUE(ca.ok() && cb.ok());
    ch_a_ = *ca;
    ch_b_ = *cb;
  }
  // The two runners count separately, so equal numbers on the two sides name different objects:
  // after SetUp both keys are handle 1 and both channels are handle 2.
  Runner alice_, bob_;
  Handle key_a_ = 0, key_b_ = 0, ch_a_ = 0, ch_b_ = 0;
};

TEST_F(TwoSides, SealAndOpenBothFormats) {
  // The empty text must count as a successful round trip, and 5000 bytes is not a multiple of the
  // 16-byte AES block.
  for (std::string plain : {std::string(), std::string("hi"), std::string(5000, 'x')}) {
    auto v1 = alice_.ChannelEncryptV1(ch_a_, plain);
    ASSERT_TRUE(v1.ok());
    // V1 opening does not depend on the two key ids: the bytes variant below takes none, and
    // another test opens a V1 text with zeros.
    auto o1 = bob_.ChannelDecryptV1(ch_b_, 11, 22, *v1);
    ASSERT_TRUE(o1.ok()) << o1.error().Text();
    EXPECT_EQ(o1->Plaintext, plain);
    EXPECT_EQ(o1->PlaintextB64(), base::Base64Encode(plain));
    // The sealer opens its own message too: the runner's reused contexts switch direction and
    // padding between calls.
    EXPECT_EQ(alice_.ChannelDecryptV1(ch_a_, 11, 22, *v1)->Plaintext, plain);

    // The 7 is given only when sealing. The opener passes no such number, so the sealed text must
    // be enough without it.
    auto v2 = alice_.ChannelEncryptV2(ch_a_, "uBob", "uAlice", 11, 22, 0, 7, plain);
    ASSERT_TRUE(v2.ok());
    auto o2 = bob_.ChannelDecryptV2(ch_b_, "uBob", "uAlice", 11, 22, 0, *v2);
    ASSERT_TRUE(o2.ok()) << o2.error().Text();
    EXPECT_EQ(o2->Plaintext, plain);
    EXPECT_EQ(alice_.ChannelDecryptV2(ch_a_, "uBob", "uAlice", 11, 22, 0, *v2)->Plaintext, plain);
    // The same openings from the sealed bytes.
    EXPECT_EQ(bob_.ChannelDecryptV1Bytes(ch_b_, *base::Base64Decode(*v1))->Plaintext, plain);
    EXPECT_EQ(
        bob_.ChannelDecryptV2Bytes(ch_b_, "uBob", "uAlice", 11, 22, 0, *base::Base64Decode(*v2))
            ->Plaintext,
        plain);
    // Everything matches the sealing call except the argument after the two key ids, which is 1
    // where 0 was sealed. That alone must fail authentication, so both sides have to pass the same
    // value.
    auto wrong = bob_.ChannelDecryptV2(ch_b_, "uBob", "uAlice", 11, 22, 1, *v2);
    ASSERT_FALSE(wrong.ok());
    // rfind with position 0 returns 0 only when the text starts with the prefix; what follows the
    // prefix is left open.
    EXPECT_EQ(wrong.error().Text().rfind("ltsm: GCM authentication failed: ", 0), 0u);
  }
}

TEST_F(TwoSides, BadInputsGiveTheirTexts) {
  EXPECT_EQ(bob_.ChannelDecryptV1(ch_b_, 0, 0, "***").error().Text(),
            "invalid ciphertext: illegal base64 data at input byte 0");
  // "AAAA" is valid base64 for 3 bytes, so it gets past decoding and is refused by the length
  // check.
  EXPECT_EQ(bob_.ChannelDecryptV2(ch_b_, "", "", 0, 0, 0, "AAAA").error().Text(),
            "ltsm: V2 ciphertext too short (3 bytes)");
  EXPECT_EQ(bob_.ChannelUnwrapGroupSharedKey(ch_b_, "?").error().Text(),
            "invalid encrypted group shared key: illegal base64 data at input byte 0");
  EXPECT_EQ(bob_.ChannelEncryptV1(999, "x").error().Text(), "invalid channel id: 999");
  // Keys and channels share one number range but are looked up by kind, so a live key handle is
  // still an invalid channel. The handle is checked before the empty ciphertext.
  EXPECT_EQ(bob_.ChannelDecryptV1(key_b_, 0, 0, "").error().Text(),
            fmt::format("invalid channel id: {}", key_b_));
  EXPECT_EQ(bob_.KeyGetPublic(ch_b_).error().Text(), fmt::format("invalid key id: {}", ch_b_));
  // Both arguments are bad here, and the unknown key handle is the one reported.
  EXPECT_EQ(bob_.ChannelCreate(999, "not a key!").error().Text(), "invalid key id: 999");
  // Blanks are trimmed before the test for emptiness, so three spaces count as no key at all.
  EXPECT_EQ(bob_.ChannelCreate(key_b_, "   ").error().Text(), "empty peer public key");
  // A sealed text with a line break is still read (the decoder skips them).
  auto v1 = alice_.ChannelEncryptV1(ch_a_, "wrapped");
  ASSERT_TRUE(v1.ok());
  std::string broken = v1->substr(0, 20) + "\r\n" + v1->substr(20);
  EXPECT_EQ(bob_.ChannelDecryptV1(ch_b_, 0, 0, broken)->Plaintext, "wrapped");
}

TEST_F(TwoSides, GroupKeysUnwrapIntoUsableKeys) {
  Handle channels[] = {ch_a_};
  auto wrapped = alice_.WrapRegistrationGroupKey(channels);
  ASSERT_TRUE(wrapped.ok());
  ASSERT_EQ(wrapped->size(), 1u);
  // The result holds one wrapped copy for each channel passed in. Its 64 base64 characters without
  // padding stand for 48 bytes, as 48 / 3 * 4 = 64.
  EXPECT_EQ((*wrapped)[0].size(), 64u);
  auto group = bob_.ChannelUnwrapGroupSharedKey(ch_b_, (*wrapped)[0]);
  ASSERT_TRUE(group.ok()) << group.error().Text();
  // The unwrapped key reports raw id 0. The manager, by contrast, files a group key under the
  // GroupKeyID of the record.
  EXPECT_EQ(*bob_.KeyGetID(*group), 0);
  // The group key's public key, as a peer key, opens a channel from the member's own key.
  auto group_pub = bob_.KeyGetPublic(*group);
  ASSERT_TRUE(group_pub.ok());
  EXPECT_TRUE(bob_.ChannelCreate(*group, *group_pub).ok());

  // One unknown handle fails the whole call, even though the first channel is good. An empty list,
  // in contrast, is a success.
  Handle with_unknown[] = {ch_a_, 12345};
  EXPECT_EQ(alice_.WrapRegistrationGroupKey(with_unknown).error().Text(),
            "invalid channel id: 12345");
  EXPECT_TRUE(alice_.WrapRegistrationGroupKey({}).ok());
}

TEST(RunnerHandles, OneCounterNeverReused) {
  Runner r;
  Identity me = NewIdentity(5), peer = NewIdentity(6);
  auto k = r.KeyLoad(me.exported);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, 1);
  auto c = r.ChannelCreate(*k, peer.public_b64);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 2);
  // The same text loads into a second handle; callers deduplicate.
  EXPECT_EQ(*r.KeyLoad(me.exported), 3);
  // Destroying key 1 also removes channel 2, which was made from it. Handle 3 holds the same key
  // material but is a separate object, and neither freed number is handed out again: the next load
  // gets 4.
  ASSERT_FALSE(r.KeyDestroy(*k));
  EXPECT_FALSE(r.KeyDestroy(*k));  // unknown: no error
  EXPECT_EQ(r.KeyGetID(*k).error().Text(), "invalid key id: 1");
  EXPECT_EQ(r.ChannelEncryptV1(*c, "x").error().Text(), "invalid channel id: 2");
  auto again = r.KeyLoad(me.exported);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 4);
  auto c2 = r.ChannelCreate(*again, peer.public_b64);
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(*c2, 5);
  // A failed call consumes no handle.
  EXPECT_FALSE(r.KeyLoad("AAAA").ok());
  EXPECT_FALSE(r.ChannelCreate(*again, std::string(44, 'A')).ok());  // all-zero peer key
  // The last successful call returned 5, so 6 here proves that neither of the two failures used up
  // a number.
  EXPECT_EQ(*r.KeyLoad(me.exported), 6);
}

TEST(RunnerHandles, ChannelCacheAcrossPeerKeyEncodings) {
  Runner r;
  Identity me = NewIdentity(5), peer = NewIdentity(6);
  Handle k = *r.KeyLoad(me.exported);
  std::string std_b64 = peer.public_b64;
  std::string url = std_b64;
  // The key is random, so in some runs it contains neither '+' nor '/' and this form equals the
  // standard one.
  for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // 32 bytes encode to 43 characters and one '=', so the cut removes just the padding.
  std::string unpadded = std_b64.substr(0, 43);
  // 33 bytes: a leading 0x05 and then the key. The runner must take this for the same peer as the
  // bare 32 bytes.
  std::string prefixed = base::Base64Encode(std::string("\x05", 1) + peer.public_raw);
  std::string hex = base::HexEncode(peer.public_raw);
  Handle first = *r.ChannelCreate(k, std_b64);
  // The channel cache has to compare the decoded peer key and not its text, or each spelling would
  // get a channel of its own.
  for (const std::string& form : {url, unpadded, "  " + std_b64 + "\n", prefixed}) {
    auto h = r.ChannelCreate(k, form);
    ASSERT_TRUE(h.ok()) << form;
    EXPECT_EQ(*h, first) << form;
  }
  // 64 hex digits are valid base64 too and decode to 48 other bytes: a different peer.
  auto from_hex = r.ChannelCreate(k, hex);
  ASSERT_TRUE(from_hex.ok());
  EXPECT_NE(*from_hex, first);
  // Another key gets its own channel to the same peer.
  Handle k2 = *r.KeyLoad(NewIdentity(7).exported);
  EXPECT_NE(*r.ChannelCreate(k2, std_b64), first);
  // Destroying the key drops its channels; the other key's stay.
  Handle kept = *r.ChannelCreate(k2, std_b64);
  ASSERT_FALSE(r.KeyDestroy(k));
  EXPECT_FALSE(r.ChannelEncryptV1(first, "x").ok());
  EXPECT_TRUE(r.ChannelEncryptV1(kept, "x").ok());
}

TEST(RunnerLogin, NeedsTheLoginKeyAndOnlyTheNewestCounts) {
  Runner r;
  // "AAAA" would also be too short for a server key, yet the missing login key is reported first.
  EXPECT_EQ(r.LoginUnwrapKeyChain("AAAA", "AAAA").error().Text(), "login key not initialized");
  EXPECT_EQ(r.GenerateConfirmHash("AAAA", "AAAA").error().Text(), "login key not initialized");

  auto server = ltsm::GenerateKeyPair();
  ASSERT_TRUE(server.ok());
  std::string server_b64 = base::Base64Encode(ltsm::View(server->public_key));
  std::string chain = base::Base64Encode(std::string(32, 'c'));
  auto first = r.GenerateE2EESecret();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Pin.size(), 6u);
  EXPECT_EQ(base::Base64Decode(first->Secret)->size(), 32u);
  EXPECT_EQ(first->PublicKeyHex.size(), 64u);
  auto h1 = r.GenerateConfirmHash(server_b64, chain);
  ASSERT_TRUE(h1.ok());
  EXPECT_EQ(h1->size(), 24u);
  auto second = r.GenerateE2EESecret();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->PublicKeyHex, first->PublicKeyHex);
  auto h2 = r.GenerateConfirmHash(server_b64, chain);
  ASSERT_TRUE(h2.ok());
  // Server key and chain are the same in both calls, so the hashes can differ only because the
  // second secret replaced the first login key.
  EXPECT_NE(*h1, *h2);

  // The server's view: the hash is keyed with the channel to the newest login public key.
  auto login_pub = base::HexDecode(second->PublicKeyHex);
  // X25519 gives the same secret from either side: the server's private key with the login public
  // key, or the reverse. The expected hash is therefore computed without the runner and must equal
  // the second one.
  auto ch = ltsm::NewChannel(server->private_key.view(), *login_pub);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(*h2, base::Base64Encode(*ch->GenerateConfirmHash(std::string(32, 'c'))));

  // Each row breaks one input and keeps the other good. 31 and 17 bytes are well-formed base64 of
  // the wrong length, so these rows get past decoding and reach the length checks.
  struct Case {
    std::string server, chain, error;
  } cases[] = {
      {"!!", chain, "invalid server public key: illegal base64 data at input byte 0"},
      {base::Base64Encode(std::string(31, 's')), chain, "invalid server public key length: 31"},
      {server_b64, "%%", "invalid encrypted key chain: illegal base64 data at input byte 0"},
      {server_b64, base::Base64Encode(std::string(17, 'c')),
       "decrypt key chain: ltsm: invalid encrypted keychain length (17)"},
      // URL-safe text is not accepted for server keys.
      {std::string(43, '_') + "=", chain,
       "invalid server public key: illegal base64 data at input byte 0"},
  };
  // The login key generated above is still in place; without it each row would stop at "login key
  // not initialized".
  for (const Case& c : cases) {
    auto keys = r.LoginUnwrapKeyChain(c.server, c.chain);
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().Text(), c.error);
  }
  // This text decodes to 32 bytes, so it passes the text and length checks and is refused only in
  // the key agreement itself.
  auto low_order = r.LoginUnwrapKeyChain(std::string(43, 'A') + "=", chain);
  ASSERT_FALSE(low_order.ok());
  EXPECT_EQ(low_order.error().Text().rfind("ltsm: X25519 failed: ", 0), 0u);
}

TEST(RunnerLogin, FailingRandomSourceKeepsTheOldLoginKey) {
  auto random = std::make_shared<ScriptedRandom>();
  // Exactly one generation is scripted: 32 bytes for the private key, then 4 for the PIN. Nothing
  // is left over for the next call.
  random->Push(std::string(32, '\x11')).Push(std::string(4, '\0'));
  Runner r(random);
  ASSERT_TRUE(r.GenerateE2EESecret().ok());
  auto server = ltsm::GenerateKeyPair();
  std::string server_b64 = base::Base64Encode(ltsm::View(server->public_key));
  auto before = r.GenerateConfirmHash(server_b64, "");
  ASSERT_TRUE(before.ok());

  random->Push(std::string(32, '\x22'));  // a key pair but no PIN draw
  auto failed = r.GenerateE2EESecret();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "failed to generate pin: scripted random source exhausted");
  // An equal hash shows the old login key is still in use. The new pair may replace it only once
  // the PIN has been drawn too, or a half-finished call would change the login state.
  EXPECT_EQ(*r.GenerateConfirmHash(server_b64, ""), *before);

  // Now the first draw itself fails, so the error comes from making the key pair and no longer
  // from the PIN.
  random->FailAfter(0);
  EXPECT_EQ(r.GenerateE2EESecret().error().Text(),
            "ltsm: generate private key: scripted random source failure");
}

TEST(RunnerClose, EveryOperationReportsTheSharedError) {
  Runner r;
  Identity me = NewIdentity(1);
  Handle k = *r.KeyLoad(me.exported);
  Handle c = *r.ChannelCreate(k, me.public_b64);
  ASSERT_TRUE(r.GenerateE2EESecret().ok());
  EXPECT_FALSE(r.Err());
  // One key and one channel; the login secret is not counted.
  EXPECT_EQ(r.ObjectCount(), 2u);
  r.Close();
  // Closing twice must do no harm and must keep the same error.
  r.Close();
  EXPECT_TRUE(base::Is(r.Err(), kErrRunnerClosed));
  EXPECT_EQ(r.Err().Text(), "crypto runner closed");

  // Several of these calls would fail for other reasons on an open runner, such as an empty
  // ciphertext, while wrapping for no channels would succeed. All must give the closed error, so
  // each operation has to check for closing before it looks at its arguments. KeyDestroy returns
  // its error directly, hence no .error() there.
  std::vector<base::Error> errors = {
      r.KeyLoad(me.exported).error(),
      r.KeyGetID(k).error(),
      r.KeyGetPublic(k).error(),
      r.KeyDestroy(k),
      r.ChannelCreate(k, me.public_b64).error(),
      r.ChannelEncryptV1(c, "x").error(),
      r.ChannelEncryptV2(c, "r", "s", 1, 2, 0, 1, "x").error(),
      r.ChannelDecryptV1(c, 1, 2, "").error(),
      r.ChannelDecryptV2(c, "r", "s", 1, 2, 0, "").error(),
      r.ChannelDecryptV1Bytes(c, "").error(),
      r.ChannelDecryptV2Bytes(c, "r", "s", 1, 2, 0, "").error(),
      r.ChannelUnwrapGroupSharedKey(c, "").error(),
      r.WrapRegistrationGroupKey({}).error(),
      r.GenerateE2EESecret().error(),
      r.GenerateConfirmHash("", "").error(),
      r.LoginUnwrapKeyChain("", "").error(),
  };
  // The index in the failure message tells which call in the list above gave a different error.
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_TRUE(errors[i].SameAs(kErrRunnerClosed)) << i << ": " << errors[i].Text();
  }
  // Invalid input does not win over the closed state either.
  EXPECT_TRUE(r.KeyLoad("!!").error().SameAs(kErrRunnerClosed));
}

}  // namespace
}  // namespace ferrovane::gen
