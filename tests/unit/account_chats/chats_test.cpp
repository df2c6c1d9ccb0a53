// The read side against a fake service: name lookups in batches with their hour in the cache,
// the chat list over pages of boxes (both readings of a page's start), its order and its
// records, history pages around their anchor, and read marks.
#include "bridge/account/chats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "lineproto/line/decimal_text.h"

namespace ferrovane::bridge {
namespace {

using namespace std::chrono_literals;

// The account's own id. side() hands it to wire, so messages from it come out as FromMe.
const std::string kMe = "u" + std::string(32, 'f');

// Pads to 33 characters, so Id('u', 7) is a 'u', 31 zeros and a 7. The kind letter decides whether
// an id is looked up as a user or as a chat.
std::string Id(char kind, int n) {
  std::string digits = std::to_string(n);
  return std::string(1, kind) + std::string(32 - digits.size(), '0') + digits;
}

// The time is stored as decimal text, so the code under test has to parse it.
line::Message Msg(const std::string& id, const std::string& from, const std::string& to, int64_t at,
                  const std::string& text = "") {
  line::Message m;
  m.ID = id;
  m.From = from;
  m.To = to;
  m.CreatedTime = std::to_string(at);
  m.Text = text;
  return m;
}

// With `delivered` at 0 the box has no delivery record at all, which differs from a delivery at
// time 0. `unread` is text so that a test can pass one that does not parse.
line::MessageBox Box(const std::string& id, int64_t delivered, std::vector<line::Message> last,
                     const std::string& unread = "0") {
  line::MessageBox b;
  b.ID = id;
  if (delivered != 0)
    b.LastDeliveredMessageID = line::MessageIDWrapper{std::to_string(delivered), "1"};
  b.UnreadCount = unread;
  b.LastMessages = std::move(last);
  return b;
}

// The service: known users and chats, a list of boxes served in pages of 100 (starting after or
// at the start box), history of one chat, and every call recorded.
class FakeCalls final : public ReadCalls {
 public:
  std::map<std::string, line::Contact> users;
  std::map<std::string, line::Chat> chats;
  std::vector<line::MessageBox> boxes;
  // When true, a page repeats the box named as its start; when false, it begins with the next one.
  // The caller must cope with both.
  bool pageStartsAtStartBox = false;
  size_t pageSize = 100;
  std::vector<line::Message> history;  // newest first, as the service answers
  // The same doubt for history: whether the answer to "before this message" contains that message.
  bool previousIncludesAnchor = true;

  std::vector<std::vector<std::string>> contactCalls, chatCalls;
  std::vector<std::string> boxStarts;
  // A call listed here is still recorded before it fails, so tests can count failed calls too.
  std::map<int, base::Error> failContactCall, failBoxPage;  // by call index, from 0
  struct HistoryCall {
    bool previous;
    std::string chat, time, id;
    int64_t count;
  };
  std::vector<HistoryCall> historyCalls;
  // Empty means no error; once set, both history calls fail with it.
  base::Error historyErr;
  std::vector<std::tuple<int64_t, std::string, std::string>> checked;

