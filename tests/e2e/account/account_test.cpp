// The running account in process against the simulator: calls with one refresh and one retry,
// the serialised refresh, the background refresh on a manual clock, the service's logout, the
// token calls, and the small bookkeeping of request numbers and delivered ids.
#include "bridge/account/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/errors.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/tokens.h"
#include "net/engine.h"
#include "support/sim_process.h"

namespace ferrovane::bridge {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Env {
  testsupport::SimProcess sim;
  std::shared_ptr<net::Engine> engine;
  std::string error;
};

Env& env() {
  static std::unique_ptr<Env> e = [] {
    auto e = std::make_unique<Env>();
    testsupport::SimProcess::Options o;
    o.scenario = std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/line_client/scenario.json";
    if (!e->sim.Start(o, &e->error)) return e;
    net::EngineOptions eo;
    eo.ca_file = e->sim.info().ca_file;
    auto engine = net::Engine::New(eo);
    if (engine.ok()) e->engine = *engine;
    return e;
  }();
  return *e;
}

json Control(const std::string& op, const json& args = json::object()) {
  auto r = env().sim.Control(op, args.dump());
  EXPECT_TRUE(r.ok()) << op << ": " << r.status << " " << r.body << r.error;
  return json::parse(r.body, nullptr, false);
}

int64_t LastRequest() {
  return Control("state").value("lastRequest", int64_t{0});
}

size_t Count(const std::string& method, int64_t since) {
  json r = Control("requests", {{"method", method}, {"since", since}});
  return r.is_array() ? r.size() : 0;
}

base::WallTime IssueTime(const json& tokens) {
  return base::WallTime(std::chrono::seconds(tokens["tokenIssueTimeEpochSec"].get<int64_t>()));
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env().error, "");
    ASSERT_NE(env().engine, nullptr);
    std::string t = (fs::temp_directory_path() / "fvaccount.XXXXXX").string();
    dir = ::mkdtemp(t.data());
    auto opened = openStore(dir + "/data");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    st = *opened;
  }
  void TearDown() override {
    // Refreshed tokens as well as the issued ones: nothing secret reaches the log.
    std::vector<std::string> secrets = issued;
    State now = st->Get();
    for (const std::string* s : {&now.AccessToken, &now.RefreshToken, &now.Certificate}) {
      if (!s->empty()) secrets.push_back(*s);
    }
    {
      std::lock_guard lock(logMu);
      for (const auto& entry : log) {
        for (const auto& secret : secrets) {
          EXPECT_EQ(entry.find(secret), std::string::npos) << "the log shows a secret: " << entry;
        }
      }
    }
    Control("clearFaults");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A device session issued by the simulator, stored as a login would store it.
  json StoreSession(int64_t durationSec = 3600) {
    json t = Control("issueTokens", {{"account", "me"}, {"durationSec", durationSec}});
    for (const char* k : {"accessToken", "refreshToken", "certificate"}) issued.push_back(t[k]);
    EXPECT_FALSE(st->Update([&](State& s) {
      s.Mid = t["mid"];
      s.AccessToken = t["accessToken"];
      s.RefreshToken = t["refreshToken"];
      s.Certificate = t["certificate"];
      s.DurationUntilRefreshSec = std::to_string(t["durationUntilRefreshSec"].get<int64_t>());
      s.TokenIssueTimeEpochSec = std::to_string(t["tokenIssueTimeEpochSec"].get<int64_t>());
    }));
    return t;
  }

  AccountHost Host(base::Clock& clock) {
    AccountHost h;
    h.st = st;
    h.logger = std::make_shared<base::Logger>(
        [this](std::string_view e) {
          std::lock_guard lock(logMu);
          log.emplace_back(e);
        },
        clock);
    h.http = env().engine;
    h.bases.Gateway = env().sim.info().gateway;
    h.clock = &clock;
    h.pushState = [this] { ++pushes; };
    h.setLink = [](const std::string&) {};
    h.onLoggedOut = [this] { ++handOvers; };
    h.notify = [](const std::string&, const Json&) {};
    return h;
  }

  std::shared_ptr<LineAccount> Make(base::Clock& clock = base::SystemClock()) {
    auto a = LineAccount::newAccount(Host(clock));
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : nullptr;
  }

  size_t LogCount(const std::string& needle) {
    std::lock_guard lock(logMu);
    size_t n = 0;
    for (const auto& l : log) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::string dir;
  std::shared_ptr<Store> st;
  std::vector<std::string> issued;
  std::mutex logMu;
  std::vector<std::string> log;
  std::atomic<int> pushes{0}, handOvers{0};
};

TEST_F(AccountTest, FiftyAuthFailuresAtOnceCauseOneRefresh) {
  json t = StoreSession();
  auto a = Make();
  ASSERT_TRUE(a);
  Control("expireAccessToken", {{"token", t["accessToken"]}});
  // The refresh is held back for a moment, so that every call's first attempt meets the expired
  // token even where threads start slowly (sanitizers, a loaded machine).
  Control("addFault", {{"path", "/EXT/auth/tokenrefresh/v1"}, {"delayMs", 500}});
  int64_t since = LastRequest();
  std::atomic<int> ok{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 50; ++i) {
    calls.emplace_back([&] {
      auto p = a->Profile(base::Context());
      if (p.ok() && p->Name == "Mia") ++ok;
    });
  }
  for (auto& c : calls) c.join();
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(Count("refresh", since), 1u);
  EXPECT_EQ(Count("getProfile", since), 100u) << "each call failed once and was retried once";
  EXPECT_NE(st->Get().AccessToken, t["accessToken"]);
  EXPECT_FALSE(st->Get().LastRefreshAt.IsZero());
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(LogCount("token refreshed, next in 3600s"), 1u);
}

TEST_F(AccountTest, AFailureWithinTenSecondsOfARefreshIsRetriedWithoutAnother) {
  StoreSession();
  base::ManualClock clock;
  auto a = Make(clock);
  ASSERT_TRUE(a);
  int64_t since = LastRequest();
  ASSERT_FALSE(a->refreshNow(a->token()));
  EXPECT_EQ(Count("refresh", since), 1u);
  Control("expireAccessToken", {{"token", a->token()}});
  auto p = a->Profile(base::Context());
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(Count("refresh", since), 1u) << "the 10-second guard";
  EXPECT_EQ(Count("getProfile", since), 2u) << "one retry, no third attempt";
  clock.Advance(10s);
  EXPECT_TRUE(a->Profile(base::Context()).ok());
  EXPECT_EQ(Count("refresh", since), 2u);
  EXPECT_FALSE(a->isLoggedOut());
}

TEST_F(AccountTest, RefreshFailuresAndTheEndOfTheSession) {
  StoreSession();
  auto a = Make();
  ASSERT_TRUE(a);
  // A failing refresh: the call's own error with the refresh's quoted after it.
  Control("addFault", {{"path", "/EXT/auth/tokenrefresh/v1"}, {"status", 500}});
  Control("expireAccessToken", {{"account", "me"}});
  auto p = a->Profile(base::Context());
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find(" (refresh failed: API error 500"), std::string::npos)
      << p.error().Text();
  EXPECT_TRUE(line::IsRefreshRequired(p.error())) << "the call's cause stays reachable";
  EXPECT_FALSE(a->isLoggedOut());

  // The service ends the session: rejected refreshes from two tasks hand over once.
  Control("logoutSession", {{"account", "me"}});
  std::thread other([&] { (void)a->Profile(base::Context()); });
  base::Error err = a->refreshNow(a->token());
  other.join();
  EXPECT_TRUE(line::IsLoggedOut(err)) << err.Text();
  EXPECT_TRUE(a->isLoggedOut());
  EXPECT_EQ(handOvers, 1);
  EXPECT_EQ(LogCount("logged out by LINE (code "), 1u);
}

