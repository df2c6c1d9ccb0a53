// Group keys and group messages between three managers (me, bob, carol), and the bound on the
// group objects the runner holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/encoding.h"
#include "lineproto/e2ee/manager.h"
#include "manager_test_peer.h"

namespace ferrovane::e2ee {
namespace {

using Chunks = std::vector<std::string>;

// Text that is not base64 becomes an empty string, so a failed decode shows up as a wrong size or
// content in the caller's expectation.
std::string Unb64(std::string_view text) {
  auto r = base::Base64Decode(text);
  return r.ok() ? *r : std::string();
}

// An aggregate filled as {mid, key, {}}: the empty braces build the manager without keys, and the
// fixture's SetUp loads them.
struct Member {
  std::string mid;
  TestKey key;
  Manager m;
};

// Three accounts that know one another's public keys. A test first gets a group key from NewKey,
// then hands it out with Distribute, and can then use Seal and Open. SetUp hands out no group key,
// so a test can also look at a chat that has none.
class Group : public ::testing::Test {
 protected:
  // Runs through all pairs, a member with itself included. Bob needs his own public key under id
  // 20 as well, since his copy of a group key names him as its creator.
  void SetUp() override {
    for (Member* a : all()) {
      ASSERT_FALSE(a->m.LoadMyKey(a->key.exported));
      for (Member* b : all()) a->m.RegisterPeerPublicKey(b->key.raw_id, b->key.public_b64);
    }
  }
  // Pointers, so that changes reach the fixture's own members. The order me, bob, carol also fixes
  // which record belongs to whom in NewKey and Distribute.
  std::vector<Member*> all() { return {&me, &bob, &carol}; }

  // A fresh group key made by bob, one record per member, in the order of all().
  std::vector<line::E2EEGroupSharedKey> NewKey(int32_t id, int32_t spec = 2) {
    // The public keys stand in the order of all(), so (*wrapped)[i] is the copy that members[i]
    // can unwrap. A different order here would pair members with copies made for someone else.
    auto wrapped = bob.m.WrapRegistrationGroupKey(
        {me.key.public_b64, bob.key.public_b64, carol.key.public_b64});
    // EXPECT instead of ASSERT, because a fatal assertion can only return from a void function and
    // this one returns the records.
    EXPECT_TRUE(wrapped.ok()) << wrapped.error().Text();
    std::vector<line::E2EEGroupSharedKey> out;
    std::vector<Member*> members = all();
    for (size_t i = 0; i < members.size(); ++i) {
      line::E2EEGroupSharedKey k;
      k.KeyVersion = 1;
      k.GroupKeyID = id;
      k.Creator = bob.mid;
      k.CreatorKeyID = static_cast<int32_t>(bob.key.raw_id);
      k.Receiver = members[i]->mid;
      k.ReceiverKeyID = static_cast<int32_t>(members[i]->key.raw_id);
      // After a failed wrap there is no list to index, so the records are still built, with no
      // copy in them, and the test has already been marked as failed.
      k.EncryptedSharedKey = wrapped.ok() ? (*wrapped)[i] : "";
      k.SpecVersion = spec;
      out.push_back(k);
    }
    return out;
  }
  // Every member unwraps its copy.
  void Distribute(const std::vector<line::E2EEGroupSharedKey>& records) {
    // records[i] has to belong to members[i], as NewKey arranges. Unwrapping also makes the key
    // the chat's latest for that member, so the order of several Distribute calls decides which
    // key Seal uses.
    std::vector<Member*> members = all();
    for (size_t i = 0; i < members.size(); ++i) {
      GroupKeyUnwrap u = members[i]->m.UnwrapGroupSharedKey(kChat, records[i]);
      ASSERT_FALSE(u.Err) << u.Err.Text();
      ASSERT_NE(u.Key, 0);
    }
  }
  // Seals with the key the sender unwrapped last in this chat. A failure is recorded and gives an
  // empty list.
  Chunks Seal(Member& from, std::string_view text) {
    auto c = from.m.EncryptGroupMessageRaw(kChat, from.mid, 0, text);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : Chunks{};
  }
  // Returns the whole result, because tests look at the error and the group key id as well as the
  // text.
  GroupDecrypt Open(Member& at, const Member& from, const Chunks& chunks) {
    return at.m.DecryptGroupMessage(TestMessage(from.mid, kChat, chunks), kChat);
  }

