// Own keys, peer keys and one-to-one messages: two managers (this account and a peer) seal to
// each other; the chunk helpers and error values on their own.
#include "lineproto/e2ee/manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "manager_test_peer.h"

namespace ferrovane::e2ee {
namespace {

using Chunks = std::vector<std::string>;

std::string B64(std::string_view bytes) {
  return base::Base64Encode(bytes);
}
// A decode failure gives an empty string, which then fails the caller's check of size or content.
std::string Unb64(std::string_view text) {
  auto r = base::Base64Decode(text);
  return r.ok() ? *r : std::string();
}
// A key id as it stands in chunks 3 and 4: four big-endian bytes in base64, so 10 is 00 00 00 0a.
// The length is passed along because the bytes usually begin with zeros.
std::string KeyIDChunk(uint32_t id) {
  char b[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
               static_cast<char>(id)};
  return B64(std::string_view(b, 4));
}

TEST(DecodeKeyID, Table) {
  struct Case {
    std::string chunk;
    // 64 bits, so that the largest id 0xffffffff reads as 4294967295 and -1 stays free to mark a
    // failure.
    int64_t want;  // -1: fails
    std::string error = "";
  };
  // An id must be exactly four bytes. Blanks are not trimmed as they are around the first three
  // chunks, and an empty chunk is a length error because it decodes to no bytes at all.
  const Case cases[] = {
      {KeyIDChunk(7), 7},
      {KeyIDChunk(0xffffffffu), 4294967295},
      {B64("\x01\x02\x03"), -1, "invalid key id length"},
      {B64("\x01\x02\x03\x04\x05"), -1, "invalid key id length"},
      {" " + KeyIDChunk(7), -1, "illegal base64 data at input byte 0"},
      {"", -1, "invalid key id length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    auto id = DecodeKeyID(c.chunk);
    if (c.want < 0) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Text(), c.error);
    } else {
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST(ChunkLayout, VersionAndAssembly) {
  // Each part is filled with a letter of its own, so the assembled string shows where the part
  // ended up.
  const std::string salt16(16, 'S'), salt8(8, 's'), body(32, 'B'), third(12, 'N');
  struct Case {
    const char* name;
    Chunks chunks;
    // ChunksVersion has no failure: with chunk 0 unreadable or absent it answers 2. cipherVersion
    // reports an error for the same input, which the table writes as 0.
    int chunks_version;
    int cipher_version;  // 0: fails
  };
  // The decoded size of chunk 0 decides: 8 bytes mean version 1, 16 bytes version 2, with blanks
  // around it ignored.
  const Case cases[] = {
      {"16-byte salt", {B64(salt16), B64(body), B64(third)}, 2, 2},
      {"8-byte salt", {B64(salt8), B64(body), B64(third)}, 1, 1},
      {"blanks around chunk 0", {" " + B64(salt16) + "\n", B64(body), B64(third)}, 2, 2},
      {"chunk 0 not base64", {"!!", B64(body), B64(third)}, 2, 0},
      {"empty", {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunksVersion(c.chunks), c.chunks_version);
    auto v = cipherVersion(c.chunks);
    EXPECT_EQ(v.ok() ? *v : 0, c.cipher_version);
  }
  Chunks chunks{B64(salt16), " " + B64(body), B64(third)};
  // The newer layout puts chunk 2 before the body, while the older one simply joins the chunks in
  // their order. The blank in front of the body is dropped in both.
  EXPECT_EQ(*assembleCipher(chunks), salt16 + third + body);
  EXPECT_EQ(*assembleCipherV1(chunks), salt16 + body + third);
  // Three chunks are the least that can be assembled; the key ids are not needed for it.
  EXPECT_EQ(assembleCipher({B64(salt16), B64(body)}).error().Text(), "not enough chunks");
  EXPECT_EQ(assembleCipherV1({B64(salt16), "%%", B64(third)}).error().Text(),
            "illegal base64 data at input byte 0");
}

// Chunks the one-pass decoder declines are decoded one by one: the same bytes, and the error of
// the first bad chunk in chunk order, whatever the layout.
TEST(ChunkLayout, DeclinedChunksDecodeOneByOne) {
  const std::string salt16(16, 'S'), salt8(8, 's'), body(40, 'B'), third(12, 'N');
  struct Case {
    const char* name;
    Chunks chunks;
    std::string want;  // the newer layout, or the error text
  };
  // The bad texts fail at different places, "%AAA" at byte 0 and "AB%%" at byte 2, so the number
  // in the error tells which chunk was reported. In the newer layout chunk 2 is placed before
  // chunk 1, yet the error must still be that of chunk 1.
  const Case cases[] = {
      {"line break inside the body",
       {B64(salt16), B64(body).insert(8, "\n"), B64(third)},
       salt16 + third + body},
      {"newer layout, chunks 1 and 2 bad",
       {B64(salt16), "%AAA", "AB%%"},
       "illegal base64 data at input byte 0"},
      {"newer layout, chunk 2 bad",
       {B64(salt16), B64(body), "AB%%"},
       "illegal base64 data at input byte 2"},
      {"older layout, chunks 1 and 2 bad",
       {B64(salt8), "AB%%", "%AAA"},
       "illegal base64 data at input byte 2"},
      {"chunk 0 bad", {"S%==", "%AAA", B64(third)}, "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = assembleCipher(c.chunks);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
  }
}

TEST(ErrorValues, FatalAndMissingOwnKey) {
  struct Case {
    const char* name;
    base::Error err;
    bool fatal;
  };
  // What counts is the error value, also when wrapped inside another. An error with the same text
  // but made separately is not fatal.
  const Case cases[] = {
      {"runner closed", gen::kErrRunnerClosed, true},
      {"wasm abort", kErrWasmAbort, true},
      {"wrapped closed", base::Errorf("x: {}", base::W(gen::kErrRunnerClosed)), true},
      {"same text, other error", base::Error::New("crypto runner closed"), false},
      {"other", base::Error::New("ltsm: V1 MAC verification failed"), false},
      {"none", base::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFatalLTSMError(c.err), c.fatal) << c.name;

  base::Error missing = MissingOwnKeyError{7}.ToError();
  EXPECT_EQ(missing.Text(), "missing my private key for 7");
  // Wrapping keeps both ways of finding the cause: Is matches the general value, and As gives the
  // typed error with its id.
  base::Error wrapped = base::Errorf("open: {}", base::W(missing));
  EXPECT_TRUE(base::Is(wrapped, kErrMissingOwnKey));
  // ASSERT, because the next line uses the pointer.
  ASSERT_NE(base::As<MissingOwnKeyError>(wrapped), nullptr);
  EXPECT_EQ(base::As<MissingOwnKeyError>(wrapped)->KeyID, 7);
  // A missing key concerns one message and leaves the manager usable, so it must not be taken for
  // a closed runner.
  EXPECT_FALSE(isFatalLTSMError(missing));
}

// Two accounts: "me" with own keys 5 and 10 (10 current), and a peer with key 9.
class OneToOne : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mine5.exported.empty());
    // Both keys are loaded from one map, and 10 becomes current as the higher id.
    ASSERT_FALSE(me.LoadMyKeyFromExportedMap({{"5", mine5.exported}, {"10", mine10.exported}}));
    ASSERT_FALSE(peer.LoadMyKey(theirs9.exported));
    me.RegisterPeerPublicKey(9, theirs9.public_b64);
    // The peer knows both own keys, so FromPeer can seal to the older key 5 as well as to 10.
    peer.RegisterPeerPublicKey(5, mine5.public_b64);
    peer.RegisterPeerPublicKey(10, mine10.public_b64);
  }

  // Sealed by the peer (its key 9) to one of my keys.
  Chunks FromPeer(std::string_view text, int64_t my_key = 10, std::string chat = "") {
    auto c = peer.EncryptMessageV2Raw(chat.empty() ? kMe : chat, kPeer, 0, "", 9, my_key, 0, text);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : Chunks{};
  }
  // Gives back the result unchecked, since many tests expect an error here.
  base::Result<std::string> Open(const Chunks& chunks) {
    return me.DecryptMessageV2(TestMessage(kPeer, kMe, chunks));
  }

  const std::string kMe = "u00000000000000000000000000000me0";
  const std::string kPeer = "u0000000000000000000000000000peer";
  TestKey mine5 = NewTestKey(5), mine10 = NewTestKey(10), theirs9 = NewTestKey(9);
  Manager me, peer;
};

TEST_F(OneToOne, BothDirections) {
  auto opened = Open(FromPeer("hello"));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, "hello");

  // Seals from own key 10 to the peer's key 9, this time handing over the peer's public key with
  // the call.
  auto sealed = me.EncryptMessageV2Raw(kPeer, kMe, 0, theirs9.public_b64, 10, 9, 0, "hi back");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  ASSERT_EQ(sealed->size(), 5u);
  EXPECT_EQ(ChunksVersion(*sealed), 2);
  // The newer format: 16 bytes of salt in chunk 0 and 12 bytes of nonce in chunk 2, then the
  // sender's and the receiver's key id.
  EXPECT_EQ(Unb64((*sealed)[0]).size(), 16u);
  EXPECT_EQ(Unb64((*sealed)[2]).size(), 12u);
  EXPECT_EQ((*sealed)[3], KeyIDChunk(10));
  EXPECT_EQ((*sealed)[4], KeyIDChunk(9));
  auto back = peer.DecryptMessageV2(TestMessage(kMe, kPeer, *sealed));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, "hi back");
}

TEST_F(OneToOne, KeysLoadedInAnyOrderMakeTheHighestCurrent) {
  TestKey k3 = NewTestKey(3), k7 = NewTestKey(7), k10 = NewTestKey(10);
  Manager m;
  nlohmann::json data = {
      {"exportedKeyMap", {{"3", k3.exported}, {"10", k10.exported}, {"7", k7.exported}}}};
  ASSERT_FALSE(m.LoadMyKeyFromSecureData(data));
  auto ids = m.MyKeyIDs();
  ASSERT_TRUE(ids.ok());
  // As text "7" sorts after "10", so this shows that ids are compared as numbers and that the
  // order in the map does not matter.
  EXPECT_EQ(ids->RawKeyID, 10);
  for (int64_t id : {3, 7, 10}) EXPECT_TRUE(m.IsMyKey(id)) << id;
  EXPECT_FALSE(m.IsMyKey(4));
  // Own public keys count as known keys.
  EXPECT_TRUE(m.HasPeerPublicKey(7));
}

TEST(LoadMyKey, SecureDataErrors) {
  TestKey good = NewTestKey(4);
  const std::string legacy = B64(std::string(40, 'x'));  // base64, but no exported key
  using J = nlohmann::json;
  struct Case {
    const char* name;
    J data;
    std::string error;  // empty: loads
  };
  // There are three levels of failure: no usable map, no id that is a number, and no key that
  // loads. The last adds the cause if a key was tried; "05", "+5" and a value that is not text are
  // skipped and leave none. One good key is enough for success, whatever happens to the others.
  const Case cases[] = {
      {"no map", J::object(), "exportedKeyMap missing in secure data"},
      {"not a map", J{{"exportedKeyMap", "x"}}, "exportedKeyMap missing in secure data"},
      {"empty map", J{{"exportedKeyMap", J::object()}}, "exportedKeyMap missing in secure data"},
      {"not an object", J::array(), "exportedKeyMap missing in secure data"},
      {"no numeric id", J{{"exportedKeyMap", {{"abc", good.exported}}}},
       "no numeric key ids in exportedKeyMap"},
      {"legacy form", J{{"exportedKeyMap", {{"5", legacy}}}},
       "failed to load any exported key: unsupported legacy LTSM key format; re-login required"},
      {"not base64", J{{"exportedKeyMap", {{"5", "%%%"}}}},
       "failed to load any exported key: invalid key: illegal base64 data at input byte 0"},
      {"leading zero is skipped", J{{"exportedKeyMap", {{"05", good.exported}}}},
       "failed to load any exported key"},
      {"plus sign is skipped", J{{"exportedKeyMap", {{"+5", good.exported}}}},
       "failed to load any exported key"},
      {"value not text", J{{"exportedKeyMap", {{"5", 17}}}}, "failed to load any exported key"},
      {"one bad, one good", J{{"exportedKeyMap", {{"3", legacy}, {"4", good.exported}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row, so a key loaded in one cannot hide a failure in another.
    Manager m;
    base::Error err = m.LoadMyKeyFromSecureData(c.data);
    EXPECT_EQ(err.Text(), c.error);
  }
  Manager m;
  // The direct call has its own text for an empty map, unlike the secure data form above.
  EXPECT_EQ(m.LoadMyKeyFromExportedMap({}).Text(), "no exported keys provided");
  EXPECT_EQ(m.MyKeyIDs().error().Text(), "my key not loaded");
}

TEST(LoadMyKey, SameKeyTwiceKeepsOneHandle) {
  TestKey k = NewTestKey(12);
  Manager m;
  ASSERT_FALSE(m.LoadMyKey(k.exported));
  // Handle and object count are taken after the first load and must not change with the next two.
  gen::Handle first = m.MyKeyIDs()->KeyID;
  size_t objects = m.runner().ObjectCount();
  // A line break inside the text decodes to the same bytes.
  std::string spelled = k.exported.substr(0, 50) + "\n" + k.exported.substr(50);
  ASSERT_FALSE(m.LoadMyKey(spelled));
  // A key is recognised by its decoded bytes, so neither the other spelling nor the same text
  // again makes a second runner object.
  ASSERT_FALSE(m.LoadMyKey(k.exported));
  EXPECT_EQ(m.MyKeyIDs()->KeyID, first);
  EXPECT_EQ(m.runner().ObjectCount(), objects);
}

TEST_F(OneToOne, SwappedKeyIDsShareOneChannel) {
  ManagerTestPeer inside(me);
  size_t objects = me.runner().ObjectCount();
  // The manager finds out which of the two ids is its own key, so 10 to 9 and 9 to 10 name the
  // same pair. Opening a message from 9 to 10 uses that pair too.
  ASSERT_TRUE(me.EncryptMessageV2Raw(kPeer, kMe, 0, "", 10, 9, 0, "a").ok());
  ASSERT_TRUE(me.EncryptMessageV2Raw(kPeer, kMe, 0, "", 9, 10, 0, "b").ok());
  ASSERT_TRUE(Open(FromPeer("c")).ok());
  EXPECT_EQ(inside.OneToOneChannels(), 1u);
  // Three calls have added a single object, the shared channel.
  EXPECT_EQ(me.runner().ObjectCount(), objects + 1);
}

TEST_F(OneToOne, OlderOwnKeyStillOpens) {
  // Key 10 is current, so opening works only if the key is chosen by the receiver id in the
  // message.
  auto opened = Open(FromPeer("to the old key", 5));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, "to the old key");
  // This account's own message from another device: sender is the own key.
  auto mine = me.EncryptMessageV2Raw(kPeer, kMe, 0, "", 5, 9, 0, "sent elsewhere");
  ASSERT_TRUE(mine.ok());
  // The peer's key is on the receiver's side here, so the own key has to be looked for on both
  // sides.
  auto echo = me.DecryptMessageV2(TestMessage(kMe, kPeer, *mine));
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(*echo, "sent elsewhere");
}

TEST_F(OneToOne, KeySelectionErrors) {
  Chunks good = FromPeer("x");
  // Changes just the ids. The sealed bytes no longer fit them, but choosing the key fails before
  // decryption is reached.
  auto with_ids = [&](uint32_t sender, uint32_t receiver) {
    Chunks c = good;
    c[3] = KeyIDChunk(sender);
    c[4] = KeyIDChunk(receiver);
    return c;
  };
  struct Case {
    const char* name;
    uint32_t sender, receiver;
    std::string error;
    // The id carried by a MissingOwnKeyError, or 0 if the error must be of another kind.
    int64_t missing_own = 0;
  };
  // If one id is a known peer's, the other must be the own key that is missing and can be named.
  // With both unknown, 11 and 12, there is no telling which was ours, so the error is a general
  // one. With own key 10 present, it is the peer's key 13 that is missing.
  const Case cases[] = {
      {"known peer to unknown key", 9, 11, "missing my private key for 11", 11},
      {"unknown key to known peer", 11, 9, "missing my private key for 11", 11},
      {"both unknown", 11, 12, "no matching private key for senderKeyID=11 receiverKeyID=12"},
      {"own key, unknown peer", 13, 10, "missing peer public key for raw id 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(with_ids(c.sender, c.receiver));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    const MissingOwnKeyError* m = base::As<MissingOwnKeyError>(r.error());
    EXPECT_EQ(m ? m->KeyID : 0, c.missing_own);
  }

  struct SealCase {
    const char* name;
    int64_t sender, receiver;
    std::string peer_key;
    std::string error;
  };
  // Sealing chooses keys by the same rule. Id 44 is not registered, so a peer key given with the
  // call would have to be usable.
  const SealCase seal_cases[] = {
      {"no own key", 11, 12, "", "no matching private key for senderKeyID=11 receiverKeyID=12"},
      {"no peer key", 10, 44, "", "missing peer public key for raw id 44"},
      {"peer key unusable", 10, 44, "!!", "cannot decode peer public key"},
  };
  for (const SealCase& c : seal_cases) {
    SCOPED_TRACE(c.name);
    auto r = me.EncryptMessageV2Raw(kPeer, kMe, 0, c.peer_key, c.sender, c.receiver, 0, "x");
    ASSERT_FALSE(r.ok());
    // Compares the beginning only, because the text about an undecodable key goes on with details.
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
  }
  // The unusable key given for 44 must not have been stored, or later calls would take the id for
  // a known one.
  EXPECT_FALSE(me.HasPeerPublicKey(44));
}

TEST_F(OneToOne, ChunkSpellings) {
  Chunks good = FromPeer("spelled");
  struct Case {
    const char* name;
    std::function<void(Chunks&)> edit;
    std::string error;  // empty: opens
  };
  // The key ids are the last two chunks, not fixed positions 3 and 4: with an extra chunk put in
  // at 3 there are six and the message still opens. Blanks are accepted around the first three
  // chunks but not around an id.
  const Case cases[] = {
      {"blanks around the first three",
       [](Chunks& c) {
         for (int i = 0; i < 3; ++i) c[i] = "  " + c[i] + "\t";
       },
       ""},
      {"six chunks, key ids last", [](Chunks& c) { c.insert(c.begin() + 3, B64("extra")); }, ""},
      {"blank around a key id", [](Chunks& c) { c[3] = " " + c[3]; },
       "illegal base64 data at input byte 0"},
      {"four chunks", [](Chunks& c) { c.pop_back(); }, "not enough chunks"},
      {"key id of 3 bytes", [](Chunks& c) { c[4] = B64("abc"); }, "invalid key id length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edit works on its own copy of the good message.
    Chunks chunks = good;
    c.edit(chunks);
    auto r = Open(chunks);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, "spelled");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST_F(OneToOne, SequenceNumbersCountPerChat) {
  // Seals one message and reads the sequence number back from the first eight bytes of the nonce,
  // highest byte first.
  auto seq = [&](std::string_view chat) {
    auto c = me.EncryptMessageV2Raw(chat, kMe, 0, "", 10, 9, 0, "n");
    EXPECT_TRUE(c.ok());
    std::string nonce = Unb64((*c)[2]);
    uint64_t v = 0;
    // The cast to uint8_t is needed because char may be signed: a byte of 0x80 or more would
    // otherwise be extended with ones and overwrite the bytes already read.
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(nonce[i]);
    return v;
  };
  EXPECT_EQ(seq("chatA"), 1u);
  EXPECT_EQ(seq("chatA"), 2u);
  // A new chat starts at 1, and the next number of chatA is 3, not 2, so the two counts do not
  // disturb each other.
  EXPECT_EQ(seq("chatB"), 1u);
  EXPECT_EQ(seq("chatA"), 3u);
}

// The other layout is tried when the one chunk 0 names fails; when both fail, both causes show.
TEST_F(OneToOne, FallbacksAndCombinedErrors) {
  Chunks v2 = FromPeer("newer");
  // The same V2 bytes cut so that chunk 0 has 8 bytes: read as V1 first, then as V2.
  std::string salt = Unb64(v2[0]), nonce = Unb64(v2[2]);
  // The newer layout joins chunk 0, chunk 2 and the body. With 8 bytes in chunk 0 and 8 + 12 = 20
  // in chunk 2, the joined bytes are the same as before the recut, so the second attempt succeeds.
  Chunks v2_recut{B64(salt.substr(0, 8)), v2[1], B64(salt.substr(8) + nonce), v2[3], v2[4]};
  ASSERT_EQ(ChunksVersion(v2_recut), 1);
  auto opened = Open(v2_recut);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, "newer");

  // A V1 message (sealed by the peer's runner over the channel the manager uses) cut so that
  // chunk 0 has 16 bytes: read as V2 first, then as V1.
  auto ch = peer.runner().ChannelCreate(peer.MyKeyIDs()->KeyID, mine10.public_b64);
  ASSERT_TRUE(ch.ok());
  auto sealed_b64 = peer.runner().ChannelEncryptV1(*ch, "older");
  ASSERT_TRUE(sealed_b64.ok());
  std::string s = Unb64(*sealed_b64);
  // The first 8 bytes are the salt and the last 16 go to chunk 2; the body is what lies between,
  // s.size() - 24 bytes.
  Chunks v1{B64(s.substr(0, 8)), B64(s.substr(8, s.size() - 24)), B64(s.substr(s.size() - 16)),
            KeyIDChunk(9), KeyIDChunk(10)};
  ASSERT_EQ(ChunksVersion(v1), 1);
  ASSERT_EQ(*Open(v1), "older");
  // The older layout joins the chunks in order, so moving 8 bytes from the body to chunk 0 changes
  // the guessed version but not the joined bytes. The body is then s.size() - 32 long.
  Chunks v1_recut{B64(s.substr(0, 16)), B64(s.substr(16, s.size() - 32)),
                  B64(s.substr(s.size() - 16)), KeyIDChunk(9), KeyIDChunk(10)};
  ASSERT_EQ(ChunksVersion(v1_recut), 2);
  opened = Open(v1_recut);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, "older");

  // Damaged bodies: both attempts fail and the error names both causes.
  Chunks v1_bad = v1;
  std::string body = Unb64(v1_bad[1]);
  // One flipped bit, encoded again as valid base64, so both attempts get as far as decrypting.
  body[0] ^= 1;
  v1_bad[1] = B64(body);
  auto r1 = Open(v1_bad);
  ASSERT_FALSE(r1.ok());
  // The attempt named by chunk 0 comes first in the text, the fallback second.
  EXPECT_EQ(r1.error().Text().rfind("V1 decrypt failed: ltsm: V1 MAC verification failed; "
                                    "V2 fallback also failed: ",
                                    0),
            0u)
      << r1.error().Text();
  // Both errors are kept as causes, not just as text, so a caller can look into either of them.
  EXPECT_EQ(r1.error().Causes().size(), 2u);

  Chunks v2_bad = v2;
  body = Unb64(v2_bad[1]);
  body[0] ^= 1;
  v2_bad[1] = B64(body);
  auto r2 = Open(v2_bad);
  ASSERT_FALSE(r2.ok());
  // Here the order is reversed, because chunk 0 has 16 bytes and V2 is tried first.
  EXPECT_EQ(r2.error().Text().rfind("V2 decrypt failed: ", 0), 0u) << r2.error().Text();
  EXPECT_NE(r2.error().Text().find("; V1 fallback also failed: "), std::string::npos);
  EXPECT_EQ(r2.error().Causes().size(), 2u);
}

TEST_F(OneToOne, ClosedManager) {
  // Sealed while me is still open, so the later failure can only come from the close.
  Chunks sealed = FromPeer("before close");
  me.Close();
  me.Close();  // again: nothing
  // Questions answered with yes or no give false after the close, since they cannot return an
  // error.
  EXPECT_FALSE(me.IsMyKey(10));
  EXPECT_FALSE(me.HasPeerPublicKey(9));
  // Registering returns nothing, so after the close it is dropped without a sign; the same goes
  // for RegisterUnwrappedKey below.
  me.RegisterPeerPublicKey(9, theirs9.public_b64);
  EXPECT_FALSE(me.HasPeerPublicKey(9));
  me.RegisterUnwrappedKey(3, 1);
  EXPECT_FALSE(me.IsMyKey(3));
  const std::string closed = "crypto runner closed";
  EXPECT_EQ(me.MyKeyIDs().error().Text(), closed);
  // The error is the runner's own closed value and not just the same text, which is what
  // isFatalLTSMError goes by.
  EXPECT_TRUE(base::Is(me.MyKeyIDs().error(), gen::kErrRunnerClosed));
  EXPECT_EQ(Open(sealed).error().Text(), closed);
  EXPECT_EQ(me.EncryptMessageV2Raw(kPeer, kMe, 0, "", 10, 9, 0, "x").error().Text(), closed);
  EXPECT_EQ(me.LoadMyKey(mine10.exported).Text(), closed);
  EXPECT_EQ(me.LoadMyKeyFromExportedMap({{"10", mine10.exported}}).Text(), closed);
  // Closing has released the keys, and the load attempts after it have added none.
  EXPECT_EQ(me.runner().ObjectCount(), 0u);
}

TEST(DecryptMessageV2, WithoutOwnKey) {
  Manager m;
  // Five chunks pass the count check, so the missing own key is what gets reported.
  Chunks five(5, KeyIDChunk(1));
  EXPECT_EQ(m.DecryptMessageV2(TestMessage("a", "b", five)).error().Text(), "my key not loaded");
  // The number of chunks is checked before the own key: the same manager without keys now
  // complains about the chunks.
  EXPECT_EQ(m.DecryptMessageV2(TestMessage("a", "b", Chunks(4, KeyIDChunk(1)))).error().Text(),
            "not enough chunks");
}

}  // namespace
}  // namespace ferrovane::e2ee