// The service rotates the refresh token at every refresh: new tokens that cannot be written are
// still the ones in use, reach the file once it can be written, and the next start refreshes with
// them. Keeping the old file would have lost the session at the next start.
TEST_F(AccountTest, ARefreshThatCannotBeWrittenKeepsItsTokensAndWritesThemLater) {
  json t = StoreSession();
  base::ManualClock clock;
  StoreKeeping k;
  k.clock = &clock;
  k.log = [this](const std::string& l) {
    std::lock_guard lock(logMu);
    log.push_back(l);
  };
  st->Keep(std::move(k));
  // The store outlives this test's clock: its retries end with the test, also when it fails.
  struct StopRetries {
    std::shared_ptr<Store> s;
    ~StopRetries() { (void)s->Flush(); }
  } stopRetries{st};
  auto a = Make(clock);
  ASSERT_TRUE(a);
  const std::string file = dir + "/data/state.json", tmp = file + ".tmp";
  auto stored = [&] {
    std::ifstream f(file);
    return json::parse(f, nullptr, false).value("refreshToken", std::string());
  };
  fs::create_directories(tmp);
  ASSERT_FALSE(a->refreshNow(a->token()));
  const std::string rotated = st->Get().RefreshToken;
  issued.push_back(rotated);
  EXPECT_NE(rotated, t["refreshToken"]);
  EXPECT_EQ(stored(), t["refreshToken"]);
  EXPECT_TRUE(st->unsaved());
  EXPECT_GE(pushes, 1) << "the host sees the new expiry";
  EXPECT_EQ(LogCount("cannot save state.json (token refresh): open " + tmp + ": is a directory"),
            1u);
  EXPECT_TRUE(a->Profile(base::Context()).ok()) << "the new access token is in use";

  fs::remove(tmp);
  clock.Advance(kSaveRetryStart);
  EXPECT_EQ(stored(), rotated);
  EXPECT_FALSE(st->unsaved());

  // The next start, from the file: its refresh token is the one the service accepts.
  auto reopened = openStore(dir + "/data");
  ASSERT_TRUE(reopened.ok());
  st = *reopened;
  auto next = Make(clock);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->refreshNow(next->token()).Text(), "");
  EXPECT_EQ(handOvers, 0);
}

