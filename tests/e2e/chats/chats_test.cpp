// "chats.list", "messages.list", "read" and "contacts.get" end to end: the real binary with a
// stored session against the simulator, whose peers seal with their own implementation. Both
// readings of a box page's start, of the history anchor, of rooms' member lists and of
// invitations; the order of the list, names with their hour in the cache (in process, on a
// manual clock), and what the service was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "harness.h"

namespace ferrovane::incoming {
namespace {

// Seeds chats, contacts and messages for a fresh account in the shared simulator, starts a host on
// that account, sends it JSON-RPC requests and compares both the answers and the service calls
// behind them. Each test gets its own account and a marker of the last request seen, so calls are
// counted per account and from a chosen point on. Tests seed first, then start the host, then ask.
// Where the service may behave in two ways, a test switches a simulator setting and expects the
// outcome that belongs to it, and the teardown puts the settings back.
class Chats : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim().error, "");
    acct = Account::Make();
    since = sim().Control("state").value("lastRequest", int64_t{0});
  }
  // The simulator outlives a test, so a leftover fault or a switched setting would change what the
  // next test sees. A setting that a new test switches needs its default added here.
  void TearDown() override {
    sim().Control("clearFaults");
    sim().Control("settings", {{"messageBoxPageStart", "after"},
                               {"previousMessagesAnchor", "include"},
                               {"roomMembers", "list"},
                               {"getChatsInvited", "include"},
                               {"messageBoxesInvited", "exclude"}});
  }
  Sim& sim() { return Sim::Get(); }

  // Assigning a new host while an old one is held builds the new one first and destroys the old
  // one after, so a test that starts twice resets the host in between. The assertion returns from
  // this helper alone; the test body goes on after a failure.
  void Start() {
    host = std::make_unique<BinaryHost>(*acct);
    ASSERT_TRUE(host->WaitState("ready", "connected")) << host->Log();
  }
  // One request and its answer line (other lines are kept in the host's lines).
  json Ask(Host& h, const std::string& method, const json& params = nullptr) {
    // One counter serves the whole process, so ids are not reused between tests or between the
    // binary and the in-process host, and an answer cannot be matched to the wrong request.
    static int next = 0;
    int id = ++next;
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params leaves the member out of the request altogether, which is how a call without
    // parameters is tested.
    if (!params.is_null()) req["params"] = params;
    EXPECT_TRUE(h.Send(req.dump()));
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = h.ReadLine(30s);
      if (!line) break;
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
      // kept with the other lines and fails the object check below.
      json j = json::parse(*line, nullptr, false);
      h.lines.push_back(j);
      // State notifications carry no id and are passed over. An error answer matches as well as a
      // result, so callers that expect success go through Result.
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty object returned; the caller carries on with neither a result nor an
    // error.
    ADD_FAILURE() << "no answer to " << method << "\n" << h.Log();
    return json::object();
  }
  json Ask(const std::string& method, const json& params = nullptr) {
    return Ask(*host, method, params);
  }
  // An error answer is recorded as a failure and comes back as null, whose size is 0, so a size
  // check in the test fails next instead of the code throwing here.
  json Result(const std::string& method, const json& params = nullptr) {
    json r = Ask(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", json());
  }
  // This account's requests of a Thrift method since the test (or `from`) began.
  json Calls(const std::string& method, int64_t from = -1) {
    // A negative `from` means the marker taken in SetUp. To count what a single request caused,
    // take Last() right before it and pass that. Anything but an array becomes an empty one, so
    // size and loops work on it.
    json r = sim().Control(
        "requests",
        {{"method", method}, {"account", acct->mid}, {"since", from < 0 ? since : from}});
    return r.is_array() ? r : json::array();
  }
  // Timestamps in the tests are built from the simulator's clock, so that offsets such as an hour
  // ahead hold against the times it gives its own messages.
  int64_t Now() { return sim().Control("state").value("now", int64_t{0}); }
  int64_t Last() { return sim().Control("state").value("lastRequest", int64_t{0}); }
  // The account's alias in front of the name keeps equal names of different accounts apart in the
  // shared simulator, while the display name stays as given.
  std::string NewUser(const std::string& name, const std::string& picture = "") {
    json u = sim().Control("addUser", {{"alias", acct->alias + name},
                                       {"name", name},
                                       {"picturePath", picture},
                                       {"statusMessage", name + " here"}});
    return u.value("mid", "");
  }
  std::string NewChat(const std::string& kind, const std::string& name, json members,
                      json invitees = json::array(), const std::string& picture = "") {
    // The account itself goes in front, so a chat made with two members has three. The parameter
    // is taken by value because of this insert, and it must be an array.
    members.insert(members.begin(), acct->alias);
    json c = sim().Control("addChat", {{"kind", kind},
                                       {"alias", acct->alias + name},
                                       {"name", name},
                                       {"members", members},
                                       {"invitees", invitees},
                                       {"picturePath", picture}});
    return c.value("id", "");
  }
  // The pointer leads into the given list and is good just as long as that list lives and is not
  // changed. Null means the chat is not listed, which some tests expect.
  static const json* Find(const json& list, const std::string& id) {
    for (const json& c : list)
      if (c["id"] == id) return &c;
    return nullptr;
  }

  std::unique_ptr<Account> acct;
  // Declared after the account, so it is destroyed before the account it was built from.
  std::unique_ptr<BinaryHost> host;
  int64_t since = 0;
};