  base::Result<line::ContactsResponse> getContacts(const std::vector<std::string>& mids) override {
    // Taken before the call is recorded, so the first call has index 0.
    int n = static_cast<int>(contactCalls.size());
    contactCalls.push_back(mids);
    if (auto it = failContactCall.find(n); it != failContactCall.end()) return it->second;
    line::ContactsResponse r;
    for (const std::string& m : mids) {
      // An unknown id is left out of the answer rather than reported as an error.
      if (auto it = users.find(m); it != users.end())
        r.Contacts[m] = line::ContactWrapper{it->second};
    }
    return r;
  }
  base::Result<line::GetChatsResponse> getChats(const std::vector<std::string>& ids) override {
    chatCalls.push_back(ids);
    line::GetChatsResponse r;
    for (const std::string& id : ids) {
      if (auto it = chats.find(id); it != chats.end()) r.Chats.push_back(it->second);
    }
    return r;
  }
  base::Result<line::MessageBoxesResponse> getMessageBoxes(const std::string& start) override {
    int n = static_cast<int>(boxStarts.size());
    boxStarts.push_back(start);
    if (auto it = failBoxPage.find(n); it != failBoxPage.end()) return it->second;
    size_t from = 0;
    if (!start.empty()) {
      auto it = std::find_if(boxes.begin(), boxes.end(),
                             [&](const line::MessageBox& b) { return b.ID == start; });
      // With a start of box 99 the page begins at index 99 or 100, depending on the flag. A start
      // that is not in the list yields an empty page.
      from = static_cast<size_t>(it - boxes.begin()) + (pageStartsAtStartBox ? 0 : 1);
    }
    line::MessageBoxesResponse r;
    for (size_t i = from; i < boxes.size() && i < from + pageSize; ++i)
      r.MessageBoxes.push_back(boxes[i]);
    // Compares against the full page size: of 1,100 boxes, a page from 1000 is the last, while one
    // from 999 still has a box after it.
    r.HasNext = from + pageSize < boxes.size();
    return r;
  }
  base::Result<std::vector<line::Message>> recentMessages(const std::string& chat,
                                                          int64_t count) override {
    historyCalls.push_back({false, chat, "", "", count});
    if (historyErr) return historyErr;
    // Limited to what exists, since an iterator past the end would be undefined.
    return std::vector<line::Message>(history.begin(),
                                      history.begin() + std::min<size_t>(history.size(), count));
  }
  base::Result<std::vector<line::Message>> previousMessages(const base::Context&,
                                                            const std::string& chat,
                                                            const std::string& time,
                                                            const std::string& id,
                                                            int64_t count) override {
    historyCalls.push_back({true, chat, time, id, count});
    if (historyErr) return historyErr;
    // Nothing is collected until the anchor is met, so an unknown anchor gives an empty answer.
    // With history 9 to 1, anchor 7 and count 3, the answer is 7, 6, 5 or, without the anchor, 6,
    // 5, 4.
    std::vector<line::Message> out;
    bool past = false;
    for (const line::Message& m : history) {
      if (m.ID == id) {
        past = true;
        // `past` is already set, so skipping the anchor still lets the older messages through.
        if (!previousIncludesAnchor) continue;
      }
      if (past && static_cast<int64_t>(out.size()) < count) out.push_back(m);
    }
    return out;
  }
  base::Error sendChatChecked(int64_t seq, const std::string& chat,
                              const std::string& id) override {
    // Keeps the arguments in call order; the empty error returned below means success.
    checked.emplace_back(seq, chat, id);
    return {};
  }
};

// A service for tests of the list alone: the history and read-mark calls answer empty.
struct ListingCalls : ReadCalls {
  base::Result<std::vector<line::Message>> recentMessages(const std::string&, int64_t) override {
    return std::vector<line::Message>{};
  }
  base::Result<std::vector<line::Message>> previousMessages(const base::Context&,
                                                            const std::string&, const std::string&,
                                                            const std::string&, int64_t) override {
    return std::vector<line::Message>{};
  }
  base::Error sendChatChecked(int64_t, const std::string&, const std::string&) override {
    return {};
  }
};

class ReadSideTest : public ::testing::Test {
 protected:
  // Builds a new ReadSide for each call, but the lambdas capture the fixture, so sequence numbers
  // and log lines carry on from one to the next.
  ReadSide side() {
    return ReadSide{calls,
                    cache,
                    members,
                    [](const line::Message& m) {
                      // Stands in for decryption: the payload is the message's own text, so these
                      // tests need no keys.
                      return wire(
                          m, kMe,
                          [](const line::Message& x) {
                            Decrypted d;
                            d.payload = nlohmann::json{{"text", x.Text}};
                            return d;
                          },
                          nullptr);
                    },
                    [this] { return ++seq; },
                    [this](const std::string& l) { logs.push_back(l); }};
  }
  // The status is made from the service's name, not the overriding one, so a test can tell which
  // field an output came from.
  void AddUser(const std::string& mid, const std::string& name, const std::string& overridden = "",
               const std::string& picture = "") {
    line::Contact c;
    c.Mid = mid;
    c.DisplayName = name;
    c.DisplayNameOverridden = overridden;
    c.PicturePath = picture;
    c.StatusMessage = "status of " + name;
    calls.users[mid] = c;
  }
  // Without `groupExtra` the chat has no member record at all, which is not the same as a group
  // with no members.
  void AddGroup(const std::string& id, const std::string& name, int members, int invitees,
                bool groupExtra = true) {
    line::Chat c;
    c.ChatMid = id;
    c.ChatName = name;
    c.PicturePath = "/pic/" + name;
    if (groupExtra) {
      line::GroupExtra g;
      // Members and invitees come from separate number ranges, so no id is in both sets and
      // counting the wrong set shows in the total.
      for (int i = 0; i < members; ++i) g.MemberMids.insert(Id('u', 9000 + i));
      for (int i = 0; i < invitees; ++i) g.InviteeMids.insert(Id('u', 8000 + i));
      c.Extra.GroupExtra = g;
    }
    calls.chats[id] = c;
  }
  size_t contactMidsAsked() const {
    size_t n = 0;
    for (const auto& c : calls.contactCalls) n += c.size();
    return n;
  }