  const std::string kChat = "c0000000000000000000000000000team";
  Member me{"u000000000000000000000000000000me", NewTestKey(10), {}};
  Member bob{"u00000000000000000000000000000bob", NewTestKey(20), {}};
  Member carol{"u0000000000000000000000000000carol", NewTestKey(30), {}};
};

// Nine openings: each of the three senders is read by all three members, the sender among them.
TEST_F(Group, EveryMemberOpensWhatAnotherSeals) {
  Distribute(NewKey(7));
  for (Member* sender : all()) {
    Chunks c = Seal(*sender, "from " + sender->mid);
    ASSERT_EQ(c.size(), 5u);
    // Chunk 3 is the sender's key id as four big-endian bytes, for bob 00 00 00 14 (20). The
    // length 3 must be given, since a plain C string would end at the first zero byte.
    EXPECT_EQ(c[3], base::Base64Encode(std::string("\0\0\0", 3) + char(sender->key.raw_id)));
    EXPECT_EQ(*DecodeKeyID(c[4]), 7);
    for (Member* reader : all()) {
      GroupDecrypt d = Open(*reader, *sender, c);
      ASSERT_FALSE(d.Err) << d.Err.Text();
      EXPECT_EQ(d.Plaintext, "from " + sender->mid);
      EXPECT_EQ(d.GroupKeyID, 7);
    }
  }
  // At this point me has opened a message from each member, its own included, so key 7 has been
  // used with the senders 10, 20 and 30.
  ManagerTestPeer inside(me.m);
  EXPECT_TRUE(inside.DecryptedGroupSender(20));
  EXPECT_EQ(inside.DecryptedGroupKeySenders(kChat, 7), (std::vector<int64_t>{10, 20, 30}));
}

TEST_F(Group, WrappedForEveryMemberIsOneKey) {
  auto records = NewKey(3);
  std::string group_public;
  std::vector<Member*> members = all();
  for (size_t i = 0; i < members.size(); ++i) {
    // 48 bytes are 16 groups of three, which gives 16 * 4 = 64 base64 characters and no padding.
    EXPECT_EQ(records[i].EncryptedSharedKey.size(), 64u);
    EXPECT_EQ(Unb64(records[i].EncryptedSharedKey).size(), 48u);
    GroupKeyUnwrap u = members[i]->m.UnwrapGroupSharedKey(kChat, records[i]);
    ASSERT_FALSE(u.Err) << u.Err.Text();
    // Key is a handle inside one manager's runner, so handles say nothing across managers. The
    // public key behind each handle shows whether all three hold the same group key.
    auto pub = members[i]->m.runner().KeyGetPublic(u.Key);
    ASSERT_TRUE(pub.ok());
    // The first member sets the value that all are compared with.
    if (i == 0) group_public = *pub;
    EXPECT_EQ(*pub, group_public);
  }
  // The copies differ although the key inside is the same, because each is wrapped for another
  // receiver.
  EXPECT_NE(records[0].EncryptedSharedKey, records[1].EncryptedSharedKey);
}

// A key already held under the same chat and id is found before the copy is decoded. The second
// record therefore succeeds with unusable text, keeps the handle, and still updates the format.
TEST_F(Group, RepeatedUnwrapReusesTheKey) {
  auto records = NewKey(7, 2);
  ManagerTestPeer inside(me.m);
  GroupKeyUnwrap first = me.m.UnwrapGroupSharedKey(kChat, records[0]);
  ASSERT_FALSE(first.Err);
  // Taken after the first unwrap, so any object made by the second one would show as a difference.
  size_t objects = me.m.runner().ObjectCount();
  uint64_t generation = inside.GroupKeyGeneration();
  line::E2EEGroupSharedKey again = records[0];
  again.SpecVersion = 1;
  // This text could not be unwrapped, so the success below shows that it was not read.
  again.EncryptedSharedKey = "not looked at again";
  GroupKeyUnwrap second = me.m.UnwrapGroupSharedKey(kChat, again);
  ASSERT_FALSE(second.Err) << second.Err.Text();
  EXPECT_EQ(second.Key, first.Key);
  EXPECT_EQ(me.m.runner().ObjectCount(), objects);
  // One key and no channel yet, because nothing has been sealed or opened.
  EXPECT_EQ(me.m.GroupNativeObjects(), 1);
  EXPECT_EQ(inside.GroupSpecVersion(kChat), 1);
  // The generation moves on even though the key is the same; the record has changed the format
  // kept for the chat.
  EXPECT_EQ(inside.GroupKeyGeneration(), generation + 1);
}

// The order of unwrapping decides, not the size of the id: 5 seals after 7, and unwrapping 7 once
// more brings 7 back although it was held all along.
TEST_F(Group, TheKeyUnwrappedLastSeals) {
  auto k7 = NewKey(7), k5 = NewKey(5);
  Distribute(k7);
  Distribute(k5);
  EXPECT_EQ(*DecodeKeyID(Seal(me, "a")[4]), 5);
  ASSERT_FALSE(me.m.UnwrapGroupSharedKey(kChat, k7[0]).Err);
  Chunks c = Seal(me, "b");
  EXPECT_EQ(*DecodeKeyID(c[4]), 7);
  // Carol's latest key is still 5. She can open because the key is chosen by the id in chunk 4,
  // not by what is latest at the reader.
  EXPECT_EQ(Open(carol, me, c).Plaintext, "b");
}

// A named key seals whatever the latest is, in its own record's format; one not held fails like
// a chat without a key.
TEST_F(Group, ANamedKeySealsInItsOwnFormat) {
  // Key 7 has the older format and 5 the newer one, and 5 comes last. The latest key and its
  // format both differ from those of the named key, so a mix-up of either would show.
  Distribute(NewKey(7, 1));
  Distribute(NewKey(5, 2));
  auto c = me.m.EncryptGroupMessageRaw(kChat, 7, me.mid, 0, "named");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*DecodeKeyID((*c)[4]), 7);
  EXPECT_EQ(ChunksVersion(*c), 1);
  EXPECT_EQ(Open(bob, me, *c).Plaintext, "named");
  EXPECT_EQ(ChunksVersion(Seal(me, "latest")), 2);  // 5 is still the latest

