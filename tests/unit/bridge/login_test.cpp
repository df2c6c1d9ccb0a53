/*
 * Runs logins through the bridge with a hook in place of the real exchange, and checks the
 * notifications, stages and error codes that come out. The call only starts the login in a task,
 * so a test holds that task with a Gate or waits for the line that shows how far it got. On
 * success the bridge goes on to start the account; on failure it writes a failed line and then the
 * new state. The last two tests check the mapping from an error to a code and a message without a
 * bridge.
 */
#include "fixture.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/password_login.h"

namespace ferrovane::bridge::testing {
namespace {

using namespace std::chrono_literals;

using LoginTest = BridgeTest;

// The "login" notifications written so far.
std::vector<std::string> Logins(CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.Lines()) {
    // Matched as text and returned unparsed, so tests can compare whole lines, member order
    // included.
    if (l.find(R"("method":"login")") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST_F(LoginTest, SecondLoginIsBusyFirstGoesOn) {
  Gate gate;
  // The closed gate keeps the first login running for as long as the test needs it to.
  qrLogin = [&](const base::Context& c) { return gate.Wait(c); };
  ASSERT_EQ(CallError("login.qr"), "ok");
  EXPECT_EQ(CallError("login.qr"), "LOGIN_BUSY");
  // QR and password logins share one slot, so the kind of the second one makes no difference.
  EXPECT_EQ(CallError("login.password", R"({"email":"a@b","password":"p"})"), "LOGIN_BUSY");
  StateInfo info = b->stateInfo();
  EXPECT_EQ(info.Stage, "loggingIn");
  ASSERT_TRUE(info.Login);
  EXPECT_EQ(info.Login->toJson().dump(), R"({"method":"qr","phase":"starting"})");
  gate.Open();
  ASSERT_FALSE(sink->WaitFor(R"("phase":"done")").empty());
  EXPECT_EQ(Logins(*sink).back(),
            R"({"jsonrpc":"2.0","method":"login","params":{"method":"qr","phase":"done"}})");
}

TEST_F(LoginTest, RefusedWhileLoggedInAcceptedAfterServiceLogout) {
  StoreSession();
  b->startAccount();
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  HandlerResult r = Call("login.qr");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(classify(r.error()).Text(), "LOGIN_BUSY: already logged in");
  // The fake is marked first, so that account and bridge agree by the time the next login is asked
  // for.
  LastAccount()->loggedOut = true;
  b->onLoggedOut();
  Gate gate;
  qrLogin = [&](const base::Context& c) { return gate.Wait(c); };
  EXPECT_EQ(CallError("login.qr"), "ok");
  gate.Open();
  ASSERT_FALSE(sink->WaitFor(R"("phase":"done")").empty());
}

TEST_F(LoginTest, SuccessStartsTheAccount) {
  qrLogin = [&](const base::Context&) {
    // The session has to be stored before the hook returns, since success leads straight on to the
    // account.
    StoreSession();  // the login writes the session
    return base::Error{};
  };
  ASSERT_EQ(CallError("login.qr"), "ok");
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  auto states = States();
  // At least three, because only the order of the first ones matters here and later states may
  // follow.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0]["stage"], "loggingIn");
  EXPECT_EQ(states[1]["stage"], "starting");
  EXPECT_EQ(states[2]["stage"], "ready");
  EXPECT_EQ(accountsMade, 1);
}

TEST_F(LoginTest, CancelDuringTheLogin) {
  Gate gate;
  qrLogin = [&](const base::Context& c) {
    // The wrap adds text but keeps the cause, and the message sent to the host shows the whole
    // chain.
    return base::Errorf("qr poll: {}", base::W(gate.Wait(c)));
  };
  ASSERT_EQ(CallError("login.qr"), "ok");
  ASSERT_EQ(CallError("login.cancel"), "ok");
  ASSERT_FALSE(sink->WaitFor(R"("phase":"failed")").empty());
  EXPECT_EQ(Logins(*sink).back(),
            R"({"jsonrpc":"2.0","method":"login","params":{"method":"qr","phase":"failed",)"
            R"("error":"LOGIN_CANCELED","message":"qr poll: context canceled"}})");
  // The lines are the loggingIn state, the failure and the loggedOut state. The failure comes
  // before the last state, so having seen it is not enough to read States().
  ASSERT_TRUE(sink->WaitLines(3));
  EXPECT_EQ(States().back()["stage"], "loggedOut");
  EXPECT_FALSE(States().back().contains("login"));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("login (qr) failed: qr poll: context canceled"), std::string::npos);
  // A new login may start now.
  qrLogin = nullptr;
  EXPECT_EQ(CallError("login.qr"), "ok");
}

// The failing login's task has let go of loginCancel when it logs the failure; a login accepted
// right then is the one that runs, and the failure must leave its record and stage alone.
TEST_F(LoginTest, AFailureDoesNotOverwriteTheNextLogin) {
  Gate second;
  // Opens the gate on each way out, a failed ASSERT included. It is declared after the gate and so
  // is destroyed before it.
  struct Release {
    Gate& g;
    ~Release() { g.Open(); }
  } release{second};
  std::atomic<int> runs{0};
  qrLogin = [&](const base::Context& c) -> base::Error {
    // Only the first run fails; the one started from the log hook takes the other branch and
    // waits.
    if (++runs == 1) return NewError(code::kLoginFailed, "first");
    return second.Wait(c);
  };
  std::atomic<bool> started{false};
  // Runs inside the first login's task, in the middle of its failure handling, which is exactly
  // the moment under test. The exchange makes sure that only one login is started from here.
  onLog = [&](const std::string& entry) {
    if (entry.find("login (qr) failed: LOGIN_FAILED: first") != std::string::npos &&
        !started.exchange(true)) {
      EXPECT_EQ(CallError("login.qr"), "ok");
    }
  };
  ASSERT_EQ(CallError("login.qr"), "ok");
  ASSERT_FALSE(sink->WaitFor(R"("message":"LOGIN_FAILED: first")").empty());
  ASSERT_TRUE(started);
  // The first task's last line is the state it pushes after the failure.
  size_t failedAt = 0;
  auto lines = sink->Lines();
  // Ends without a bounds check because WaitFor has already seen this line.
  while (lines[failedAt].find(R"("message":"LOGIN_FAILED: first")") == std::string::npos)
    ++failedAt;
  // One for the index counting from zero and one for the state line: with the failure at index 2,
  // four lines are needed.
  ASSERT_TRUE(sink->WaitLines(failedAt + 2));
  EXPECT_NE(sink->Lines()[failedAt + 1].find(R"("method":"state")"), std::string::npos);
  StateInfo info = b->stateInfo();
  EXPECT_EQ(info.Stage, "loggingIn");
  ASSERT_TRUE(info.Login);
  // Still the second login's own record; a late write by the first would show its failure here.
  EXPECT_EQ(info.Login->Phase, "starting");
  EXPECT_EQ(CallError("login.qr"), "LOGIN_BUSY") << "the second login still runs";
  second.Open();
  ASSERT_FALSE(sink->WaitFor(R"("phase":"done")").empty());
}

TEST_F(LoginTest, HostLogoutCancelsTheLogin) {
  Gate gate;
  qrLogin = [&](const base::Context& c) { return gate.Wait(c); };
  ASSERT_EQ(CallError("login.qr"), "ok");
  ASSERT_EQ(CallError("logout"), "ok");
  // The logout ends the login through its context, so the host sees the same code as after
  // login.cancel.
  ASSERT_FALSE(sink->WaitFor(R"("error":"LOGIN_CANCELED")").empty());
}

TEST_F(LoginTest, TenMinuteLimit) {
  qrLogin = [](const base::Context& c) {
    c.Wait();
    return c.Err();
  };
  ASSERT_EQ(CallError("login.qr"), "ok");
  // The timer is set in the login's task. Advancing before it exists would move only its starting
  // point, and the limit would never be reached.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(clock.NextTimerIn(), 600s);
  clock.Advance(600s);
  std::string failed = sink->WaitFor(R"("phase":"failed")");
  EXPECT_NE(failed.find(R"("error":"LOGIN_EXPIRED","message":"context deadline exceeded")"),
            std::string::npos)
      << failed;
}

TEST_F(LoginTest, CodedFailureKeepsItsCode) {
  passwordLogin = [](const base::Context&) {
    // The code sits inside the wrapped error and must be found there, while the message keeps the
    // outer text as well.
    return base::Errorf(
        "finish: {}", base::W(NewError(code::kLoginFailed, "no access token in the login result")));
  };
  ASSERT_EQ(CallError("login.password", R"({"email":"a@b","password":"p"})"), "ok");
  std::string failed = sink->WaitFor(R"("phase":"failed")");
  EXPECT_EQ(
      failed,
      R"({"jsonrpc":"2.0","method":"login","params":{"method":"password","phase":"failed",)"
      R"("error":"LOGIN_FAILED","message":"finish: LOGIN_FAILED: no access token in the login result"}})");
}

// A code carried by the error comes first, then the state of the context, then the kind of the
// error. So "poll" under an expired context is LOGIN_EXPIRED, though the text alone would say
// nothing.
TEST(LoginOutcome, ErrorCodes) {
  line::TalkExceptionError talkRateLimit;
  talkRateLimit.Service = "TalkException";
  talkRateLimit.Method = "loginZ";
  talkRateLimit.Code = 4;
  base::Context bg;
  auto [cancelled, cancel] = base::WithCancel(bg);
  cancel();
  base::ManualClock clock;
  auto [expired, release] = base::WithTimeout(base::Context::Background(clock), 1s);
  // Exactly the timeout: reaching the deadline already counts as expired.
  clock.Advance(1s);
  struct Case {
    base::Context ctx;
    base::Error err;
    std::string want;
  } cases[] = {
      {bg, NewError(code::kLoginExpired), "LOGIN_EXPIRED"},
      {cancelled, NewError(code::kLoginFailed, "x"), "LOGIN_FAILED"},  // a code wins
      {cancelled, base::Error::New("read: context canceled"), "LOGIN_CANCELED"},
      {expired, base::Error::New("poll"), "LOGIN_EXPIRED"},
      {bg, base::Errorf("dial: {}", base::W(base::kDeadlineExceeded)), "NETWORK"},
      {bg, base::Error::New("odd"), "INTERNAL"},
      // A rejected login is a failed login, even where classify would call it a rate limit.
      {bg, base::Wrap(talkRateLimit.ToError(), "loginZ"), "LOGIN_FAILED"},
      // The phone's confirmation ran out, found by identity wherever it is wrapped.
      {bg, base::Errorf("wait: {}", base::W(line::ErrLoginVerificationExpired)), "LOGIN_EXPIRED"},
      {bg, base::Error::New("LINE login verification expired"), "INTERNAL"},
  };
  for (const Case& c : cases) EXPECT_EQ(loginErrorCode(c.ctx, c.err), c.want) << c.err.Text();
  release();
}

// The message starts at "TalkException" when the text has it, dropping what our own layers put in
// front, and is at most 200 bytes long.
TEST(LoginOutcome, Messages) {
  EXPECT_EQ(loginMessage(base::Error::New("plain")), "plain");
  EXPECT_EQ(loginMessage(base::Error::New("login: TalkException code=1 reason=x")),
            "TalkException code=1 reason=x");
  // Without "call: " there are 14 + 300 = 314 bytes left, so both the cut at the front and the one
  // at the end are needed.
  std::string longText = "call: TalkException " + std::string(300, 'x');
  std::string m = loginMessage(base::Error::New(longText));
  EXPECT_EQ(m.size(), 200u);
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // check.
  EXPECT_EQ(m.rfind("TalkException", 0), 0u);
  EXPECT_EQ(loginMessage(base::Error::New(std::string(201, 'y'))).size(), 200u);
}

}  // namespace
}  // namespace ferrovane::bridge::testing