  // The order matters: the cache is built from the clock and the member counts, so both must be
  // declared before it.
  base::ManualClock clock;
  FakeCalls calls;
  MemberCounts members;
  ContactCache cache{clock, members};
  // Raised before use, so the first number handed out is 501.
  int64_t seq = 500;
  std::vector<std::string> logs;
};

TEST_F(ReadSideTest, LookupBatchesUsersAndChatsAndNamesContactsByTheirOwnNameFirst) {
  std::vector<std::string> ids;
  // 250 users make batches of 100, 100 and 50. Only the first two are known to the service.
  for (int i = 0; i < 250; ++i) ids.push_back(Id('u', i));
  AddUser(ids[0], "Bob", "Bobby", "/pic/bob");
  AddUser(ids[1], "Carol");
  std::string group = Id('c', 1), room = Id('R', 2);
  AddGroup(group, "Team", 3, 2);
  AddGroup(room, "Lunch", 0, 0, false);
  ids.push_back(group);
  ids.push_back("");  // dropped
  ids.push_back(room);

  // A null log function is accepted; failures would then go unreported.
  auto got = cache.lookup(ids, calls, nullptr);
  ASSERT_EQ(calls.contactCalls.size(), 3u);
  EXPECT_EQ(calls.contactCalls[0].size(), 100u);
  EXPECT_EQ(calls.contactCalls[1].size(), 100u);
  EXPECT_EQ(calls.contactCalls[2].size(), 50u);
  EXPECT_EQ(calls.contactCalls[2].back(), ids[249]) << "the ids in their order";
  ASSERT_EQ(calls.chatCalls.size(), 1u);
  // The group and the room share one call although their kinds differ, and the empty id between
  // them is gone.
  EXPECT_EQ(calls.chatCalls[0], (std::vector<std::string>{group, room}));

  EXPECT_EQ(got.size(), 4u) << "unknown mids are left out";
  // The overriding name wins over the service's own, while the status text still comes from the
  // contact.
  EXPECT_EQ(got[ids[0]], (Contact{ids[0], "Bobby", "/pic/bob", "status of Bob"}));
  EXPECT_EQ(got[ids[1]].Name, "Carol");
  EXPECT_EQ(got[group], (Contact{group, "Team", "/pic/Team", ""}));
  // Counting the two invitees as well would give 5.
  EXPECT_EQ(members.get(group), 3) << "members only, not invitees";
  EXPECT_EQ(members.get(room), std::nullopt) << "no group record, no count";
}

TEST_F(ReadSideTest, NamesAreCachedForAnHourThenFetchedAgain) {
  std::string bob = Id('u', 1), group = Id('c', 2);
  AddUser(bob, "Bob");
  AddGroup(group, "Team", 2, 0);
  cache.lookup({bob, group}, calls, nullptr);
  ASSERT_EQ(calls.contactCalls.size(), 1u);
  ASSERT_EQ(calls.chatCalls.size(), 1u);

  // Renamed at the service only, so the name returned shows whether it came from the cache or from
  // a new call.
  calls.users[bob].DisplayName = "Robert";
  // One millisecond short of the limit; the next step lands exactly on it, which fixes the
  // boundary: an age of one hour is already too old.
  clock.Advance(1h - 1ms);
  auto got = cache.lookup({bob, group}, calls, nullptr);
  EXPECT_EQ(calls.contactCalls.size(), 1u) << "no second lookup within the hour";
  EXPECT_EQ(calls.chatCalls.size(), 1u);
  EXPECT_EQ(got[bob].Name, "Bob");

  clock.Advance(1ms);
  got = cache.lookup({bob, group}, calls, nullptr);
  EXPECT_EQ(calls.contactCalls.size(), 2u) << "an entry an hour old counts as missing";
  EXPECT_EQ(calls.chatCalls.size(), 2u);
  EXPECT_EQ(got[bob].Name, "Robert");
}

TEST_F(ReadSideTest, AFailingBatchIsLoggedAndOnlyItsIdsStayUnresolved) {
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(Id('u', i));
    AddUser(ids.back(), "n" + std::to_string(i));
  }
  // Call 0 carries ids 0 to 99 and fails; call 1 carries the other 50 and succeeds, which gives
  // the 50 results below.
  calls.failContactCall[0] = base::Error::New("request getContactsV2 failed: boom");
  auto got = cache.lookup(ids, calls, [this](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(got.size(), 50u);
  EXPECT_FALSE(got.count(ids[0]));
  EXPECT_TRUE(got.count(ids[149]));
  // The line names the call and then the error, once for the batch and not once for each id.
  EXPECT_EQ(logs, (std::vector<std::string>{"getContactsV2: request getContactsV2 failed: boom"}));
  // Nothing was cached for the failed ids: the next lookup asks for them again.
  cache.lookup({ids[0]}, calls, nullptr);
  EXPECT_EQ(calls.contactCalls.back(), (std::vector<std::string>{ids[0]}));
}

// 1,100 chats on 11 full pages: the list has the first 1,000, each once, whichever way the
// service reads a page's start id.
TEST_F(ReadSideTest, ListChatsTakesTheFirstThousandChatsUnderEitherPageReading) {
  // Delivery times fall by one from box to box, so sorting by activity keeps the box order and
  // results can be compared by index.
  for (int i = 0; i < 1100; ++i) calls.boxes.push_back(Box(Id('u', i), 1'000'000 - i, {}));
  // If pages start after the start box, 10 pages of 100 give 1,000 chats. If they start at it,
  // each later page adds 99: ten pages give 100 + 9 * 99 = 991, so an eleventh is needed.
  struct Case {
    bool atStartBox;
    size_t pages;
  } cases[] = {{false, 10}, {true, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atStartBox ? "page starts at its start box" : "page starts after it");
    calls.pageStartsAtStartBox = c.atStartBox;
    // Both cases share the fake, so the first one's calls must not be counted in the second.
    calls.boxStarts.clear();
    auto got = side().ListChats();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 1000u);
    std::set<std::string> ids;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].ID, calls.boxes[i].ID);
      ids.insert((*got)[i].ID);
    }
    // A repeated start box that was not dropped would make this set smaller than the list.
    EXPECT_EQ(ids.size(), 1000u) << "every chat once";
    EXPECT_EQ(calls.boxStarts.size(), c.pages);
    EXPECT_EQ(calls.boxStarts[0], "");
    EXPECT_EQ(calls.boxStarts[1], calls.boxes[99].ID) << "the last box of the page";
  }
}