  // Key 9 was never unwrapped. There is no falling back to the latest key, which would seal with a
  // key the caller did not ask for.
  auto missing = me.m.EncryptGroupMessageRaw(kChat, 9, me.mid, 0, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "e2ee key not loaded for group " + kChat);
}

TEST_F(Group, SpecVersionChoosesTheFormat) {
  struct Case {
    int32_t spec;
    size_t salt_bytes;
  };
  // Only spec 1 selects the older format with its 8-byte salt; 0, 2 and 3 all give the newer one
  // with 16 bytes. The ids become 41, 42, 40 and 43, so each round makes a new key, which is then
  // the latest and the one Seal uses.
  for (Case c : {Case{1, 8}, Case{2, 16}, Case{0, 16}, Case{3, 16}}) {
    SCOPED_TRACE(c.spec);
    Distribute(NewKey(40 + c.spec, c.spec));
    Chunks sealed = Seal(me, "fmt");
    EXPECT_EQ(Unb64(sealed[0]).size(), c.salt_bytes);
    EXPECT_EQ(ChunksVersion(sealed), c.spec == 1 ? 1 : 2);
    GroupDecrypt d = Open(bob, me, sealed);
    ASSERT_FALSE(d.Err) << d.Err.Text();
    EXPECT_EQ(d.Plaintext, "fmt");
  }
}

TEST_F(Group, OpeningErrors) {
  Distribute(NewKey(7));
  Chunks good = Seal(bob, "x");
  // Each edit spoils one thing in a message that would otherwise open.
  struct Case {
    const char* name;
    std::function<void(Chunks&)> edit;
    std::string error;
    // The group key id reported along with the error: 99 (0x63) or 7 once both ids have been read,
    // 0 when a chunk is missing or an id cannot be decoded. A bad sender id gives 0 even though
    // the group key id is intact.
    int64_t id;
  };
  // The two bad ids are valid base64 of the wrong length: "AAA=" is two bytes and "AAAAAAA=" is
  // five, where four are required.
  const Case cases[] = {
      {"key not held", [](Chunks& c) { c[4] = base::Base64Encode(std::string("\0\0\0\x63", 4)); },
       "group key 99 not found", 99},
      {"unknown sender", [](Chunks& c) { c[3] = base::Base64Encode(std::string("\0\0\0\x2d", 4)); },
       "missing public key for sender 45", 7},
      {"four chunks", [](Chunks& c) { c.pop_back(); }, "not enough chunks", 0},
      {"bad sender id", [](Chunks& c) { c[3] = "AAA="; },
       "failed to decode sender key id: invalid key id length", 0},
      {"bad group key id", [](Chunks& c) { c[4] = "AAAAAAA="; },
       "failed to decode group key id: invalid key id length", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that the edits do not add up.
    Chunks chunks = good;
    c.edit(chunks);
    GroupDecrypt d = Open(me, bob, chunks);
    EXPECT_EQ(d.Err.Text(), c.error);
    EXPECT_EQ(d.GroupKeyID, c.id);
  }
  // Damaged body: both formats fail, both causes named.
  Chunks bad = good;
  std::string body = Unb64(bad[1]);
  // Flipping one bit and encoding again keeps the chunk valid base64, so the failure comes from
  // decryption and not from decoding.
  body[3] ^= 1;
  bad[1] = base::Base64Encode(body);
  GroupDecrypt d = Open(me, bob, bad);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // wording of the cause itself is left open.
  EXPECT_EQ(d.Err.Text().rfind("V2 decrypt failed: ", 0), 0u) << d.Err.Text();
  EXPECT_NE(d.Err.Text().find("; V1 fallback also failed: "), std::string::npos);
  EXPECT_EQ(d.GroupKeyID, 7);
}

TEST_F(Group, SealingWithoutAKeyUsesUpASequenceNumber) {
  // No key has been unwrapped yet, so this fails, but it has already taken number 1 for the chat.
  auto r = me.m.EncryptGroupMessageRaw(kChat, me.mid, 0, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "e2ee key not loaded for group " + kChat);
  EXPECT_TRUE(base::Is(r.error(), kErrKeyNotLoaded));
  Distribute(NewKey(7));
  std::string nonce = Unb64(Seal(me, "y")[2]);
  // The first eight bytes of chunk 2 are the sequence number, big-endian. It is 2 here, although
  // this is the first seal to succeed. The explicit length keeps the zero bytes.
  EXPECT_EQ(nonce.substr(0, 8), std::string("\0\0\0\0\0\0\0\x02", 8));
}

TEST_F(Group, UnwrapAndWrapErrors) {
  auto records = NewKey(7);
  struct Case {
    const char* name;
    // Each edit breaks one field of a good record: the creator's key id, the receiver's key id, or
    // the wrapped copy.
    std::function<void(line::E2EEGroupSharedKey&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"creator key unknown", [](line::E2EEGroupSharedKey& k) { k.CreatorKeyID = 77; },
       "missing creator public key for 77"},
      {"no own key for the copy", [](line::E2EEGroupSharedKey& k) { k.ReceiverKeyID = 31; },
       "missing my private key for 31"},
      {"copy not base64", [](line::E2EEGroupSharedKey& k) { k.EncryptedSharedKey = "%"; },
       "failed to unwrap group key: invalid encrypted group shared key: illegal base64 data at "
       "input byte 0"},
      {"copy of a bad length",
       [](line::E2EEGroupSharedKey& k) { k.EncryptedSharedKey = base::Base64Encode("short"); },
       "failed to unwrap group key: ltsm: invalid wrapped group key length (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    line::E2EEGroupSharedKey k = records[0];
    c.edit(k);
    GroupKeyUnwrap u = me.m.UnwrapGroupSharedKey(kChat, k);
    EXPECT_EQ(u.Err.Text(), c.error);
    EXPECT_EQ(u.Key, 0);
    // A failed unwrap must leave no key behind. The cases also depend on this: if key 7 were held,
    // the next record would succeed without its bad field being looked at.
    EXPECT_FALSE(me.m.HasGroupKey(kChat, 7));
  }
  // The missing own key can be found by type as well as by text, so a caller can learn which id is
  // missing. The lambda makes the edited record in place.
  EXPECT_NE(base::As<MissingOwnKeyError>(me.m.UnwrapGroupSharedKey(kChat,
                                                                   [&] {
                                                                     auto k = records[0];
                                                                     k.ReceiverKeyID = 31;
                                                                     return k;
                                                                   }())
                                             .Err),
            nullptr);

  // Wrapping needs an own key, so a manager without one fails even though the member's key is
  // good.
  Manager keyless;
  EXPECT_EQ(keyless.WrapRegistrationGroupKey({me.key.public_b64}).error().Text(),
            "my E2EE key not loaded");
  // One unusable member key fails the whole call, so the caller never gets a list with a gap in
  // it.
  EXPECT_EQ(me.m.WrapRegistrationGroupKey({me.key.public_b64, "!!"}).error().Text(),
            "invalid member public key: cannot decode peer public key (starts with \"!!\"): tried "
            "base64 std/url/raw, hex");
}

TEST_F(Group, ClosedManager) {
  auto records = NewKey(7);
  Distribute(records);
  // Sealed by bob before me closes, so that the message itself is good and the close is the one
  // reason it cannot be opened.
  Chunks c = Seal(bob, "x");
  me.m.Close();
  const std::string closed = "crypto runner closed";
  // A yes-or-no question has no way to report an error, so a closed manager answers false.
  EXPECT_FALSE(me.m.HasGroupKey(kChat, 7));
  EXPECT_EQ(me.m.UnwrapGroupSharedKey(kChat, records[0]).Err.Text(), closed);
  EXPECT_EQ(me.m.EncryptGroupMessageRaw(kChat, me.mid, 0, "x").error().Text(), closed);
  EXPECT_EQ(Open(me, bob, c).Err.Text(), closed);
  EXPECT_EQ(me.m.WrapRegistrationGroupKey({bob.key.public_b64}).error().Text(), closed);
  EXPECT_EQ(me.m.GroupNativeObjects(), 0);
}

// ---- the bound of group objects ----

// This account (key 10) and a creator (key 20) whose one wrapped copy is reused for every key:
// each unwrap under a new (chat, id) makes a new runner key.
class Eviction : public ::testing::Test {
 protected:
  // The creator does not register this account's key, since wrapping takes the public keys as
  // arguments. In the other direction, me needs key 20 to unwrap what the creator made.
  void SetUp() override {
    ASSERT_FALSE(me.LoadMyKey(mine.exported));
    me.RegisterPeerPublicKey(20, creator_key.public_b64);
    ASSERT_FALSE(creator.LoadMyKey(creator_key.exported));
    auto w = creator.WrapRegistrationGroupKey({mine.public_b64});
    ASSERT_TRUE(w.ok());
    // The record is a template. Unwrap copies it and replaces the id, while the key ids 20 and 10
    // must match the keys loaded above.
    record.GroupKeyID = 1;
    record.CreatorKeyID = 20;
    record.ReceiverKeyID = 10;
    record.EncryptedSharedKey = (*w)[0];
    record.SpecVersion = 2;
  }
  void Unwrap(const std::string& chat, int32_t id) {
    line::E2EEGroupSharedKey k = record;
    k.GroupKeyID = id;
    GroupKeyUnwrap u = me.UnwrapGroupSharedKey(chat, k);
    ASSERT_FALSE(u.Err) << u.Err.Text();
    // Checked after every unwrap, so going over the bound shows at the step where it happens and
    // not just at the end.
    ASSERT_LE(me.GroupNativeObjects(), kMaxGroupNativeObjects);
  }
  // Senders with public keys of their own, for channels of one group key.
  void RegisterSenders(int64_t first, int n) {
    // Seeded with the first id, so each run registers the same keys.
    std::mt19937_64 rng(static_cast<uint64_t>(first));
    for (int i = 0; i < n; ++i) {
      // 32 random bytes serve as a public key. No private half is made, because these senders only
      // need channels and never seal anything.
      std::string pub(32, '\0');
      for (char& b : pub) b = static_cast<char>(rng());
      me.RegisterPeerPublicKey(first + i, base::Base64Encode(pub));
    }
  }
  static std::string Chat(int i) { return "c" + std::to_string(i); }

  TestKey mine = NewTestKey(10), creator_key = NewTestKey(20);
  Manager me, creator;
  line::E2EEGroupSharedKey record;
};

TEST_F(Eviction, BoundAcrossManyChats) {
  ManagerTestPeer inside(me);
  // c0 holds one key with 100 channels; 3995 more chats one key each: 4096 objects.
  Unwrap(Chat(0), 1);
  RegisterSenders(1000, 100);
  // Every channel counts as an object like the key itself, so c0 now stands for 1 + 100 = 101.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(inside.EnsureGroupChannel(Chat(0), 1, 1000 + i).ok());
  for (int i = 1; i <= 3995; ++i) Unwrap(Chat(i), 1);
  // 101 + 3995 = 4096, exactly the bound, and nothing has been dropped yet.
  ASSERT_EQ(me.GroupNativeObjects(), 4096);
  // Asking for a key is not a use: c0 stays the oldest and is the one to go next.
  ASSERT_TRUE(me.HasGroupKey(Chat(0), 1));
  size_t runner_objects = me.runner().ObjectCount();

  // One more key: the least recently used (c0) goes, with its 100 channels.
  Unwrap(Chat(5000), 1);
  EXPECT_FALSE(me.HasGroupKey(Chat(0), 1));
  // Eviction drops a whole key with its channels, so the count falls well below the bound, to
  // 3996.
  EXPECT_EQ(me.GroupNativeObjects(), 4096 + 1 - 101);
  // The runner's own count falls by the same 101, so the objects are really destroyed and not
  // merely forgotten by the manager.
  EXPECT_EQ(me.runner().ObjectCount(), runner_objects + 1 - 101);
  EXPECT_EQ(inside.GroupChannels(Chat(0), 1), 0u);
  // The chat's only key is gone, and with it the latest id and the format. Otherwise sealing would
  // look for a key that no longer exists.
  EXPECT_FALSE(inside.LatestGroupKey(Chat(0)).has_value());
  EXPECT_FALSE(inside.GroupSpecVersion(Chat(0)).has_value());
  auto r = me.EncryptGroupMessageRaw(Chat(0), "me", 0, "x");
  EXPECT_TRUE(base::Is(r.error(), kErrKeyNotLoaded));

  // Back at the bound; then c1 (now the oldest) is used, so c2 goes instead.
  for (int i = 1; i <= 100; ++i) Unwrap(Chat(5000 + i), 1);
  // 3996 + 100 = 4096.
  ASSERT_EQ(me.GroupNativeObjects(), 4096);
  ASSERT_EQ(inside.LRU().front(), std::make_pair(Chat(1), int64_t{1}));
  ASSERT_TRUE(me.EncryptGroupMessageRaw(Chat(1), "me", 0, "keeps c1").ok());  // +1 channel
  EXPECT_TRUE(me.HasGroupKey(Chat(1), 1));
  // The new channel of c1 makes 4097. Sealing counts as a use and has moved c1 to the end, so c2
  // is the oldest and its one object is dropped.
  EXPECT_FALSE(me.HasGroupKey(Chat(2), 1));
  EXPECT_EQ(me.GroupNativeObjects(), 4096);
  EXPECT_EQ(inside.LRU().back(), std::make_pair(Chat(1), int64_t{1}));
  // Each chat here holds a single key, so the order of use has as many entries as there are chats.
  EXPECT_EQ(inside.LRU().size(), inside.ChatsWithKeys());
}

// Opening remembers the last key and channel it used; an evicted key must not open from that
// memory, and the same key unwrapped again opens with its new channel.
TEST_F(Eviction, AnEvictedKeyNoLongerOpens) {
  // The creator has to take part in the chat to seal a message, so it needs the public keys and a
  // copy of the group key for itself.
  creator.RegisterPeerPublicKey(10, mine.public_b64);
  creator.RegisterPeerPublicKey(20, creator_key.public_b64);
  // Both copies come from one call, since each call makes a new group key. The fixture's record
  // holds a key wrapped for this account alone.
  auto w = creator.WrapRegistrationGroupKey({mine.public_b64, creator_key.public_b64});
  ASSERT_TRUE(w.ok());
  line::E2EEGroupSharedKey mine_copy = record, creator_copy = record;
  mine_copy.EncryptedSharedKey = (*w)[0];
  creator_copy.ReceiverKeyID = 20;
  creator_copy.EncryptedSharedKey = (*w)[1];
  const std::string chat = "cevicted";
  ASSERT_FALSE(me.UnwrapGroupSharedKey(chat, mine_copy).Err);
  ASSERT_FALSE(creator.UnwrapGroupSharedKey(chat, creator_copy).Err);
  auto chunks = creator.EncryptGroupMessageRaw(chat, "ucreator", 0, "hello");
  ASSERT_TRUE(chunks.ok());
  line::Message m = TestMessage("ucreator", chat, *chunks);
  // The first opening fills the memory of the last key and channel; the second can open from it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(me.DecryptGroupMessage(m, chat).Plaintext, "hello");

  // The chat holds a key and a channel, so 2 + 4094 reaches 4096 and the last unwrap passes the
  // bound. The chat is the oldest by then and is evicted.
  for (int i = 1; i <= 4095; ++i) Unwrap(Chat(i), 1);
  ASSERT_FALSE(me.HasGroupKey(chat, 1));
  EXPECT_EQ(me.DecryptGroupMessage(m, chat).Err.Text(), "group key 1 not found");

  // The same record gives a new handle under the old chat and id, so a memory that went by chat
  // and id alone would lead to the destroyed channel.
  ASSERT_FALSE(me.UnwrapGroupSharedKey(chat, mine_copy).Err);
  GroupDecrypt again = me.DecryptGroupMessage(m, chat);
  EXPECT_FALSE(again.Err) << again.Err.Text();
  EXPECT_EQ(again.Plaintext, "hello");
}

TEST_F(Eviction, OneKeyLargerThanTheBoundStays) {
  ManagerTestPeer inside(me);
  Unwrap(Chat(0), 1);
  RegisterSenders(100000, 4100);
  for (int i = 0; i < 4100; ++i) {
    ASSERT_TRUE(inside.EnsureGroupChannel(Chat(0), 1, 100000 + i).ok()) << i;
  }
  // 1 + 4100 = 4101 is above 4096. The key in use is the only one held, so there is no older one
  // to drop, and it is kept with all its channels.
  EXPECT_EQ(me.GroupNativeObjects(), 4101);
  EXPECT_TRUE(me.HasGroupKey(Chat(0), 1));
  EXPECT_EQ(inside.GroupChannels(Chat(0), 1), 4100u);
}

// Many chats sharing key ids, keys held, used and evicted in a random but fixed order: the
// manager's order of use and its lookups agree with a plain list at every step (the indexes
// move entries around on every removal).
TEST_F(Eviction, OrderAndLookupsFollowAPlainList) {
  ManagerTestPeer inside(me);
  std::vector<std::pair<std::string, int64_t>> model;  // least recently used first
  // The list's version of a use: take the pair out if it is there and add it at the end, so the
  // front stays the oldest.
  auto touch = [&](const std::string& chat, int64_t id) {
    auto it = std::find(model.begin(), model.end(), std::make_pair(chat, id));
    if (it != model.end()) model.erase(it);
    model.emplace_back(chat, id);
  };
  // The fixed seed makes a failure at some step repeatable.
  std::mt19937_64 rng(11);
  gen::Handle fake = 1 << 20;  // handles the runner does not hold: destroying them does nothing
  for (int step = 0; step < 12000; ++step) {
    // 3000 chats with three ids each give 9000 pairs, more than twice the bound of 4096, so keys
    // are both met again and evicted many times.
    const std::string chat = Chat(static_cast<int>(rng() % 3000));
    const int64_t id = static_cast<int64_t>(rng() % 3) + 1;
    // A pair that is held is only used; any other is added. Both sides take the same branch, as
    // long as the manager's lookup agrees with the list.
    if (me.HasGroupKey(chat, id)) {
      inside.Touch(chat, id);
      touch(chat, id);
      continue;
    }
    inside.HoldWithoutEviction(chat, id, ++fake);
    touch(chat, id);
    // Adding and evicting are separate calls here, and the list is cut down right after in the
    // same way, one oldest pair at a time.
    ASSERT_FALSE(inside.Evict());
    while (model.size() > static_cast<size_t>(kMaxGroupNativeObjects)) model.erase(model.begin());
    // Comparing thousands of entries at each step would be slow, so it is done every 1000 steps
    // and at each of the last 99.
    if (step % 1000 == 0 || step > 11900) {
      ASSERT_EQ(inside.LRU(), model) << step;
      for (const auto& [c, k] : model) ASSERT_TRUE(me.HasGroupKey(c, k)) << c << " " << k;
    }
  }
  // The keys have no channels, so objects and keys are the same number.
  EXPECT_EQ(me.GroupNativeObjects(), kMaxGroupNativeObjects);
  // What went is gone from the lookups as well.
  size_t held = 0;
  // The checks above show that what the list has is held. Counting over all 9000 pairs shows the
  // reverse, that nothing else is still found.
  for (int c = 0; c < 3000; ++c) {
    for (int64_t k = 1; k <= 3; ++k) held += me.HasGroupKey(Chat(c), k) ? 1 : 0;
  }
  EXPECT_EQ(held, model.size());
}

}  // namespace
}  // namespace ferrovane::e2ee
