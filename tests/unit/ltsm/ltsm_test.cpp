// Properties of the sealing formats beyond the fixed vectors: lengths, tampering, failing
// random sources and the error texts of the length checks.
#include "lineproto/ltsm/ltsm.h"

#include <gtest/gtest.h>

#include "lineproto/ltsm/primitives.h"
#include "test_support.h"

namespace ferrovane::ltsm {
namespace {

using testsupport::ScriptedRandom;
using testsupport::Unhex;

// Sets up both ends of one conversation. A test seals with ch_ and opens with peer_, so a round
// trip also shows that the two sides derive the same keys.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = GenerateKeyPair();
    auto b = GenerateKeyPair();
    ASSERT_TRUE(a.ok() && b.ok());
    // Each side combines its own private key with the other's public key; X25519 gives both the
    // same secret, which the check below confirms.
    auto mine = NewChannel(a->private_key.view(), View(b->public_key));
    auto theirs = NewChannel(b->private_key.view(), View(a->public_key));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use ch_ and
    // peer_ without a null check.
    ASSERT_TRUE(mine.ok() && theirs.ok());
    EXPECT_EQ(mine->SharedSecret().view(), theirs->SharedSecret().view());
    ch_ = std::make_unique<Channel>(*mine);
    peer_ = std::make_unique<Channel>(*theirs);
  }
  std::unique_ptr<Channel> ch_, peer_;
};

