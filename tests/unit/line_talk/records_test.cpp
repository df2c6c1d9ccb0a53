// Decoders of the Talk call records, from canned reply structs.
#include "lineproto/line/records.h"

#include <gtest/gtest.h>

#include <map>

#include "canned.h"
#include "lineproto/thrift/more_compact.h"

namespace ferrovane::line {
namespace {

using testing::Bin;
using testing::S;
using testing::Strs;
using thrift::EntryList;
using thrift::Value;
using thrift::ValueList;

// Values are matched to members by field id alone. The creation time is an integer on the wire but
// a decimal text in the record, with 0 turned into an empty text.
TEST(DecodeProfile, AllFieldsAndZeroCreationTime) {
  thrift::Struct s = S({{1, Bin("u1")},
                        {3, Bin("alice")},
                        {12, Bin("JP")},
                        {20, Bin("Alice")},
                        {24, Bin("hi")},
                        {31, true},
                        {32, false},
                        {33, Bin("/p/1")},
                        {36, Strs({{"a", "b"}})},
                        {38, true},
                        {40, Bin("pid")},
                        {41, int8_t{3}},
                        {42, int64_t{0}}});
  Profile p = decodeProfile(s);
  EXPECT_EQ(p.Mid, "u1");
  EXPECT_EQ(p.UserID, "alice");
  EXPECT_EQ(p.RegionCode, "JP");
  EXPECT_EQ(p.DisplayName, "Alice");
  EXPECT_EQ(p.StatusMessage, "hi");
  EXPECT_TRUE(p.AllowSearchByUserID);
  EXPECT_FALSE(p.AllowSearchByEmail);
  EXPECT_EQ(p.PicturePath, "/p/1");
  EXPECT_EQ(p.StatusMessageContentMetadata, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_TRUE(p.NFTProfile);
  EXPECT_EQ(p.ProfileID, "pid");
  EXPECT_EQ(p.ProfileType, 3);
  EXPECT_EQ(p.CreatedTimeMillis, "") << "0 leaves the creation time empty";
  // A struct holding only field 42 decodes too, so the other fields may be missing.
  EXPECT_EQ(decodeProfile(S({{42, int64_t{1700000000000}}})).CreatedTimeMillis, "1700000000000");
}

// Each map value is a struct whose field 3 holds the contact. Three of the four entries lack that
// shape in different ways: no field 3, a field 3 that is no struct, and a value that is no struct.
// They are skipped without spoiling the good one.
TEST(DecodeContacts, MapKeyDecidesAndEntriesWithoutAContactAreLeftOut) {
  thrift::Struct result = S({{1, EntryList{
                                     {Bin("u-key"), S({{3, S({{
                                                                  1,
                                                                  Bin("u-other"),
                                                              },
                                                              {22, Bin("Bob")},
                                                              {27, Bin("Bobby")},
                                                              {26, Bin("s")},
                                                              {37, Bin("/b")}})}})},
                                     {Bin("u-no-3"), S({{2, S({{1, Bin("x")}})}})},
                                     {Bin("u-3-not-struct"), S({{3, Bin("x")}})},
                                     {Bin("u-value-not-struct"), Bin("x")},
                                 }}});
  ContactsResponse r = decodeContactsResponse(&result);
  ASSERT_EQ(r.Contacts.size(), 1u);
  // The lookup uses the map key "u-key", although the contact's own field 1 says "u-other". Both
  // are kept: the key indexes the result and Mid keeps the inner value.
  const Contact& c = r.Contacts.at("u-key").Contact;
  EXPECT_EQ(c.Mid, "u-other");
  EXPECT_EQ(c.DisplayName, "Bob");
  EXPECT_EQ(c.EffectiveDisplayName(), "Bobby");
  EXPECT_EQ(c.StatusMessage, "s");
  EXPECT_EQ(c.PicturePath, "/b");

  // A null result and a field 1 that is no map both give an empty response, not a failure.
  EXPECT_TRUE(decodeContactsResponse(nullptr).Contacts.empty());
  thrift::Struct noMap = S({{1, Bin("x")}});
  EXPECT_TRUE(decodeContactsResponse(&noMap).Contacts.empty());
}

TEST(Contact, EffectiveDisplayName) {
  // With the overriding name empty, the contact's own name is the effective one. Once an override
  // is set, it wins.
  Contact c{"u", "Own", "", "", ""};
  EXPECT_EQ(c.EffectiveDisplayName(), "Own");
  c.DisplayNameOverridden = "Given";
  EXPECT_EQ(c.EffectiveDisplayName(), "Given");
}

// The two extras follow different rules. Field 2 of any type, even int32 0, marks a peer chat,
// while field 1 marks a group only if it is a struct.
TEST(DecodeChat, ExtraParts) {
  struct Case {
    const char* name;
    thrift::Struct extra;
    bool group;
    bool peer;
  };
  const Case cases[] = {
      {"peer extra from field 2 of any type", S({{2, int32_t{0}}}), false, true},
      {"peer extra from an empty struct", S({{2, S({})}}), false, true},
      {"group extra only from a struct", S({{1, Bin("x")}}), false, false},
      {"both", S({{1, S({})}, {2, S({})}}), true, true},
      {"neither", S({}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chat chat = decodeChat(S({{8, c.extra}}));
    EXPECT_EQ(chat.Extra.GroupExtra.has_value(), c.group);
    EXPECT_EQ(chat.Extra.PeerExtra.has_value(), c.peer);
  }
  // Without field 8 there is no extra struct to look into, and the group extra must stay unset.
  EXPECT_FALSE(decodeChat(S({})).Extra.GroupExtra.has_value());
}

TEST(DecodeChat, GroupFieldsAndMemberSets) {
  // Field 4 is a map used as a set: only its keys become member mids. The values differ on
  // purpose, 1 for "u1" and an empty Value for "u2", and both members must appear.
  thrift::Struct group = S({{1, Bin("u-creator")},
                            {2, true},
                            {3, Bin("ticket")},
                            {4, EntryList{{Bin("u1"), int64_t{1}}, {Bin("u2"), Value()}}},
                            {6, true},
                            {7, false},
                            {8, true}});
  // No favorite timestamp is supplied, and it must then read "0", unlike a profile's zero creation
  // time, which reads as empty.
  Chat c = decodeChat(S({{1, int32_t{0}},
                         {2, Bin("c1")},
                         {3, int64_t{1700}},
                         {4, true},
                         {6, Bin("Team")},
                         {7, Bin("/g")},
                         {8, S({{1, group}})}}));
  EXPECT_EQ(c.ChatMid, "c1");
  EXPECT_EQ(c.CreatedTime, "1700");
  EXPECT_EQ(c.FavoriteTimestamp, "0");
  EXPECT_TRUE(c.NotificationDisabled);
  EXPECT_EQ(c.ChatName, "Team");
  EXPECT_EQ(c.PicturePath, "/g");
  // The assertion stops the test here if the extra is unset, since the next line dereferences the
  // optional.
  ASSERT_TRUE(c.Extra.GroupExtra.has_value());
  const GroupExtra& g = *c.Extra.GroupExtra;
  EXPECT_EQ(g.CreatorMid, "u-creator");
  EXPECT_TRUE(g.PreventedByTicket);
  EXPECT_EQ(g.InvitationTicket, "ticket");
  EXPECT_EQ(g.MemberMids, (FlexibleMidMap{"u1", "u2"}));
  EXPECT_TRUE(g.InviteeMids.empty()) << "a group always has the (possibly empty) invitee set";
  EXPECT_TRUE(g.AddFriendDisabled);
  EXPECT_FALSE(g.TicketDisabled);
  EXPECT_TRUE(g.AutoName);
  EXPECT_TRUE(g.PreventedMids.empty());
}

// Field 4 becomes a pair of decimal texts, so 1700 and 600001 give "1700" and "600001". A zero in
// field 5 means no last seen message and gives an empty text, while a missing unread count gives
// "0".
TEST(DecodeMessageBox, EdgeCases) {
  thrift::Struct box = S({{1, Bin("c1")},
                          {2, int32_t{2}},
                          {4, S({{1, int64_t{1700}}, {2, int64_t{600001}}})},
                          {5, int64_t{0}},
                          {7, ValueList{Bin("junk"), S({{4, Bin("m1")}}), S({{4, Bin("m2")}})}}});
  MessageBox b = decodeMessageBox(box);
  EXPECT_EQ(b.ID, "c1");
  EXPECT_EQ(b.MidType, 2);
  ASSERT_TRUE(b.LastDeliveredMessageID.has_value());
  EXPECT_EQ(*b.LastDeliveredMessageID, (MessageIDWrapper{"1700", "600001"}));
  EXPECT_EQ(b.LastSeenMessageID, "");
  EXPECT_EQ(b.UnreadCount, "0");
  // The list had three elements. "junk" is no struct and is dropped, so "m2" moves to index 1.
  ASSERT_EQ(b.LastMessages.size(), 2u);
  EXPECT_EQ(b.LastMessages[1].ID, "m2");

  // A field 4 that is no struct leaves the last delivered id unset, and the remaining fields are
  // still decoded.
  MessageBox other = decodeMessageBox(S({{4, Bin("x")}, {5, int64_t{42}}, {6, int32_t{3}}}));
  EXPECT_FALSE(other.LastDeliveredMessageID.has_value());
  EXPECT_EQ(other.LastSeenMessageID, "42");
  EXPECT_EQ(other.UnreadCount, "3");
}

TEST(DecodeListReplies, IncompleteRepliesGiveEmptyResults) {
  EXPECT_TRUE(decodeGetChatsResponse(nullptr).Chats.empty());
  // The integer between the two chats is skipped, and the chats around it keep their order.
  thrift::Struct chats = S({{1, ValueList{S({{2, Bin("c1")}}), int32_t{1}, S({{2, Bin("c2")}})}}});
  GetChatsResponse r = decodeGetChatsResponse(&chats);
  ASSERT_EQ(r.Chats.size(), 2u);
  EXPECT_EQ(r.Chats[0].ChatMid, "c1");
  EXPECT_EQ(r.Chats[1].ChatMid, "c2");

  MessageBoxesResponse empty = decodeMessageBoxesResponse(nullptr);
  EXPECT_TRUE(empty.MessageBoxes.empty());
  EXPECT_FALSE(empty.HasNext);
  thrift::Struct boxes = S({{1, ValueList{S({{1, Bin("c9")}})}}, {2, true}});
  MessageBoxesResponse br = decodeMessageBoxesResponse(&boxes);
  ASSERT_EQ(br.MessageBoxes.size(), 1u);
  EXPECT_EQ(br.MessageBoxes[0].ID, "c9");
  EXPECT_TRUE(br.HasNext);

  EXPECT_TRUE(decodeMessageList({}).empty());
}

// A packed (more-compact) reply written by hand: the type symbols Huffman-coded into the header,
// then the values. Delta-coded numbers arrive as decimal texts, which the decoders must read as
// they read the integers of ordinary replies.
class PackedReply {
 public:
  enum Symbol { kString = 11, kList = 15, kRef = 17, kDelta = 16 };
  // Appends the code of each symbol to one bit string. No code is a prefix of another, so they
  // need no separators. A symbol missing from the table makes at() throw.
  void Types(std::initializer_list<int> symbols) {
    static const std::map<int, std::string> kCode = {
        {kString, "10100"}, {kList, "1100"}, {kRef, "100"}, {kDelta, "111"}};
    for (int sym : symbols) bits_ += kCode.at(sym);
  }
  // Writes seven bits at a time, lowest first, with the top bit set on every byte but the last.
  // 300 becomes ac 02, and 0 still takes one byte.
  void Uvarint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) body_ += static_cast<char>(v | 0x80);
    body_ += static_cast<char>(v);
  }
  // Zigzag coding keeps small negative numbers short by putting the sign in the lowest bit: 5
  // becomes 10 and -5 becomes 9. The left shift is done unsigned so that it cannot overflow.
  void Delta(int64_t d) {
    Uvarint((static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63));
  }
  void Byte(uint8_t b) { body_ += static_cast<char>(b); }
  void Text(const std::string& s) {
    Uvarint(s.size());
    body_ += s;
  }
  // Lead-in, header, a table of one id ("u" and 00..0f), then the root bitmap and the body.
  std::string Payload() const {
    std::string header;
    // Turns each eight bit characters into one byte. A lone kDelta, "111", is padded to "11100000"
    // and gives e0.
    for (size_t i = 0; i < bits_.size(); i += 8) {
      std::string byte = bits_.substr(i, 8);
      byte.resize(8, '0');  // left-over bits are ignored
      header += static_cast<char>(std::stoi(byte, nullptr, 2));
    }
    std::string p(3, '\0');
    // The header length is written as a single byte, so this helper suits only headers of up to
    // 255 bytes.
    p += static_cast<char>(header.size());
    p += header;
    p += '\x01';
    p += 'u';
    for (char c = 0; c < 16; ++c) p += c;
    p += '\x01';  // root bitmap: the call's result
    return p + body_;
  }

 private:
  // Types and values are gathered apart because the payload puts all type codes before the first
  // value. bits_ holds '0' and '1' characters, body_ holds raw bytes.
  std::string bits_, body_;
};

TEST(PackedReplies, DeltaCodedTimesAndRevisionsReadAsIntegers) {
  // A message list: two messages with from (a table reference), id, createdTime and
  // deliveredTime (both delta-coded against one running total).
  PackedReply list;
  // One symbol for the list, then four for each message in the order its values are written below.
  // The codes add up to 4 + 2 * 14 = 32 bits, so the header is exactly four bytes.
  list.Types({PackedReply::kList, PackedReply::kRef, PackedReply::kString, PackedReply::kDelta,
              PackedReply::kDelta, PackedReply::kRef, PackedReply::kString, PackedReply::kDelta,
              PackedReply::kDelta});
  list.Byte(0x2c);  // two elements of compact type 12 (struct)
  // The running total carries over from one message to the next: 1700000000000, then +5 gives
  // ...005, -5 returns to ...000, and +7 gives ...007.
  const int64_t deltas[2][2] = {{1700000000000, 5}, {-5, 7}};
  for (int m = 0; m < 2; ++m) {
    // Bitmap of the fields present in this message: 1, 4, 5 and 6, written as 2 + 16 + 32 + 64 =
    // 114. The values must follow in the same order.
    list.Uvarint((1 << 1) | (1 << 4) | (1 << 5) | (1 << 6));
    // Index 0 points to the only id in the payload's table, so both messages share one sender.
    list.Uvarint(0);
    list.Text("10" + std::to_string(m + 1));
    list.Delta(deltas[m][0]);
    list.Delta(deltas[m][1]);
  }
  auto r = thrift::ReadMoreCompact(list.Payload());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<Message> got = decodeMessageList(r->List(0));
  ASSERT_EQ(got.size(), 2u);
  // The table stores the id as 'u' and 16 raw bytes, which the reader expands to 'u' and 32 hex
  // digits.
  EXPECT_EQ(got[0].From, "u000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(got[0].ID, "101");
  EXPECT_EQ(got[0].CreatedTime, "1700000000000");
  EXPECT_EQ(got[0].DeliveredTime, "1700000000005");
  EXPECT_EQ(got[1].ID, "102");
  EXPECT_EQ(got[1].CreatedTime, "1700000000000");
  EXPECT_EQ(got[1].DeliveredTime, "1700000000007");

  // A revision as the whole result, as getLastOpRevision and the sync calls return it.
  PackedReply rev;
  rev.Types({PackedReply::kDelta});
  rev.Delta(123456789012);
  auto r2 = thrift::ReadMoreCompact(rev.Payload());
  ASSERT_TRUE(r2.ok()) << r2.error().Text();
  // The first delta counts from zero, so it is the revision itself. I64 must return it as a number
  // although it was delta-coded.
  EXPECT_EQ(r2->I64(0), 123456789012);
}

}  // namespace
}  // namespace ferrovane::line
