// A bridge over a fresh data folder, a manual clock, captured output and log, and fake accounts.
#pragma once

#include "fakes.h"

namespace ferrovane::bridge::testing {

// The bridge runs its logins and its account in tasks beside the test body, so what both sides
// touch (log, accounts, passwordArgs) is guarded by logMu. The hooks are plain members without a
// lock: set them before the call that makes the bridge use them.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    // The root context ends first, so that work waiting on it can return; only then is there a
    // point in waiting for the tasks. They hold pointers into this fixture and must be gone before
    // its members are.
    cancelRoot();
    b->stopAccount();
    EXPECT_TRUE(b->tasks().Wait(std::chrono::seconds(10))) << "tasks still running";
  }

  void Make() {
    auto opened = openStore(dir.path() + "/data");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    st = *opened;
    // Deadlines below this context follow the manual clock, so a limit passes only when a test
    // advances it.
    auto [root, cancel] = base::WithCancel(base::Context::Background(clock));
    cancelRoot = cancel;
    Bridge::Deps deps;
    deps.opt.DataDir = st->Dir;
    deps.out = std::make_shared<writer>(sink);
    deps.st = st;
    deps.logger = std::make_shared<base::Logger>(
        [this](std::string_view e) {
          {
            std::lock_guard lock(logMu);
            log.emplace_back(e);
          }
          // Called after logMu is released: the mutex is not recursive, and a hook may call the
          // bridge, which can log again.
          if (onLog) onLog(std::string(e));
        },
        clock);
    deps.ctx = root;
    deps.newAccount = [this](Bridge&) -> base::Result<std::shared_ptr<Account>> {
      // Counted before the error check, so a refused attempt counts too.
      ++accountsMade;
      if (accountError) return accountError;
      auto a = std::make_shared<FakeAccount>();
      // Runs before the account is listed or handed over, while no other thread can see it.
      if (prepare) prepare(*a);
      std::lock_guard lock(logMu);
      accounts.push_back(a);
      return std::shared_ptr<Account>(a);
    };
    deps.logins.qr = [this](Bridge&, const base::Context& c) {
      // The hook is looked up at each login, so a test can swap it between two of them.
      return qrLogin ? qrLogin(c) : NewError(code::kLoginFailed, "no QR login here");
    };
    deps.logins.password = [this](Bridge&, const base::Context& c, const std::string& email,
                                  base::SecretText& password, bool same) {
      {
        std::lock_guard lock(logMu);
        passwordArgs = {email, password.str(), same ? "same" : "other"};
      }
      return passwordLogin ? passwordLogin(c) : NewError(code::kLoginFailed, "no password login");
    };
    b = Bridge::Create(std::move(deps));
  }

  // Stores a session with an access token and a mid.
  void StoreSession(std::string email = "me@example.com") {
    // Update gives back an error, which is true when the write failed.
    ASSERT_FALSE(st->Update([&](State& s) {
      s.Mid = "u0123456789abcdef0123456789abcdef";
      s.AccessToken = "token-1";
      s.Certificate = "cert";
      s.Email = email;
      s.ExportedKeyMap["7"] = "key";
      s.TokenIssueTimeEpochSec = "1700000000";
      s.DurationUntilRefreshSec = "3600";
      s.LoginMethod = "qr";
    }));
  }

  std::shared_ptr<FakeAccount> LastAccount() {
    std::lock_guard lock(logMu);
    return accounts.empty() ? nullptr : accounts.back();
  }

  // The "state" notifications written so far, parsed.
  std::vector<nlohmann::ordered_json> States() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : sink->Lines()) {
      // A line without a method, such as an answer to a request, gives "" here and is passed over.
      auto j = Parse(l);
      if (j.value("method", "") == "state") out.push_back(j["params"]);
    }
    return out;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(logMu);
    return log;
  }

  HandlerResult Call(const std::string& method, const std::string& params = "") {
    return b->handle(method, params);
  }

  // The error text of a failed call, or "ok".
  std::string CallError(const std::string& method, const std::string& params = "") {
    HandlerResult r = Call(method, params);
    return r.ok() ? "ok" : classify(r.error()).Text();
  }

  // Members are destroyed from the last to the first, so the folder and the clock outlive the
  // store and the bridge that use them.
  TempDir dir;
  base::ManualClock clock;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<Store> st;
  std::shared_ptr<Bridge> b;
  base::CancelFunc cancelRoot;
  std::function<base::Error(const base::Context&)> qrLogin, passwordLogin;
  std::vector<std::string> passwordArgs;
  base::Error accountError;
  std::function<void(FakeAccount&)> prepare;
  std::function<void(const std::string&)> onLog;  // sees every log entry as it is written
  std::atomic<int> accountsMade{0};
  std::mutex logMu;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<FakeAccount>> accounts;
};

}  // namespace ferrovane::bridge::testing