TEST_F(Chats, ListOverSeveralPagesWithNamesLastMessagesAndOrderUnderBothPageReadings) {
  std::string alice = sim().Mid("alice"), bob = sim().Mid("bob"), carol = sim().Mid("carol");
  sim().Control("addContact",
                {{"owner", acct->alias}, {"contact", "alice"}, {"overriddenName", "Ali"}});
  std::string pia = NewUser("Pia", "/os/p/pia");
  // Alice writes twice (sealed, unread); the account writes to Carol from its phone (sealed in
  // Carol's older format); Pia writes once.
  sim().Control("peerText", {{"from", "alice"}, {"to", acct->alias}, {"text", "first"}});
  json second =
      sim().Control("peerText", {{"from", "alice"}, {"to", acct->alias}, {"text", "second"}});
  sim().Control("peerText", {{"from", acct->alias}, {"to", "carol"}, {"text", "to carol"}});
  sim().Control("peerText", {{"from", pia}, {"to", acct->alias}, {"text", "from pia"}});
  std::string team = NewChat("group", "Team", {"alice", "bob"}, {"dave"}, "/os/g/team");
  sim().Control("peerSticker",
                {{"from", "bob"}, {"to", team}, {"packageId", "11537"}, {"stickerId", "52002735"}});
  std::string room = NewChat("room", "Lunch", {"carol"});
  sim().Control("peerText", {{"from", "carol"}, {"to", room}, {"text", "room hi"}});
  // Taken after the messages above, so the two deliveries set ahead of it, by an hour and by half
  // an hour, put their chats first and second in the list.
  int64_t now = Now();
  // Bob's message is ten days old but was delivered an hour from now: the delivery counts.
  json late = sim().Control("sendMessage", {{"from", "bob"},
                                            {"to", acct->alias},
                                            {"text", "late"},
                                            {"createdTime", now - 10 * 86'400'000LL},
                                            {"deliveredTime", now + 3'600'000}});
  // A group whose box holds no messages, only a delivery half an hour from now.
  std::string quiet = NewChat("group", "Quiet", {"alice"});
  sim().Control("sendMessage", {{"from", "alice"},
                                {"to", quiet},
                                {"text", "gone"},
                                {"createdTime", now - 20 * 86'400'000LL}});
  sim().Control("setMessageBox", {{"account", acct->alias},
                                  {"chat", quiet},
                                  {"hideMessages", true},
                                  {"deliveredTime", now + 1'800'000}});
  // Many more chats, and thirty groups without any message: ties that keep the box order.
  json bulk = sim().Control(
      "seedChats",
      {{"account", acct->alias}, {"users", 150}, {"groups", 20}, {"prefix", acct->alias + "b"}});
  json idle = sim().Control("seedChats", {{"account", acct->alias},
                                          {"groups", 30},
                                          {"membersPerChat", 1},
                                          {"messages", false},
                                          {"prefix", acct->alias + "i"}});
  // The seven are Alice, Bob, Carol, Pia, Team, Lunch and Quiet; then come 150 users with 20
  // groups, and the 30 idle groups: 207 in all, which takes three pages of 100 under both
  // readings.
  const size_t total = 7 + 170 + 30;

  Start();
  json first;
  for (std::string reading : {"after", "at"}) {
    SCOPED_TRACE("page starts " + reading + " its start box");
    sim().Control("settings", {{"messageBoxPageStart", reading}});
    int64_t from = Last();
    json list = Result("chats.list");
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), total);
    // Under "at" the box that ends one page comes again as the start of the next. The list size
    // and the number of distinct ids must both be 207, so that neither a repeated box nor a
    // dropped one goes unnoticed.
    std::set<std::string> ids;
    for (const json& c : list) ids.insert(c["id"].get<std::string>());
    EXPECT_EQ(ids.size(), total) << "every chat once";

    EXPECT_EQ(list[0]["id"], bob);
    // The chat's time comes from the delivery, an hour ahead, while the message inside keeps its
    // creation time, ten days back. Sorting by creation time would put Bob far down the list.
    EXPECT_EQ(list[0]["lastAt"], now + 3'600'000);
    EXPECT_EQ(list[0]["lastMessage"]["text"], "late");
    EXPECT_EQ(list[0]["lastMessage"]["at"], now - 10 * 86'400'000LL);
    // Comparing the whole entry also proves what is absent: no lastMessage, as the box shows none,
    // and no picture. The time still comes from the box's delivery.
    EXPECT_EQ(list[1], json({{"id", quiet},
                             {"kind", "group"},
                             {"name", "Quiet"},
                             {"unread", 1},
                             {"lastAt", now + 1'800'000},
                             {"members", 2}}));

    const json* a = Find(list, alice);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["name"], "Ali") << "the account's own name for the contact first";
    EXPECT_EQ((*a)["unread"], 2);
    EXPECT_EQ((*a)["lastMessage"], json({{"id", second["id"]},
                                         {"chatId", alice},
                                         {"from", alice},
                                         {"fromMe", false},
                                         {"at", (*a)["lastAt"]},
                                         {"kind", "text"},
                                         {"text", "second"},
                                         {"e2ee", true}}));
    const json* c = Find(list, carol);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["name"], "Carol");
    EXPECT_EQ((*c)["lastMessage"]["text"], "to carol") << "an own sealed message opened";
    EXPECT_EQ((*c)["lastMessage"]["fromMe"], true);
    EXPECT_EQ((*c)["lastMessage"]["e2ee"], true);
    EXPECT_EQ((*c)["lastMessage"]["chatId"], carol);
    const json* p = Find(list, pia);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["name"], "Pia");
    EXPECT_EQ((*p)["picture"], "/os/p/pia");
    EXPECT_EQ((*p)["lastMessage"]["text"], "from pia");
    const json* t = Find(list, team);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["kind"], "group");
    EXPECT_EQ((*t)["name"], "Team");
    EXPECT_EQ((*t)["picture"], "/os/g/team");
    EXPECT_EQ((*t)["members"], 3) << "members only, the invitee not counted";
    EXPECT_EQ((*t)["lastMessage"]["kind"], "sticker");
    EXPECT_EQ((*t)["lastMessage"]["sticker"],
              json({{"packageId", "11537"}, {"stickerId", "52002735"}}));
    EXPECT_EQ((*t)["lastMessage"]["e2ee"], false);
    const json* r = Find(list, room);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["kind"], "room");
    EXPECT_EQ((*r)["lastMessage"]["text"], "room hi");
    EXPECT_EQ((*r)["lastMessage"]["chatId"], room);
    const json* u0 = Find(list, bulk["users"][0]);
    ASSERT_TRUE(u0);
    EXPECT_EQ((*u0)["name"], "User 0");
    EXPECT_EQ((*u0)["picture"], "/os/p/" + acct->alias + "b-u0");

    // Newest first; the chats without activity last, in the order of their boxes.
    for (size_t i = 1; i < list.size(); ++i) {
      // An entry without lastAt counts as 0 here and so belongs at the end. Equal times are
      // allowed.
      EXPECT_GE(list[i - 1].value("lastAt", int64_t{0}), list[i].value("lastAt", int64_t{0})) << i;
    }
    std::vector<std::string> tail, want;
    for (size_t i = total - 30; i < total; ++i) tail.push_back(list[i]["id"]);
    for (const json& id : idle["chats"]) want.push_back(id);
    std::sort(want.begin(), want.end());  // the service's box order for chats without messages
    EXPECT_EQ(tail, want);
    EXPECT_FALSE(list[total - 1].contains("lastAt"));

    json pages = Calls("getMessageBoxes", from);
    ASSERT_EQ(pages.size(), 3u);
    // The first request has no field 1; the later ones carry there the box that the page starts
    // from, which the loop below checks against the listed ids.
    EXPECT_EQ(
        pages[0]["thrift"]["args"],
        json({{"2", {{"3", true}, {"4", 100}, {"5", true}, {"6", 1}, {"7", false}}}, {"3", 2}}));
    for (size_t i = 1; i < pages.size(); ++i) {
      const json& req = pages[i]["thrift"]["args"]["2"];
      EXPECT_TRUE(ids.count(req.value("1", ""))) << "the next page starts at a listed box";
    }
    if (first.is_null()) {
      first = list;
    } else {
      EXPECT_EQ(list, first) << "the same list whichever way the service reads the start";
    }
  }
  json problems = sim().Control("problems", {{"account", acct->alias}});
  EXPECT_EQ(problems, json::array());

  // "read" reaches the service with the message id as text; the next list shows the chat read.
  int64_t from = Last();
  // The id is that of Alice's newer message, so reading up to it takes her unread count from 2 to
  // 0.
  EXPECT_EQ(Result("read", {{"chatId", alice}, {"messageId", second["id"]}}), json::object());
  json checked = Calls("sendChatChecked", from);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["thrift"]["args"]["2"], alice);
  EXPECT_EQ(checked[0]["thrift"]["args"]["3"], second["id"]);
  EXPECT_EQ(checked[0]["thrift"]["args"]["4"], 0);
  // The list is a temporary that lives until the end of this statement, so the pointer from Find
  // may be used here but must not be stored.
  EXPECT_EQ((*Find(Result("chats.list"), alice))["unread"], 0);
  EXPECT_EQ(sim().Control("problems", {{"account", acct->alias}}), json::array());
  (void)late;
}