TEST_F(ReadSideTest, ListChatsEndsWhenTheServiceStopsGivingNewChats) {
  for (int i = 0; i < 5; ++i) calls.boxes.push_back(Box(Id('u', i), 100 - i, {}));
  // All five boxes fit on the first page. Asked again from the last box, the fake returns just
  // that box.
  calls.pageSize = 5;
  calls.pageStartsAtStartBox = true;
  // A service that says "more" for ever but repeats its last box only.
  struct Repeating final : ListingCalls {
    // Forwards to the fixture's fake, so the calls still land in its records.
    FakeCalls& f;
    explicit Repeating(FakeCalls& fc) : f(fc) {}
    base::Result<line::ContactsResponse> getContacts(const std::vector<std::string>& m) override {
      return f.getContacts(m);
    }
    base::Result<line::GetChatsResponse> getChats(const std::vector<std::string>& i) override {
      return f.getChats(i);
    }
    base::Result<line::MessageBoxesResponse> getMessageBoxes(const std::string& s) override {
      auto r = f.getMessageBoxes(s);
      // Overrides the honest answer; without a stop of its own, the caller would ask for ever.
      if (r.ok()) r->HasNext = true;
      return r;
    }
  } repeating(calls);
  ReadSide s = side();
  // Takes the parts side() built and swaps only the service.
  ReadSide r{repeating, s.contacts, s.members, s.wire, s.untrackedReqSeq, s.log};
  auto got = r.ListChats();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 5u);
  EXPECT_EQ(calls.boxStarts.size(), 2u) << "the page with nothing new ends the list";
}

