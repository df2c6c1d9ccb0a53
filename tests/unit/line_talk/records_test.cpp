// Decoders of the Talk call records, from canned reply structs.
#include "lineproto/line/records.h"

#include <gtest/gtest.h>

#include "canned.h"

namespace ferrovane::line {
namespace {

using testing::Bin;
using testing::S;
using testing::Strs;
using thrift::EntryList;
using thrift::Value;
using thrift::ValueList;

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
  EXPECT_EQ(decodeProfile(S({{42, int64_t{1700000000000}}})).CreatedTimeMillis, "1700000000000");
}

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
  const Contact& c = r.Contacts.at("u-key").Contact;
  EXPECT_EQ(c.Mid, "u-other");
  EXPECT_EQ(c.DisplayName, "Bob");
  EXPECT_EQ(c.EffectiveDisplayName(), "Bobby");
  EXPECT_EQ(c.StatusMessage, "s");
  EXPECT_EQ(c.PicturePath, "/b");

  EXPECT_TRUE(decodeContactsResponse(nullptr).Contacts.empty());
  thrift::Struct noMap = S({{1, Bin("x")}});
  EXPECT_TRUE(decodeContactsResponse(&noMap).Contacts.empty());
}

TEST(Contact, EffectiveDisplayName) {
  Contact c{"u", "Own", "", "", ""};
  EXPECT_EQ(c.EffectiveDisplayName(), "Own");
  c.DisplayNameOverridden = "Given";
  EXPECT_EQ(c.EffectiveDisplayName(), "Given");
}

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
  EXPECT_FALSE(decodeChat(S({})).Extra.GroupExtra.has_value());
}

TEST(DecodeChat, GroupFieldsAndMemberSets) {
  thrift::Struct group = S({{1, Bin("u-creator")},
                            {2, true},
                            {3, Bin("ticket")},
                            {4, EntryList{{Bin("u1"), int64_t{1}}, {Bin("u2"), Value()}}},
                            {6, true},
                            {7, false},
                            {8, true}});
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
  ASSERT_EQ(b.LastMessages.size(), 2u);
  EXPECT_EQ(b.LastMessages[1].ID, "m2");

  MessageBox other = decodeMessageBox(S({{4, Bin("x")}, {5, int64_t{42}}, {6, int32_t{3}}}));
  EXPECT_FALSE(other.LastDeliveredMessageID.has_value());
  EXPECT_EQ(other.LastSeenMessageID, "42");
  EXPECT_EQ(other.UnreadCount, "3");
}

TEST(DecodeListReplies, IncompleteRepliesGiveEmptyResults) {
  EXPECT_TRUE(decodeGetChatsResponse(nullptr).Chats.empty());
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

}  // namespace
}  // namespace ferrovane::line
