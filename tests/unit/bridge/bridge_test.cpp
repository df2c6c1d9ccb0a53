#include "bridge/bridge.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"

namespace ferrovane::bridge::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(BridgeTest, FirstStateWithoutSession) {
  b->pushState();
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0],
            R"({"jsonrpc":"2.0","method":"state","params":{"stage":"loggedOut","link":"offline",)"
            R"("e2ee":false,"hasCertificate":false,"version":"3.59.1-18621fbc"}})");
}

TEST_F(BridgeTest, StateInfoFromStoredSession) {
  StoreSession();
  StateInfo info = b->stateInfo();
  EXPECT_TRUE(info.E2EE);
  EXPECT_EQ(info.TokenExpiresAt, (1700000000LL + 3600) * 1000);
  EXPECT_EQ(info.LoginMethod, "qr");
  EXPECT_EQ(info.Email, "me@example.com");
  EXPECT_TRUE(info.HasCertificate);
  // Without a session only the certificate and the e-mail show.
  ASSERT_FALSE(st->ClearSession());
  info = b->stateInfo();
  EXPECT_FALSE(info.E2EE);
  EXPECT_EQ(info.TokenExpiresAt, 0);
  EXPECT_EQ(info.LoginMethod, "");
  EXPECT_TRUE(info.HasCertificate);
  EXPECT_EQ(info.Email, "me@example.com");
}

TEST_F(BridgeTest, AccountThatCannotBeCreatedIsBadState) {
  StoreSession();
  accountError = base::Error::New("keys do not load");
  b->startAccount();
  auto states = States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["stage"], "loggedOut");
  EXPECT_EQ(states[0]["detail"], "bad_state");
  EXPECT_EQ(states[0]["link"], "offline");
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_NE(Log()[0].find("cannot resume the saved login: keys do not load\n"), std::string::npos);
  EXPECT_EQ(CallError("chats.list"), "NOT_LOGGED_IN");
}

TEST_F(BridgeTest, StartedAccountGoesFromStartingToReady) {
  StoreSession();
  b->startAccount();
  ASSERT_TRUE(sink->WaitLines(2));
  auto states = States();
  EXPECT_EQ(states[0]["stage"], "starting");
  EXPECT_EQ(states[0]["link"], "connecting");
  EXPECT_EQ(states[0]["account"].dump(),
            R"({"mid":"u0123456789abcdef0123456789abcdef","name":"","email":"me@example.com"})");
  EXPECT_EQ(states[1]["stage"], "ready");
  EXPECT_EQ(states[1]["account"]["name"], "Alice");
  auto a = LastAccount();
  // The start-up task goes on with the revision, the refresh and health tasks and the listener.
  for (int i = 0; i < 1000 && a->listened == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(a->seeded, 1);
  EXPECT_EQ(a->listened, 1);
  ASSERT_TRUE(b->current().ok());
  // Restarting keeps an account that shows the same mid rather than a minimal one.
  b->startAccount();
  EXPECT_EQ(a->closed, 1);
  ASSERT_TRUE(sink->WaitLines(4));
  EXPECT_EQ(States()[2]["account"]["name"], "Alice");
}

TEST_F(BridgeTest, ProfileRetriesWithGrowingWait) {
  StoreSession();
  std::atomic<int> failures{14};
  prepare = [&](FakeAccount& a) {
    auto ok = a.profile;
    a.profile = [&failures, ok](const base::Context& c) -> base::Result<AccountInfo> {
      if (failures-- > 0) return base::Error::New("dial tcp: no route");
      return ok(c);
    };
  };
  b->startAccount();
  std::vector<int64_t> waits;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.NextTimerIn()).count());
    clock.Advance(clock.NextTimerIn());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60, 60}));
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  auto states = States();
  // starting/connecting, then offline once (pushed only on the change), then ready.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1]["link"], "offline");
  EXPECT_EQ(states[1]["stage"], "starting");
  EXPECT_EQ(states[2]["stage"], "ready");
  EXPECT_EQ(states[2]["link"], "offline");
  auto log = Log();
  ASSERT_EQ(log.size(), 14u);
  EXPECT_NE(log[0].find("profile: dial tcp: no route"), std::string::npos);
}

TEST_F(BridgeTest, ProfileFailureAfterServiceLogoutEndsTheTask) {
  StoreSession();
  prepare = [](FakeAccount& a) {
    a.profile = [&a](const base::Context&) -> base::Result<AccountInfo> {
      a.loggedOut = true;
      return base::Error::New("logged out");
    };
  };
  b->startAccount();
  EXPECT_TRUE(b->tasks().Wait(10s));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(LastAccount()->profileCalls, 1);
  EXPECT_EQ(CallError("chats.list"), "NOT_LOGGED_IN");
}

TEST_F(BridgeTest, StopDuringBackOffEndsTheTask) {
  StoreSession();
  prepare = [](FakeAccount& a) {
    a.profile = [](const base::Context&) -> base::Result<AccountInfo> {
      return base::Error::New("down");
    };
  };
  b->startAccount();
  ASSERT_TRUE(clock.WaitForTimers(1));
  b->stopAccount();
  EXPECT_TRUE(b->tasks().Wait(10s));
  EXPECT_EQ(LastAccount()->closed, 1);
  EXPECT_EQ(LastAccount()->profileCalls, 1);
}