TEST_F(Chats, ElevenFullPagesGiveTheFirstThousandChats) {
  json bulk = sim().Control(
      "seedChats", {{"account", acct->alias}, {"users", 1100}, {"prefix", acct->alias + "k"}});
  Start();
  // Under "after" each page brings 100 new boxes, so ten pages make 1,000. Under "at" each page
  // after the first repeats one box: 100 + 9 * 99 = 991, so an eleventh page is needed, which
  // brings the total to 1,090 before the cut to 1,000.
  struct Case {
    std::string reading;
    size_t pages;
  } cases[] = {{"after", 10}, {"at", 11}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reading);
    sim().Control("settings", {{"messageBoxPageStart", k.reading}});
    int64_t from = Last();
    json list = Result("chats.list");
    ASSERT_EQ(list.size(), 1000u);
    // A fatal check stops at the first wrong position; one shifted entry would otherwise report
    // hundreds of failures.
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(list[i]["id"], bulk["chats"][i]) << i;
    EXPECT_EQ(Calls("getMessageBoxes", from).size(), k.pages);
  }
  // Counts both passes together. The second pass reads 90 boxes past the thousandth, and asking
  // for their names would add an eleventh call, so the cut has to come before the lookup.
  json names = Calls("getContactsV2");
  ASSERT_EQ(names.size(), 10u) << "1,000 names in batches of 100, then from the cache";
  for (const json& n : names) EXPECT_EQ(n["thrift"]["args"]["1"]["1"].size(), 100u);
}