TEST_F(AccountTest, NoRefreshTokenIsAnErrorNotALogout) {
  StoreSession();
  ASSERT_FALSE(st->Update([](State& s) { s.RefreshToken.clear(); }));
  auto a = Make();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->refreshNow(a->token()).Text(), "no refresh token");
  EXPECT_FALSE(a->isLoggedOut());
  EXPECT_EQ(a->refresh("a token that is no longer current").Text(), "")
      << "a changed token means another refresh already happened";
}

// The background refresh's waits, exactly, on a manual clock that starts at the issue time.
TEST_F(AccountTest, RefreshLoopWaits) {
  struct Case {
    const char* name;
    int64_t durationSec;
    bool knownExpiry;
    base::Duration firstWait;
  } cases[] = {
      {"80 % of an hour", 3600, true, 2880s},
      {"never less than a minute", 30, true, 60s},
      {"unknown expiry: hourly", 3600, false, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json t = StoreSession(c.durationSec);
    if (!c.knownExpiry) {
      ASSERT_FALSE(st->Update([](State& s) { s.TokenIssueTimeEpochSec.clear(); }));
    }
    base::ManualClock clock{IssueTime(t)};
    auto a = Make(clock);
    ASSERT_TRUE(a);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
    int64_t since = LastRequest();
    std::thread loop([&, ctx = ctx] { a->refreshLoop(ctx); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(clock.NextTimerIn(), c.firstWait);
    clock.Advance(c.firstWait);
    // The loop refreshes (or, without an expiry, only looks again) and waits anew.
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(Count("refresh", since), c.knownExpiry ? 1u : 0u);
    if (c.knownExpiry) {
      EXPECT_NE(st->Get().AccessToken, t["accessToken"]);
      EXPECT_GE(clock.NextTimerIn(), 60s);
    } else {
      EXPECT_EQ(clock.NextTimerIn(), 1h);
    }
    cancel();
    loop.join();
  }
}

TEST_F(AccountTest, RefreshLoopBacksOffAfterFailures) {
  json t = StoreSession(3600);
  base::ManualClock clock{IssueTime(t)};
  auto a = Make(clock);
  ASSERT_TRUE(a);
  Control("addFault", {{"path", "/EXT/auth/tokenrefresh/v1"}, {"status", 500}, {"times", 0}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  std::thread loop([&, ctx = ctx] { a->refreshLoop(ctx); });
  // A failed assertion returns early: the loop still ends and is joined, so the test fails
  // instead of aborting the whole binary.
  struct Stop {
    base::CancelFunc& cancel;
    std::thread& loop;
    ~Stop() {
      cancel();
      if (loop.joinable()) loop.join();
    }
  } stop{cancel, loop};
  // Due, back-off 60 s, the due time has passed (a minute), back-off 120 s, a minute, 240 s.
  std::vector<base::Duration> want = {2880s, 60s, 60s, 120s, 60s, 240s}, got;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    got.push_back(clock.NextTimerIn());
    clock.Advance(got.back());
  }
  EXPECT_EQ(got, want);
  cancel();
  loop.join();
  EXPECT_EQ(st->Get().AccessToken, t["accessToken"]) << "the stored session stays as it was";
  EXPECT_FALSE(a->isLoggedOut());
}

TEST_F(AccountTest, CreationChecksTheStoredKeys) {
  base::ManualClock clock;
  auto none = LineAccount::newAccount(Host(clock));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(classify(none.error()).Code, "NOT_LOGGED_IN");

  StoreSession();
  ASSERT_FALSE(st->Update([](State& s) { s.ExportedKeyMap = {{"1", "not a key"}}; }));
  auto bad = LineAccount::newAccount(Host(clock));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("load E2EE keys: ", 0), 0u) << bad.error().Text();

  json me = Control("user", {{"account", "me"}});
  std::map<std::string, std::string> keys;
  for (const json& k : me["keys"])
    keys[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"];
  ASSERT_FALSE(st->Update([&](State& s) { s.ExportedKeyMap = keys; }));
  auto a = LineAccount::newAccount(Host(clock));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto ids = (*a)->manager()->MyKeyIDs();
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE((*a)->hasKeys());
}

TEST_F(AccountTest, LogoutFallsBackUnlessTheSessionIsGone) {
  struct Case {
    const char* name;
    json fault;
    bool ok;
    size_t logoutZ;
  } cases[] = {
      {"plain", nullptr, true, 0},
      {"first path fails", {{"path", "/AS4"}, {"status", 500}}, true, 1},
      {"auth error: no second call", {{"path", "/AS4"}, {"status", 401}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSession();  // each case ends a session of its own
    auto a = Make();
    ASSERT_TRUE(a);
    Control("clearFaults");
    if (!c.fault.is_null()) Control("addFault", c.fault);
    int64_t since = LastRequest();
    line::Client cl = a->cl();
    base::Error err = line::Logout(cl, base::Context());
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(Count("logoutV2", since), 1u);
    EXPECT_EQ(Count("logoutZ", since), c.logoutZ);
  }
}

TEST_F(AccountTest, RequestNumbersAndDeliveredIDs) {
  StoreSession();
  // Created at a time whose milliseconds modulo 10^9 are 999,999,998.
  base::ManualClock clock{base::WallTime(std::chrono::milliseconds(1'700'999'999'998))};
  auto a = Make(clock);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->nextReqSeq(false), 999'999'999);
  EXPECT_EQ(a->nextReqSeq(true), 1);
  EXPECT_TRUE(a->sentByMe(1));
  EXPECT_FALSE(a->sentByMe(999'999'999)) << "untracked";
  clock.Advance(11min);
  EXPECT_EQ(a->nextReqSeq(true), 2);
  EXPECT_FALSE(a->sentByMe(1)) << "swept after 10 minutes";
  EXPECT_TRUE(a->sentByMe(2));

  EXPECT_TRUE(a->firstSeen("m1"));
  EXPECT_FALSE(a->firstSeen("m1"));
  clock.Advance(2h);
  for (int i = 0; i < 5000; ++i) a->firstSeen("fill" + std::to_string(i));
  // Above 5000 entries those older than an hour go: m1 is new again.
  EXPECT_TRUE(a->firstSeen("m1"));
  EXPECT_FALSE(a->firstSeen("fill7"));
}

long RssAnonKB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A burst of delivered ids that has aged out gives its memory back to the system, not only to
// malloc. The ids are recorded on a thread of their own, as the push listener records them.
TEST_F(AccountTest, AgedOutDeliveredIDsGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine";
#endif
  StoreSession();
  base::ManualClock clock;
  auto a = Make(clock);
  ASSERT_TRUE(a);
  long start = 0, full = 0, after = 0;
  std::thread([&] {
    start = RssAnonKB();
    for (int64_t i = 0; i < 30000; ++i) a->firstSeen(std::to_string(505000199469006000 + 3 * i));
    full = RssAnonKB();
    clock.Advance(2h);
    EXPECT_TRUE(a->firstSeen("505000299469006000"));
    after = RssAnonKB();
  }).join();
  ASSERT_GT(full - start, 1000) << "30,000 ids took " << full - start << " kB";
  EXPECT_LT(after - start, (full - start) / 3)
      << "from " << start << " kB to " << full << " kB with the ids, " << after
      << " kB once they aged out";
}

}  // namespace
}  // namespace ferrovane::bridge