TEST_F(ReadSideTest, AFailingPageFailsTheList) {
  for (int i = 0; i < 250; ++i) calls.boxes.push_back(Box(Id('u', i), 1000 - i, {}));
  // Index 1 is the second page. The 250 boxes would need three, so two recorded starts show that
  // the failure ends the paging.
  calls.failBoxPage[1] = base::Error::New("API error 500: ");
  auto got = side().ListChats();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "API error 500: ");
  EXPECT_EQ(calls.boxStarts.size(), 2u);
  // Names are looked up only after all pages are in.
  EXPECT_TRUE(calls.contactCalls.empty()) << "no names looked up for a list that failed";
}

TEST_F(ReadSideTest, ListChatsFillsEachChatAndSortsByLastActivityKeepingTiesInBoxOrder) {
  std::string bob = Id('u', 1), carol = Id('u', 2), team = Id('c', 3), room = Id('r', 4);
  AddUser(bob, "Bob", "Bobby", "/pic/bob");
  AddGroup(team, "Team", 4, 3);
  // Activity is the later of delivery and last message: 900 for bob, 700 for team, 800 for the
  // room and 600 for carol. That gives the order bob, room, team, carol, which is not the box
  // order.
  calls.boxes = {
      // a last message created at 500 but delivered at 900: the delivery counts
      Box(bob, 900, {Msg("11", bob, kMe, 500, "hi")}, "2"),
      // a message newer than the box's delivery: the message counts
      Box(team, 300, {Msg("12", carol, team, 700, "team")}, "x"),
      // no messages: the delivery alone
      Box(room, 800, {}),
      // unknown to the name lookup
      Box(carol, 0, {Msg("13", kMe, carol, 600, "to carol")}),
  };
  // Twenty chats without any activity, in an order no sort would make of them.
  for (int i = 0; i < 20; ++i) calls.boxes.push_back(Box(Id('u', 100 + (i * 7) % 20), 0, {}));

  auto got = side().ListChats();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 24u);
  std::vector<std::string> order;
  for (const Chat& c : *got) order.push_back(c.ID);
  std::vector<std::string> want = {bob, room, team, carol};
  for (int i = 0; i < 20; ++i) want.push_back(Id('u', 100 + (i * 7) % 20));
  EXPECT_EQ(order, want);

  const Chat& b = (*got)[0];
  EXPECT_EQ(b.Kind, "user");
  EXPECT_EQ(b.Name, "Bobby");
  EXPECT_EQ(b.Picture, "/pic/bob");
  EXPECT_EQ(b.Unread, 2);
  EXPECT_EQ(b.LastAt, 900);
  ASSERT_TRUE(b.LastMessage);
  EXPECT_EQ(b.LastMessage->Text, "hi");
  // For an incoming message the chat is the sender; carol's message below is outgoing, so there
  // the chat is the receiver.
  EXPECT_EQ(b.LastMessage->ChatID, bob);
  EXPECT_EQ(b.Members, 0);

  const Chat& r = (*got)[1];
  EXPECT_EQ(r.Kind, "room");
  EXPECT_EQ(r.LastAt, 800);
  EXPECT_FALSE(r.LastMessage);

  const Chat& t = (*got)[2];
  EXPECT_EQ(t.Kind, "group");
  EXPECT_EQ(t.Name, "Team");
  EXPECT_EQ(t.Members, 4);
  // The text "x" gives 0 and does not fail the list.
  EXPECT_EQ(t.Unread, 0) << "an unread count that does not parse";
  EXPECT_EQ(t.LastAt, 700);

  const Chat& c = (*got)[3];
  // Carol was never added, so her chat is listed without a name or picture instead of being
  // dropped.
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.Picture, "");
  EXPECT_TRUE(c.LastMessage->FromMe);
  EXPECT_EQ(c.LastMessage->ChatID, carol);

  // Compares the exact text, so member order counts. "members" is absent because a chat with one
  // user has a count of 0.
  EXPECT_EQ(b.toJson().dump(),
            R"({"id":")" + bob +
                R"(","kind":"user","name":"Bobby","picture":"/pic/bob","unread":2,"lastAt":900,)"
                R"("lastMessage":{"id":"11","chatId":")" +
                bob + R"(","from":")" + bob +
                R"(","fromMe":false,"at":500,"kind":"text","text":"hi","e2ee":false}})");
  // A quiet chat drops picture, lastAt and lastMessage, but keeps its empty name and its unread
  // count of 0.
  EXPECT_EQ((*got)[4].toJson().dump(),
            R"({"id":")" + (*got)[4].ID + R"(","kind":"user","name":"","unread":0})");
  EXPECT_EQ(t.toJson().value("members", 0), 4);
}