TEST_F(Chats, AFailingPageFailsTheListAndAFailingNameBatchLeavesNamesEmpty) {
  json bulk = sim().Control(
      "seedChats",
      {{"account", acct->alias}, {"users", 150}, {"groups", 3}, {"prefix", acct->alias + "f"}});
  Start();
  // The 153 chats need two pages. The fault lets the first through and fails the second, so the
  // request must answer with an error and not with the 100 chats it already has.
  sim().Control("addFault", {{"method", "getMessageBoxes"}, {"after", 1}, {"status", 500}});
  json r = Ask("chats.list");
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["message"], "INTERNAL: API error 500: ");
  EXPECT_TRUE(Calls("getContactsV2").empty()) << "no names looked up for a failed list";

  // The 150 user names go out as batches of 100 and 50. The fault takes the full one, and the
  // other 50 users must still get their names.
  sim().Control("addFault", {{"method", "getContactsV2"}, {"status", 500}});
  json list = Result("chats.list");
  ASSERT_EQ(list.size(), 153u);
  size_t unnamed = 0;
  for (const json& c : list) {
    if (c["kind"] == "user" && c["name"] == "") {
      ++unnamed;
      EXPECT_FALSE(c.contains("picture"));
    }
  }
  EXPECT_EQ(unnamed, 100u) << "only the failed batch of 100";
  // The users fill indexes 0 to 149, so 150 is the first group. Its name comes through getChats,
  // which the fault does not touch.
  EXPECT_EQ((*Find(list, bulk["chats"][150]))["name"], "group 0");
  EXPECT_NE(host->Log().find("getContactsV2: API error 500"), std::string::npos) << host->Log();
}

