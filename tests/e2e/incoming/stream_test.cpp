// The push stream's faults end to end, with the bridge's Run in this process on a manual clock so
// that back-off waits are exact and cost no real time: dropped and refused streams, an idle
// stream, an expired token, and no message lost while the simulator drops, resets and refuses
// the stream under a few hundred messages.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "harness.h"

namespace ferrovane::incoming {
namespace {

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim().error, "");
    acct = Account::Make();
    host = std::make_unique<InProcessHost>(*acct, clock);
    ASSERT_TRUE(host->WaitState("ready", "connected")) << host->Log();
    ASSERT_TRUE(sim().Control("waitForPush", {{"account", acct->alias}}).is_object());
  }
  void TearDown() override {
    sim().Control("clearFaults");
    host.reset();
  }
  Sim& sim() { return Sim::Get(); }

  size_t Streams() {
    json r = sim().Control("requests", {{"path", "/PUSH/1/subs"}, {"account", acct->mid}});
    return r.is_array() ? r.size() : 0;
  }
  std::string Text(const std::string& text) {
    json r = sim().Control("peerText", {{"from", "alice"}, {"to", acct->alias}, {"text", text}});
    return r.is_object() ? r.value("id", "") : "";
  }
  // The back-off the listener sleeps now: the earliest timer, once one below 200 s is armed.
  base::Duration Backoff() {
    for (int i = 0; i < 500; ++i) {
      base::Duration d = clock.NextTimerIn();
      if (clock.PendingTimers() > 0 && d > base::Duration::zero() && d <= 200s) return d;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no back-off timer";
    return {};
  }
  // Waits for the link to go offline, checks the wait, and lets exactly that time pass.
  void ExpectBackoff(base::Duration lo, base::Duration hi) {
    ASSERT_TRUE(host->Next("state", [](const json& p) { return p["link"] == "offline"; }))
        << host->Log();
    base::Duration d = Backoff();
    EXPECT_GE(d, lo);
    EXPECT_LE(d, hi);
    size_t before = Streams();
    clock.Advance(d - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Streams(), before) << "reconnected before the back-off passed";
    clock.Advance(1ms);
  }

  base::ManualClock clock{std::chrono::system_clock::now()};
  std::unique_ptr<Account> acct;
  std::unique_ptr<InProcessHost> host;
};

TEST_F(Stream, DroppedAndRefusedStreamsReconnectWithTheBackoff) {
  std::string first = Text("before the drop");
  ASSERT_TRUE(host->Message(first));
  sim().Control("addFault", {{"path", "/PUSH/1/subs"}, {"status", 503}, {"times", 2}});
  sim().Control("pushDrop", {{"account", acct->alias}, {"how", "reset"}});
  ExpectBackoff(3s, 4500ms);  // the dropped connection had events
  ExpectBackoff(6s, 9s);      // refused: no event, the wait doubles
  ExpectBackoff(12s, 18s);
  ASSERT_TRUE(host->WaitState("ready", "connected")) << host->Log();
  std::string after = Text("after the faults");
  auto m = host->Message(after);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["text"], "after the faults");
  EXPECT_NE(host->Log().find("push stream ended: SSE error: 503"), std::string::npos);
}

TEST_F(Stream, IdleStreamReconnectsAtOnceWithoutGoingOffline) {
  size_t before = Streams();
  sim().Control("pushIdle", {{"account", acct->alias}});
  {
    std::lock_guard lock(host->linkMu);
    host->links.clear();
  }
  clock.Advance(150s);
  for (int i = 0; i < 500 && Streams() == before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Streams(), before + 1);
  std::string id = Text("after idle");
  ASSERT_TRUE(host->Message(id)) << host->Log();
  std::lock_guard lock(host->linkMu);
  for (const std::string& l : host->links) EXPECT_NE(l, "offline");
}

TEST_F(Stream, ExpiredTokenOnTheStreamRefreshesOnceAndReconnects) {
  sim().Control("expireAccessToken", {{"token", acct->token}});
  // The held sync is answered with 119 once something happens: one refresh, then a new stream
  // with the new token delivers the message.
  std::string id = Text("after refresh");
  ExpectBackoff(3s, 4500ms);
  ASSERT_TRUE(host->Message(id)) << host->Log();
  json refreshes =
      sim().Control("requests", {{"path", "/EXT/auth/tokenrefresh/v1"}, {"account", acct->mid}});
  EXPECT_EQ(refreshes.size(), 1u);
  EXPECT_NE(acct->State().value("accessToken", ""), acct->token);
}

TEST_F(Stream, NoMessageLostUnderDropsResetsAndRefusals) {
  constexpr int kMessages = 300;
  std::atomic<bool> done{false}, stopAdvancing{false};
  // Lets every back-off pass at once: whenever the link is offline, time jumps to the next timer.
  std::thread advancer([&] {
    while (!stopAdvancing) {
      if (host->Link() == "offline" && clock.PendingTimers() > 0)
        clock.Advance(clock.NextTimerIn());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread faults([&] {
    std::mt19937 rng(12345);
    const char* hows[] = {"end", "reset", "connection"};
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
      if (rng() % 3 == 0) {
        sim().Control("addFault", {{"path", "/PUSH/1/subs"}, {"status", 500 + rng() % 4}});
      }
      sim().Control("pushDrop", {{"account", acct->alias}, {"how", hows[rng() % 3]}});
    }
  });
  std::vector<std::string> sent;
  std::mt19937 rng(777);
  for (int i = 0; i < kMessages; ++i) {
    sent.push_back(Text("m" + std::to_string(i)));
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
  }
  std::set<std::string> want(sent.begin(), sent.end());
  std::set<std::string> got;
  int dups = 0;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (got.size() < want.size() && std::chrono::steady_clock::now() < end) {
    auto p = host->Next("message", [](const json&) { return true; }, 5s);
    if (!p) continue;
    std::string id = (*p)["message"]["id"];
    if (!got.insert(id).second) ++dups;
  }
  done = true;
  faults.join();
  sim().Control("clearFaults");
  EXPECT_EQ(dups, 0);
  EXPECT_EQ(got, want);
  // The link comes back.
  if (host->Link() != "connected") {
    EXPECT_TRUE(host->WaitState("ready", "connected", 10s)) << host->Link();
  }
  stopAdvancing = true;
  advancer.join();
  EXPECT_GT(Streams(), 5u);
}

}  // namespace
}  // namespace ferrovane::incoming