// History of one chat: ids 1 (oldest) to 9, at 10, 20, ... 90.
class HistoryTest : public ReadSideTest {
 protected:
  void SetUp() override {
    chat = Id('u', 7);
    // Filled from 9 down to 1 because the fake serves the newest first. Odd ids come from the
    // other side and even ids from the own account.
    for (int i = 9; i >= 1; --i) {
      calls.history.push_back(Msg(std::to_string(i), i % 2 ? chat : kMe, i % 2 ? kMe : chat, i * 10,
                                  "m" + std::to_string(i)));
    }
  }
  std::vector<std::string> Ids(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const Message& m : ms) out.push_back(m.ID);
    return out;
  }
  std::string chat;
};

TEST_F(HistoryTest, TheLimitAsksOneToAHundred) {
  struct Case {
    int64_t limit, asked;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {50, 50}, {100, 100}, {101, 100}, {500, 100}};
  // Limits are clamped to 1 to 100, so zero and negative values ask for one message and 500 asks
  // for 100.
  for (const Case& c : cases) {
    calls.historyCalls.clear();
    ASSERT_TRUE(side().Messages(base::Context::Background(), chat, "", 0, c.limit).ok());
    ASSERT_EQ(calls.historyCalls.size(), 1u);
    EXPECT_EQ(calls.historyCalls[0].count, c.asked) << "limit " << c.limit;
    calls.historyCalls.clear();
    // The anchor sends the same limit through previousMessages. The count stays as it is, with no
    // extra one for an anchor the service may include.
    ASSERT_TRUE(side().Messages(base::Context::Background(), chat, "5", 50, c.limit).ok());
    EXPECT_EQ(calls.historyCalls[0].count, c.asked) << "limit " << c.limit << " with an anchor";
  }
}