// In process, so that the manual clock moves the cache's hour.
TEST_F(Chats, NamesAreLookedUpOnceAnHour) {
  sim().Control(
      "seedChats",
      {{"account", acct->alias}, {"users", 3}, {"groups", 2}, {"prefix", acct->alias + "h"}});
  // Declared before the host, so that the host is destroyed first and does not outlive the clock
  // it was given.
  base::ManualClock clock;
  InProcessHost h(*acct, clock);
  ASSERT_TRUE(h.WaitState("ready", "connected")) << h.Log();
  // Both counts run from the start of the test and not from the previous step, so an unchanged
  // pair means that no lookup was made.
  auto count = [&] {
    return std::make_pair(Calls("getContactsV2").size(), Calls("getChats").size());
  };
  ASSERT_EQ(Ask(h, "chats.list")["result"].size(), 5u);
  EXPECT_EQ(count(), std::make_pair(size_t{1}, size_t{1}));
  clock.Advance(59min);
  json again = Ask(h, "chats.list")["result"];
  EXPECT_EQ(count(), std::make_pair(size_t{1}, size_t{1})) << "no second lookup within the hour";
  EXPECT_EQ(again[0]["name"], "User 0");
  EXPECT_EQ(again[3].value("members", 0), 3) << "member counts stay with the account";
  // This makes exactly 60 minutes since the first lookup: an entry is already stale at the full
  // hour, not a moment later.
  clock.Advance(1min);
  Ask(h, "chats.list");
  EXPECT_EQ(count(), std::make_pair(size_t{2}, size_t{2})) << "one lookup after the hour";
}