TEST_F(BridgeTest, ServiceLogoutKeepsMidCertificateAndEmail) {
  StoreSession();
  b->startAccount();
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  auto a = LastAccount();
  a->loggedOut = true;
  b->onLoggedOut();
  EXPECT_TRUE(b->tasks().Wait(10s)) << "the account's tasks end with its context";
  State s = st->Get();
  State want;
  want.Mid = "u0123456789abcdef0123456789abcdef";
  want.Certificate = "cert";
  want.Email = "me@example.com";
  EXPECT_EQ(s, want);
  auto last = States().back();
  EXPECT_EQ(last["stage"], "loggedOut");
  EXPECT_EQ(last["detail"], "logged_out");
  EXPECT_EQ(last["link"], "offline");
  EXPECT_EQ(last["hasCertificate"], true);
  EXPECT_EQ(last["account"]["name"], "Alice");  // the account facts stay
  EXPECT_EQ(CallError("chats.list"), "NOT_LOGGED_IN");
}

class LogoutTest : public BridgeTest {
 protected:
  void Prepare() {
    StoreSession();
    for (const char* d : {"media", "avatars", "stickers"}) {
      fs::create_directories(dir.path() + "/data/" + d);
      std::ofstream(dir.path() + "/data/" + d + "/f") << "x";
    }
    b->startAccount();
    ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  }
  void ExpectLoggedOut() {
    State want;
    want.Email = "me@example.com";
    EXPECT_EQ(st->Get(), want);
    std::ifstream f(dir.path() + "/data/state.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\n  \"email\": \"me@example.com\"\n}");
    EXPECT_FALSE(fs::exists(dir.path() + "/data/media"));
    EXPECT_FALSE(fs::exists(dir.path() + "/data/avatars"));
    EXPECT_TRUE(fs::exists(dir.path() + "/data/stickers/f"));
    EXPECT_EQ(sink->Lines().back(),
              R"({"jsonrpc":"2.0","method":"state","params":{"stage":"loggedOut","link":"offline",)"
              R"("e2ee":false,"hasCertificate":false,"email":"me@example.com",)"
              R"("version":"3.59.1-18621fbc"}})");
    EXPECT_EQ(LastAccount()->closed, 1);
  }
};

TEST_F(LogoutTest, DefaultAlsoLogsOutOnTheService) {
  Prepare();
  ASSERT_EQ(CallError("logout"), "ok");
  EXPECT_EQ(LastAccount()->logoutCalls, 1);
  ExpectLoggedOut();
}

TEST_F(LogoutTest, RemoteFalseMakesNoServiceCall) {
  Prepare();
  ASSERT_EQ(CallError("logout", R"({"remote":false})"), "ok");
  EXPECT_EQ(LastAccount()->logoutCalls, 0);
  ExpectLoggedOut();
}

TEST_F(LogoutTest, NullRemoteMeansTrue) {
  Prepare();
  ASSERT_EQ(CallError("logout", R"({"remote":null})"), "ok");
  EXPECT_EQ(LastAccount()->logoutCalls, 1);
}

TEST_F(LogoutTest, FailedServiceCallIsLoggedAndLocalLogoutGoesOn) {
  prepare = [](FakeAccount& a) {
    a.logoutCall = [](const base::Context&) { return base::Error::New("api error 500"); };
  };
  Prepare();
  ASSERT_EQ(CallError("logout"), "ok");
  bool logged = false;
  for (const auto& l : Log())
    logged |= l.find("logout on LINE: api error 500") != std::string::npos;
  EXPECT_TRUE(logged);
  ExpectLoggedOut();
}

TEST_F(LogoutTest, ServiceCallIsLimitedTo15Seconds) {
  prepare = [](FakeAccount& a) {
    a.logoutCall = [](const base::Context& c) {
      c.Wait();
      return c.Err();
    };
  };
  Prepare();
  std::thread t([&] { EXPECT_EQ(CallError("logout"), "ok"); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(clock.NextTimerIn(), 15s);
  clock.Advance(15s);
  t.join();
  bool logged = false;
  for (const auto& l : Log()) {
    logged |= l.find("logout on LINE: context deadline exceeded") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  ExpectLoggedOut();
}

// A logout that cannot write ends logged out all the same, says so in its answer and in the
// state, and removes the session from disk as soon as the disk allows.
TEST_F(LogoutTest, FailedSaveStillLogsOutAndTheRemovalIsRetried) {
  Prepare();
  const std::string tmp = dir.path() + "/data/state.json.tmp";
  fs::create_directories(tmp);  // the save cannot write
  EXPECT_EQ(CallError("logout", R"({"remote":false})"),
            "INTERNAL: logged out, but the session could not be removed from disk: open " + tmp +
                ": is a directory");
  EXPECT_EQ(LastAccount()->closed, 1);
  EXPECT_EQ(CallError("chats.list"), "NOT_LOGGED_IN");
  EXPECT_EQ(sink->Lines().back(),
            R"({"jsonrpc":"2.0","method":"state","params":{"stage":"loggedOut","link":"offline",)"
            R"("e2ee":false,"hasCertificate":false,"email":"me@example.com","unsaved":true,)"
            R"("version":"3.59.1-18621fbc"}})");
  std::ifstream f(dir.path() + "/data/state.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("token-1"), std::string::npos) << "the disk still holds the session";
  size_t logged = 0;
  for (const auto& l : Log())
    logged += l.find("cannot save state.json (logout)") != std::string::npos;
  EXPECT_EQ(logged, 1u);

  fs::remove(tmp);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(500ms);
  ASSERT_TRUE(b->tasks().Wait(10s));  // the retry runs as a task of the bridge
  ExpectLoggedOut();                  // the last state no longer says unsaved
}

TEST_F(BridgeTest, SetLinkPushesOnlyChanges) {
  b->setLink("offline");
  EXPECT_EQ(sink->Lines().size(), 0u);
  b->setLink("connected");
  b->setLink("connected");
  ASSERT_EQ(States().size(), 1u);
  EXPECT_EQ(States()[0]["link"], "connected");
}

}  // namespace
}  // namespace ferrovane::bridge::testing
