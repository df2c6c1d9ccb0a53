// The account stops while the push listener is still opening a message (its sender's key fetch is
// held back by the simulator): at shut-down, at a host logout and before a new login. The message
// is never lost, never delivered as a failure to open, and its revision goes nowhere.
#include <gtest/gtest.h>

#include "harness.h"

namespace ferrovane::incoming {
namespace {

class Stopping : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim().error, ""); }
  void TearDown() override { sim().Control("clearFaults"); }
  Sim& sim() { return Sim::Get(); }

  // A fresh account run once and stopped, so that its stored revision is recent: the next run
  // writes the revision of its first operation to disk at once.
  std::unique_ptr<Account> Seeded(int64_t revision = 0) {
    auto a = Account::Make(revision);
    auto h = Start(*a);
    EXPECT_EQ(h->Stop(), 0);
    EXPECT_GT(a->State().value("localRev", int64_t{0}), 0);
    return a;
  }
  std::unique_ptr<BinaryHost> Start(const Account& a) { return StartConnected(a); }
  // Alice writes a sealed message to a, whose fetch of her key the service holds for delayMs;
  // returns once the fetch is being held.
  std::string SealedWithHeldKey(const Account& a, int delayMs) {
    json f = sim().Control(
        "addFault", {{"method", "getE2EEPublicKey"}, {"account", a.mid}, {"delayMs", delayMs}});
    std::string fault = f.is_object() ? f.value("id", "") : "";
    json r = sim().Control("peerText", {{"from", "alice"}, {"to", a.alias}, {"text", "held"}});
    std::string id = r.is_object() ? r.value("id", "") : "";
    for (int i = 0; i < 5000; ++i) {
      bool pending = false;
      for (const json& x : sim().Control("faults")) pending = pending || x["id"] == fault;
      if (!pending) return id;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the key fetch never came";
    return id;
  }
  // The "message" notifications of id among the lines from `from` on.
  static std::vector<json> Delivered(const Host& h, const std::string& id, size_t from = 0) {
    std::vector<json> out;
    for (size_t i = from; i < h.lines.size(); ++i) {
      const json& l = h.lines[i];
      if (l.value("method", "") == "message" && l["params"]["message"]["id"] == id)
        out.push_back(l["params"]["message"]);
    }
    return out;
  }
};

TEST_F(Stopping, ShutDownWhileOpeningLeavesTheMessageToTheNextRun) {
  auto acct = Seeded();
  std::string id;
  std::vector<json> got;
  {
    auto h = Start(*acct);
    id = SealedWithHeldKey(*acct, 400);
    EXPECT_EQ(h->Stop(), 0);
    h->Drain();
    got = Delivered(*h, id);
  }
  // The next run delivers it (unless the first managed before it stopped), opened.
  auto h = Start(*acct);
  json marker = sim().Control("peerText", {{"from", "dave"}, {"to", acct->alias}, {"text", "m"}});
  ASSERT_TRUE(h->Message(marker.value("id", ""))) << h->Log();
  for (const json& m : Delivered(*h, id)) got.push_back(m);
  ASSERT_EQ(got.size(), 1u) << "delivered " << got.size() << " times";
  EXPECT_FALSE(got[0].contains("error")) << got[0].dump();
  EXPECT_EQ(got[0].value("text", ""), "held");
}

TEST_F(Stopping, LogoutWhileOpeningSendsNothingMoreAndStoresNoRevision) {
  auto acct = Seeded();
  auto h = Start(*acct);
  std::string id = SealedWithHeldKey(*acct, 400);
  auto r = h->Ask(
      {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "logout"}, {"params", {{"remote", false}}}});
  ASSERT_TRUE(r) << h->Log();
  EXPECT_EQ((*r)["result"], json::object()) << r->dump();
  size_t after = h->lines.size();
  // The stop waits for the listener, which has its key by then.
  EXPECT_EQ(h->Stop(), 0);
  h->Drain();
  EXPECT_TRUE(Delivered(*h, id, after).empty()) << h->Log();
  json st = acct->State();
  EXPECT_FALSE(st.contains("localRev")) << st.dump();
  EXPECT_FALSE(st.contains("lastRevAt")) << st.dump();
  EXPECT_FALSE(st.contains("accessToken")) << st.dump();
}

TEST_F(Stopping, NewLoginKeepsItsOwnRevisionWhileTheOldAccountStillOpens) {
  // The old account's revisions are far above the new one's, so a revision of the old account
  // in the new session would skip all of the new one's operations.
  auto old = Seeded(900'000'000);
  std::string next = "next" + old->alias;
  sim().Control("addUser", {{"alias", next}, {"name", "Nia"}, {"keys", 1}, {"revision", "2000"}});
  std::string nextMid = sim().Mid(next);
  auto h = Start(*old);
  // Held until the test breaks the connection it waits on.
  std::string id = SealedWithHeldKey(*old, 60000);
  auto r = h->Ask(
      {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "logout"}, {"params", {{"remote", false}}}});
  ASSERT_TRUE(r && (*r)["result"] == json::object()) << h->Log();
  size_t after = h->lines.size();

  r = h->Ask({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "login.qr"}});
  ASSERT_TRUE(r && (*r)["result"] == json::object()) << h->Log();
  auto qr = h->Next("login", [](const json& p) { return p["phase"] == "qr"; });
  ASSERT_TRUE(qr) << h->Log();
  ASSERT_TRUE(sim().Control("phoneScan", {{"url", (*qr)["url"]}, {"account", next}}).is_object());
  auto pin = h->Next("login", [](const json& p) { return p["phase"] == "pin"; });
  ASSERT_TRUE(pin) << h->Log();
  ASSERT_TRUE(sim().Control("phoneEnterPin", {{"pin", (*pin)["pin"]}}).is_object());
  ASSERT_TRUE(h->Next("login", [](const json& p) { return p["phase"] == "done"; })) << h->Log();
  ASSERT_TRUE(h->Next("state", [](const json& p) { return p["stage"] == "ready"; })) << h->Log();
  ASSERT_TRUE(sim().Control("waitForPush", {{"account", next}, {"timeoutMs", 5000}}).is_object());
  // The new session's revision, stored before its stream opened.
  int64_t seeded = old->State().value("localRev", int64_t{0});
  ASSERT_GT(seeded, 0);
  ASSERT_LT(seeded, 900'000'000);

  // The held fetch shares the gateway connection with the new account's calls: the service drops
  // the connection at the new account's next call, which ends the held one at last.
  sim().Control("addFault", {{"path", "/S4"}, {"account", nextMid}, {"reset", "connection"}});
  h->Ask({{"jsonrpc", "2.0"},
          {"id", 3},
          {"method", "send.text"},
          {"params", {{"chatId", sim().Mid("dave")}, {"text", "hi"}}}});
  json ended =
      sim().Control("waitForRequest",
                    {{"method", "getE2EEPublicKey"}, {"account", old->mid}, {"timeoutMs", 5000}});
  ASSERT_TRUE(ended.is_object()) << "the held key fetch did not end";
  EXPECT_EQ(h->Stop(), 0);
  h->Drain();
  EXPECT_TRUE(Delivered(*h, id, after).empty()) << h->Log();
  json st = old->State();  // the same data folder, now the new account's session
  EXPECT_EQ(st.value("mid", ""), nextMid);
  EXPECT_GE(st.value("localRev", int64_t{0}), seeded) << st.dump();
  EXPECT_LT(st.value("localRev", int64_t{0}), 900'000'000) << st.dump();
}

}  // namespace
}  // namespace ferrovane::incoming