TEST_F(Chats, HistoryPagesOpenedOldestFirstAndJoinedWithoutTheAnchor) {
  std::string alice = sim().Mid("alice");
  int64_t now = Now();
  std::vector<std::string> ids;
  // Creation times rise by a second from 60 seconds ago to one second ago, so `ids` is oldest
  // first. Every third message, from number 0 on, is the account's own.
  for (int i = 0; i < 60; ++i) {
    bool mine = i % 3 == 0;
    json m = sim().Control("peerText", {{"from", mine ? acct->alias : "alice"},
                                        {"to", mine ? "alice" : acct->alias},
                                        {"text", "h" + std::to_string(i)},
                                        {"createdTime", now - (60 - i) * 1000},
                                        {"history", true}});
    ids.push_back(m["id"]);
  }
  Start();
  json page = Result("messages.list", {{"chatId", alice}});
  ASSERT_EQ(page.size(), 50u) << "the newest 50 by default";
  for (size_t i = 0; i < 50; ++i) {
    const json& m = page[i];
    EXPECT_EQ(m["id"], ids[10 + i]);
    EXPECT_EQ(m["text"], "h" + std::to_string(10 + i)) << "opened, the account's own too";
    EXPECT_EQ(m["e2ee"], true);
    EXPECT_EQ(m["chatId"], alice);
    EXPECT_EQ(m["fromMe"], (10 + i) % 3 == 0);
  }
  EXPECT_EQ(Calls("getRecentMessagesV2").back()["thrift"]["args"], json({{"2", alice}, {"3", 50}}));

  for (std::string reading : {"include", "exclude"}) {
    SCOPED_TRACE("the service's page " + reading + "s the anchor");
    sim().Control("settings", {{"previousMessagesAnchor", reading}});
    // Where the anchor counts toward the limit the host gets one message less a page.
    const size_t perPage = reading == "include" ? 19 : 20;
    // Paging runs backwards while each page is oldest first, so each page goes in front of what
    // was joined before.
    std::vector<std::string> joined;
    json p = Result("messages.list", {{"chatId", alice}, {"limit", 20}});
    // Four rounds are enough under "include" and three under "exclude". The guard ends the loop if
    // the anchor should stop moving back.
    for (int guard = 0; guard < 10 && p.is_array() && !p.empty(); ++guard) {
      std::vector<std::string> got;
      for (const json& m : p) got.push_back(m["id"]);
      joined.insert(joined.begin(), got.begin(), got.end());
      // A copy, because `p` is replaced by the next page below while the old anchor is still
      // needed for the checks.
      json oldest = p[0];
      // The position of the anchor in `ids` is the number of messages older than it. Under
      // "include" it runs 40, 21, 2, 0, so the pages hold 19, 19, 2 and 0 messages.
      size_t older = static_cast<size_t>(
          std::find(ids.begin(), ids.end(), oldest["id"].get<std::string>()) - ids.begin());
      int64_t from = Last();
      p = Result("messages.list", {{"chatId", alice},
                                   {"beforeId", oldest["id"]},
                                   {"beforeAt", oldest["at"]},
                                   {"limit", 20}});
      EXPECT_EQ(p.size(), std::min(perPage, older)) << "page before " << older;
      json call = Calls("getPreviousMessagesV2WithRequest", from);
      ASSERT_EQ(call.size(), 1u);
      // The anchor's time travels as decimal text, and the limit is passed on as 20, not raised to
      // make up for an anchor that the service counts in.
      EXPECT_EQ(
          call[0]["thrift"]["args"],
          json({{"2",
                 {{"1", alice},
                  {"2", {{"1", std::to_string(oldest["at"].get<int64_t>())}, {"2", oldest["id"]}}},
                  {"3", 20}}},
                {"3", 0}}));
      for (const json& m : p) EXPECT_NE(m["id"], oldest["id"]) << "never the anchor";
    }
    // Equality with the seeded ids shows that no message is lost or doubled where two pages meet.
    EXPECT_EQ(joined, ids);
  }

  // Zero means the default of 50, a negative limit is raised to 1 and one above 100 is lowered to
  // 100. With 60 messages stored, asking for 100 yields 60.
  struct Limit {
    int64_t limit, asked;
  } limits[] = {{0, 50}, {1, 1}, {-3, 1}, {500, 100}};
  for (const Limit& l : limits) {
    int64_t from = Last();
    json got = Result("messages.list", {{"chatId", alice}, {"limit", l.limit}});
    json call = Calls("getRecentMessagesV2", from);
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0]["thrift"]["args"]["3"], l.asked) << "limit " << l.limit;
    EXPECT_EQ(got.size(), std::min<size_t>(l.asked, 60)) << "limit " << l.limit;
  }
}