TEST_F(ChannelTest, V1LengthsAndRoundTrip) {
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    std::string plain(n, 'p');
    auto sealed = ch_->EncryptV1(plain);
    ASSERT_TRUE(sealed.ok());
    // Padding is added even to a full block. n = 15 gives 24 + 16 = 40 bytes, n = 16 gives 24 + 32
    // = 56, and n = 1000 gives 24 + 16 * 63 = 1032.
    EXPECT_EQ(sealed->size(), 24 + 16 * (n / 16 + 1)) << n;
    auto opened = peer_->DecryptV1(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(ChannelTest, V1AnyFlippedBitFailsTheTag) {
  auto sealed = ch_->EncryptV1("hello, sealed world");
  ASSERT_TRUE(sealed.ok());
  // The 19-byte text seals to 56 bytes, and changing the lowest bit of any of them gives the same
  // MAC error. A padding error here would mean that the padding was examined before the tag.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = peer_->DecryptV1(bad);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error().Text(), "ltsm: V1 MAC verification failed");
  }
}

TEST_F(ChannelTest, LengthChecksReportTheirNumbers) {
  // V1 needs 24 bytes and one block, 40 in all, and reports the length left after the 24: 41 - 24
  // = 17 and 43 - 24 = 19. V2 needs 44 bytes and reports the full length, so 43 is its last value
  // that is too short.
  struct Case {
    size_t len;
    std::string v1, v2;
  } cases[] = {
      {0, "ltsm: V1 ciphertext too short (0 bytes)", "ltsm: V2 ciphertext too short (0 bytes)"},
      {39, "ltsm: V1 ciphertext too short (39 bytes)", "ltsm: V2 ciphertext too short (39 bytes)"},
      {41, "ltsm: V1 ciphertext not block-aligned (17 bytes)",
       "ltsm: V2 ciphertext too short (41 bytes)"},
      {43, "ltsm: V1 ciphertext not block-aligned (19 bytes)",
       "ltsm: V2 ciphertext too short (43 bytes)"},
  };
  for (const Case& c : cases) {
    std::string data(c.len, 'x');
    EXPECT_EQ(ch_->DecryptV1(data).error().Text(), c.v1);
    EXPECT_EQ(ch_->DecryptV2("a", "b", 1, 2, 0, data).error().Text(), c.v2);
  }
}

TEST_F(ChannelTest, V2EmptyPlaintextAndBindingToEveryArgument) {
  auto sealed = ch_->EncryptV2("uRecipient", "uSender", 7, 9, 0, 42, "");
  ASSERT_TRUE(sealed.ok());
  // An empty text still costs 16 bytes of salt, 12 of nonce and 16 of GCM tag.
  EXPECT_EQ(sealed->size(), 44u);
  // The ids differ from the sealing call only in letter case, which the AAD ignores because it
  // lowers them.
  auto opened = peer_->DecryptV2("URECIPIENT", "usender", 7, 9, 0, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, "");

  auto msg = ch_->EncryptV2("uRecipient", "uSender", 7, 9, 0, 42, "text");
  ASSERT_TRUE(msg.ok());
  // Each row changes one argument of the sealing call and leaves the others, so a failure names
  // the argument that is not bound.
  struct Variant {
    const char* what;
    std::string r, s;
    int64_t sk, rk, ct;
  } variants[] = {{"sender id", "uRecipient", "uOther", 7, 9, 0},
                  {"recipient id", "uOther", "uSender", 7, 9, 0},
                  {"sender key id", "uRecipient", "uSender", 8, 9, 0},
                  {"receiver key id", "uRecipient", "uSender", 7, 8, 0},
                  {"content type", "uRecipient", "uSender", 7, 9, 1}};
  for (const Variant& v : variants) {
    auto r = peer_->DecryptV2(v.r, v.s, v.sk, v.rk, v.ct, *msg);
    ASSERT_FALSE(r.ok()) << v.what;
    EXPECT_EQ(r.error().Text(),
              "ltsm: GCM authentication failed: cipher: message authentication failed");
  }
  // Only the low 32 bits of key ids and content type count.
  auto wide = peer_->DecryptV2("uRecipient", "uSender", 7 + (int64_t{1} << 32), 9, 0, *msg);
  // 7 + 2^32 is 4294967303, whose low 32 bits are 7 again, so both sides build the same AAD.
  EXPECT_TRUE(wide.ok());
}

TEST_F(ChannelTest, V2SameSequenceDiffersInSaltAndNonceTail) {
  auto a = ch_->EncryptV2("r", "s", 1, 2, 0, 5, "same");
  auto b = ch_->EncryptV2("r", "s", 1, 2, 0, 5, "same");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
  EXPECT_EQ(a->substr(16, 8), b->substr(16, 8));  // the sequence number
  // Sequence 5 is stored big-endian. The length 8 has to be given, since a string built from the
  // literal alone would end at its first zero byte.
  EXPECT_EQ(a->substr(16, 8), std::string("\0\0\0\0\0\0\0\5", 8));
  // The last four nonce bytes are random, so two messages under one sequence number still get
  // different nonces, apart from a chance match of 1 in 2^32.
  EXPECT_NE(a->substr(24, 4), b->substr(24, 4));
}

TEST(AADv2, IdsAreCutTo33BytesAfterLowering) {
  std::string long_a = std::string(33, 'A') + "tail-one";
  std::string long_b = std::string(33, 'a') + "another tail";
  EXPECT_EQ(buildAADv2(long_a, "s", 1, 2, 3), buildAADv2(long_b, "s", 1, 2, 3));
  // The ids differ only in their 33rd byte, the last one kept. Together with the pair above this
  // fixes the cut at exactly 33.
  EXPECT_NE(buildAADv2(std::string(32, 'a') + "x", "s", 1, 2, 3),
            buildAADv2(std::string(32, 'a') + "y", "s", 1, 2, 3));
  // Only A-Z are lowered; other bytes stay.
  AADv2 aad = buildAADv2("\xC3\x89Z[", "", 0, 0, 0);
  EXPECT_EQ(aad[0], 0xC3);
  EXPECT_EQ(aad[1], 0x89);
  EXPECT_EQ(aad[2], 'z');
  // '[' is the character right after 'Z', so a range check that went one too far would change it.
  EXPECT_EQ(aad[3], '[');
  EXPECT_EQ(aad[77], 2);
}

TEST_F(ChannelTest, GroupKeyWrapIsDeterministicAndChecksLengths) {
  std::string group(32, 'g');
  auto a = ch_->WrapGroupSharedKey(group);
  auto b = ch_->WrapGroupSharedKey(group);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 48u);
  // Wrapping takes no random source: one secret and one group key give the same 48 bytes each
  // time.
  EXPECT_EQ(*a, *b);
  auto unwrapped = peer_->UnwrapGroupSharedKey(*a);
  ASSERT_TRUE(unwrapped.ok());
  EXPECT_EQ(unwrapped->view(), group);
  EXPECT_EQ(ch_->WrapGroupSharedKey(std::string(31, 'g')).error().Text(),
            "ltsm: invalid group key length (31)");
  EXPECT_EQ(ch_->UnwrapGroupSharedKey(std::string(47, 'g')).error().Text(),
            "ltsm: invalid wrapped group key length (47)");
}