TEST_F(HistoryTest, NewestPageOldestFirstInTheRequestedChat) {
  auto got = side().Messages(base::Context::Background(), chat, "", 0, 3);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(calls.historyCalls.size(), 1u);
  EXPECT_FALSE(calls.historyCalls[0].previous);
  EXPECT_EQ(calls.historyCalls[0].chat, chat);
  // The service answers 9, 8, 7 and the result is reversed.
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"7", "8", "9"}));
  for (const Message& m : *got) EXPECT_EQ(m.ChatID, chat);
  // Index 1 is message 8; even ids are the own account's.
  EXPECT_TRUE((*got)[1].FromMe);
  EXPECT_EQ((*got)[2].Text, "m9");
}

TEST_F(HistoryTest, PagingBackJoinsThePagesWithoutTheAnchorUnderEitherReading) {
  // With the anchor included, the pages after 7, 8, 9 are 5, 6, then 3, 4, then 1, 2, as one slot
  // goes to the anchor. Without it they are 4, 5, 6 and 1, 2, 3. Both end with an empty page.
  for (bool includes : {true, false}) {
    SCOPED_TRACE(includes ? "the service includes the anchor" : "the service leaves it out");
    calls.previousIncludesAnchor = includes;
    calls.historyCalls.clear();
    std::vector<std::string> all;
    auto page = side().Messages(base::Context::Background(), chat, "", 0, 3);
    ASSERT_TRUE(page.ok());
    // The guard ends the loop if paging never reaches an empty page, so the test fails instead of
    // hanging.
    for (int guard = 0; guard < 20 && !page->empty(); ++guard) {
      std::vector<std::string> ids = Ids(*page);
      // Each page is older than those before it, so it goes in front.
      all.insert(all.begin(), ids.begin(), ids.end());
      // A copy, because the next line replaces the page this message lives in.
      const Message oldest = page->front();
      page = side().Messages(base::Context::Background(), chat, oldest.ID, oldest.At, 3);
      ASSERT_TRUE(page.ok());
      const auto& call = calls.historyCalls.back();
      EXPECT_TRUE(call.previous);
      EXPECT_EQ(call.id, oldest.ID);
      EXPECT_EQ(call.time, std::to_string(oldest.At));
      for (const Message& m : *page) EXPECT_NE(m.ID, oldest.ID) << "the anchor is never returned";
    }
    EXPECT_EQ(all, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  }
}

TEST_F(HistoryTest, ServiceErrorsPassThrough) {
  calls.historyErr = base::Error::New("LINE getRecentMessagesV2 TalkException failed: x");
  auto got = side().Messages(base::Context::Background(), chat, "", 0, 50);
  ASSERT_FALSE(got.ok());
  // The text arrives unchanged, with nothing put before it.
  EXPECT_EQ(got.error().Text(), "LINE getRecentMessagesV2 TalkException failed: x");
}

TEST_F(ReadSideTest, MarkReadSendsAnUntrackedSequenceNumber) {
  std::string chat = Id('c', 5);
  // An empty error converts to false, so this expects success.
  EXPECT_FALSE(side().MarkRead(chat, "77"));
  EXPECT_FALSE(side().MarkRead(chat, "78"));
  ASSERT_EQ(calls.checked.size(), 2u);
  // The fixture's counter starts at 500 and is raised before use, hence 501 and then 502.
  EXPECT_EQ(calls.checked[0], std::make_tuple(int64_t{501}, chat, std::string("77")));
  EXPECT_EQ(std::get<0>(calls.checked[1]), 502);
}

TEST(ContactJson, MembersInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ((Contact{"u1", "Bob", "/p", "hey"}).toJson().dump(),
            R"({"mid":"u1","name":"Bob","picture":"/p","statusMessage":"hey"})");
  // The id and the name stay even when empty; the picture and the status message are left out.
  EXPECT_EQ((Contact{"c1", "", "", ""}).toJson().dump(), R"({"mid":"c1","name":""})");
}

}  // namespace
}  // namespace ferrovane::bridge