// Where the service may leave a room's member list out, or list chats the account is only
// invited to, the host sees that: no member count for such a room; an invitation in the list
// with its name from "getChats" where that answers it, an empty one where it does not.
TEST_F(Chats, RoomMemberListsAndInvitationsUnderEitherReading) {
  std::string room = NewChat("room", "Lunch", {"carol"});
  sim().Control("peerText", {{"from", "carol"}, {"to", room}, {"text", "room hi"}});
  // NewChat would make the account a member, so this group is added directly, with the account
  // among the invitees alone.
  json inv = sim().Control("addChat", {{"kind", "group"},
                                       {"alias", acct->alias + "inv"},
                                       {"name", "Invited"},
                                       {"members", {"alice", "bob"}},
                                       {"invitees", {acct->alias}}});
  std::string invited = inv.value("id", "");
  sim().Control("peerText", {{"from", "alice"}, {"to", invited}, {"text", "members only"}});
  struct Case {
    std::string roomMembers, getChatsInvited, messageBoxesInvited;
    json roomMemberCount;  // the room's "members" in chats.list; null when left out
    json invitedEntry;     // of the invited group; null when not listed
    json contact;          // contacts.get of the invited group; null when left out
  } cases[] = {
      {"list", "include", "exclude", 2, nullptr, {{"mid", invited}, {"name", "Invited"}}},
      {"none", "include", "exclude", nullptr, nullptr, {{"mid", invited}, {"name", "Invited"}}},
      {"list",
       "include",
       "include",
       2,
       {{"id", invited}, {"kind", "group"}, {"name", "Invited"}, {"unread", 0}, {"members", 2}},
       {{"mid", invited}, {"name", "Invited"}}},
      {"list",
       "exclude",
       "include",
       2,
       {{"id", invited}, {"kind", "group"}, {"name", ""}, {"unread", 0}},
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("rooms " + k.roomMembers + ", invitations " + k.getChatsInvited +
                 "d by getChats and " + k.messageBoxesInvited + "d by getMessageBoxes");
    sim().Control("settings", {{"roomMembers", k.roomMembers},
                               {"getChatsInvited", k.getChatsInvited},
                               {"messageBoxesInvited", k.messageBoxesInvited}});
    Start();  // a fresh run: names and member counts are cached for the account's life
    json list = Result("chats.list");
    const json* r = Find(list, room);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["name"], "Lunch");
    // A missing member count reads as null here and so equals the null of the "none" case; the
    // value 2 stands for the account and Carol.
    EXPECT_EQ(r->value("members", json()), k.roomMemberCount) << r->dump();
    const json* i = Find(list, invited);
    if (k.invitedEntry.is_null()) {
      EXPECT_EQ(i, nullptr) << "an invitation is not a chat of the account";
    } else {
      ASSERT_TRUE(i);
      EXPECT_EQ(*i, k.invitedEntry) << "no message of the members reaches the invitee";
    }
    json contacts = Result("contacts.get", {{"mids", {invited}}});
    EXPECT_EQ(contacts, k.contact.is_null() ? json::array() : json::array({k.contact}));
    // Ends this run before the next Start builds another host on the same account.
    host.reset();
  }
}