TEST_F(ChannelTest, KeyChainLengthChecks) {
  EXPECT_EQ(ch_->DecryptKeyChain("").error().Text(), "ltsm: invalid encrypted keychain length (0)");
  EXPECT_EQ(ch_->DecryptKeyChain(std::string(20, 'k')).error().Text(),
            "ltsm: invalid encrypted keychain length (20)");
  // A wrong secret gives garbage of the full length, not an error (usually).
  auto garbage = ch_->DecryptKeyChain(std::string(64, 'k'));
  ASSERT_TRUE(garbage.ok());
  // The fixture's keys are new in each run. Garbage that happens to end like valid padding loses
  // those bytes, so only an upper bound holds.
  EXPECT_LE(garbage->size(), 64u);
}

TEST(Keys, LengthErrors) {
  EXPECT_EQ(PublicKeyFromPrivate(std::string(31, 'k')).error().Text(),
            "ltsm: invalid private key length (31)");
  EXPECT_EQ(NewChannel(std::string(32, 'k'), std::string(33, 'p')).error().Text(),
            "ltsm: invalid key length (private=32, public=33)");
  EXPECT_EQ(NewChannel("", std::string(32, 'p')).error().Text(),
            "ltsm: invalid key length (private=0, public=32)");
  auto zero = NewChannel(std::string(32, 'k'), std::string(32, '\0'));
  ASSERT_FALSE(zero.ok());
  // Only the start of the text is compared; rfind with position 0 matches nowhere but at the
  // beginning.
  EXPECT_EQ(zero.error().Text().rfind("ltsm: X25519 failed: ", 0), 0u);
}

TEST(Keys, FailingRandomSourcesAreWrapped) {
  ScriptedRandom random;
  random.FailAfter(0);
  auto pair = GenerateKeyPair(random);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().Text(), "ltsm: generate private key: scripted random source failure");
  ASSERT_EQ(pair.error().Causes().size(), 1u);

  // Built straight from a secret, the channel needs no key pair, so the scripted sources below
  // meet only the draws of the encryption.
  Channel ch = Channel::FromSharedSecret(Key32::From(std::string(32, 's')));
  ScriptedRandom none;
  none.FailAfter(0);
  EXPECT_EQ(ch.EncryptV1("x", none).error().Text(),
            "ltsm: failed to generate salt: scripted random source failure");
  ScriptedRandom salt_only;
  salt_only.Push(std::string(16, 's'));
  // The first draw gets the 16 salt bytes and the second fails. The error names the nonce, which
  // pins the order: salt first, then nonce.
  salt_only.FailAfter(1);
  EXPECT_EQ(ch.EncryptV2("r", "s", 1, 2, 0, 1, "x", salt_only).error().Text(),
            "ltsm: failed to generate nonce random: scripted random source failure");
}

TEST(Pkcs7, EdgeCases) {
  std::string ok = Unhex("00112233445566778899aabbcc030303");
  EXPECT_EQ(pkcs7Unpad(ok, 16)->size(), 13u);
  // The last byte asks for three bytes of 03, but bytes 13 to 15 are 01, 02 and 03. The first one
  // that differs, 13 counted from 0, is reported.
  EXPECT_EQ(pkcs7Unpad(Unhex("00112233445566778899aabbcc010203"), 16).error().Text(),
            "invalid PKCS#7 padding at byte 13");
  // 0x11 is 17, more than a block of 16 can hold as padding.
  EXPECT_EQ(pkcs7Unpad(std::string(16, '\x11'), 16).error().Text(),
            "invalid PKCS#7 padding value: 17");
  EXPECT_EQ(pkcs7Unpad(std::string(17, '\x01'), 16).error().Text(),
            "invalid PKCS#7 padded data length: 17");
  // A whole block of 0x10 is the padding of an empty text, so nothing is left.
  EXPECT_EQ(pkcs7Unpad(std::string(16, '\x10'), 16)->size(), 0u);
}

}  // namespace
}  // namespace ferrovane::ltsm