namespace ferrovane::bridge {
namespace {

// Lookups from several requests at once, with the clock moving under them: every lookup gets
// every known id, whether from the cache or the service, and the member counts stay readable.
TEST(ContactCacheConcurrency, LookupsAtOnceShareTheCache) {
  struct Service final : ListingCalls {
    // Protects the call counter, the one thing the threads share in this service. getChats builds
    // its answer from its arguments alone.
    std::mutex mu;
    int contactCalls = 0;
    base::Result<line::ContactsResponse> getContacts(const std::vector<std::string>& m) override {
      std::lock_guard lock(mu);
      ++contactCalls;
      line::ContactsResponse r;
      for (const std::string& id : m) r.Contacts[id].Contact.DisplayName = "name " + id;
      return r;
    }
    base::Result<line::GetChatsResponse> getChats(const std::vector<std::string>& ids) override {
      line::GetChatsResponse r;
      for (const std::string& id : ids) {
        line::Chat c;
        c.ChatMid = id;
        c.ChatName = "chat " + id;
        c.Extra.GroupExtra = line::GroupExtra{};
        // Two members in every chat, so the right count is 2 whichever thread stored it.
        c.Extra.GroupExtra->MemberMids = {"u1", "u2"};
        r.Chats.push_back(c);
      }
      return r;
    }
    base::Result<line::MessageBoxesResponse> getMessageBoxes(const std::string&) override {
      return line::MessageBoxesResponse{};
    }
  } service;
  base::ManualClock clock;
  MemberCounts members;
  ContactCache cache(clock, members);
  std::vector<std::string> ids;
  // Every third id is a chat, which makes 50 chats and 100 users. Index 0 is a chat, so its member
  // count can be checked.
  for (int i = 0; i < 150; ++i) ids.push_back(Id(i % 3 ? 'u' : 'c', i));

  // Threads count mismatches here and the main thread checks the total once, which keeps the
  // failure output to one line.
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is by reference,
    // which holds because all threads are joined before the test returns.
    ts.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto got = cache.lookup(ids, service, nullptr);
        if (got.size() != ids.size()) ++wrong;
        // Thread and round pick different ids, so the names checked are spread over the list.
        if (got[ids[(t + round) % ids.size()]].Name.empty()) ++wrong;
        // A missing count is accepted here, but a wrong one is not.
        if (members.get(ids[0]).value_or(2) != 2) ++wrong;
      }
    });
  }
  std::thread ticker([&] {
    // Moves the clock 200 minutes in all, past the one-hour limit three times, so entries can
    // expire while lookups are under way.
    for (int i = 0; i < 20; ++i) clock.Advance(10min);
  });
  for (auto& th : ts) th.join();
  ticker.join();
  EXPECT_EQ(wrong.load(), 0);
  // With all lookups done the count must exist, so here a missing one fails.
  EXPECT_EQ(members.get(ids[0]), 2);
  // How often the service is asked depends on thread timing, so only the lower bound is fixed.
  EXPECT_GE(service.contactCalls, 1);
}

}  // namespace
}  // namespace ferrovane::bridge