TEST_F(Chats, ContactsInBatchesOfAHundredUpToFiveHundredMids) {
  json seeded = sim().Control(
      "seedChats", {{"account", acct->alias}, {"contacts", 250}, {"prefix", acct->alias + "c"}});
  sim().Control("addContact",
                {{"owner", acct->alias}, {"contact", "alice"}, {"overriddenName", "Ali"}});
  std::string team = NewChat("group", "Team", {"alice"}, json::array(), "/os/g/t");
  Start();
  std::vector<std::string> mids = seeded["users"];
  ASSERT_EQ(mids.size(), 250u);
  json got = Result("contacts.get", {{"mids", mids}});
  ASSERT_EQ(got.size(), 250u);
  json calls = Calls("getContactsV2");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["thrift"]["args"]["1"]["1"].size(), 100u);
  EXPECT_EQ(calls[1]["thrift"]["args"]["1"]["1"].size(), 100u);
  EXPECT_EQ(calls[2]["thrift"]["args"]["1"]["1"].size(), 50u);
  // Points into `got`, which is assigned again further down, so it must not be used past the check
  // that follows.
  const json* u = nullptr;
  for (const json& c : got)
    if (c["mid"] == mids[7]) u = &c;
  ASSERT_TRUE(u);
  EXPECT_EQ(
      *u,
      json({{"mid", mids[7]}, {"name", "User 7"}, {"picture", "/os/p/" + acct->alias + "c-u7"}}));

  // 500 entries: the cached ones, Alice, the group and unknown mids, which are left out.
  std::vector<std::string> ask(mids.begin(), mids.end());
  ask.push_back(sim().Mid("alice"));
  ask.push_back(team);
  // After 250 contacts, Alice and the group, 248 places remain, filled from ten unknown mids in
  // turn. The repeats count: merged, they and Alice would be 11 mids and one call, not the three
  // expected below.
  for (int i = 0; ask.size() < 500; ++i)
    ask.push_back("u" + std::string(31, '0') + std::to_string(i % 10));
  int64_t from = Last();
  got = Result("contacts.get", {{"mids", ask}});
  EXPECT_EQ(got.size(), 252u);
  // Indexing by a mid that was left out gives null, so the comparisons below fail cleanly instead
  // of crashing.
  std::map<std::string, json> by;
  for (const json& c : got) by[c["mid"]] = c;
  EXPECT_EQ(by[sim().Mid("alice")]["name"], "Ali");
  EXPECT_EQ(by[team], json({{"mid", team}, {"name", "Team"}, {"picture", "/os/g/t"}}));
  EXPECT_EQ(Calls("getContactsV2", from).size(), 3u)
      << "249 uncached user mids: Alice and the unknown";
  EXPECT_EQ(Calls("getChats", from).size(), 1u);

  // The 501st entry repeats a mid that is already in the list and cached, so the limit applies to
  // entries and not to distinct or uncached mids.
  ask.push_back(mids[0]);
  from = Last();
  json r = Ask("contacts.get", {{"mids", ask}});
  EXPECT_EQ(r["error"]["message"], "BAD_PARAMS: at most 500 mids");
  EXPECT_TRUE(Calls("getContactsV2", from).empty()) << "refused before any call";
  EXPECT_TRUE(Calls("getChats", from).empty());
  EXPECT_EQ(Result("contacts.get"), json::array());
}

}  // namespace
}  // namespace ferrovane::incoming
