// The parts of the QR login that need no service: the expiry predicate, calls without an attempt,
// and the attempt's life cycle.
#include "lineproto/line/qr_login.h"

#include <gtest/gtest.h>

#include "lineproto/line/errors.h"

namespace ferrovane::line {
namespace {

// Each row builds an error and states whether the predicate must take it for a long poll that ran
// out. Code 10052 counts with status 410 or 408 but not 500, and exception 100 counts only when
// the error is marked as a poll.
TEST(IsQRLoginPollExpired, Table) {
  auto qr = [](int http, int code, int status, int exception, bool poll) {
    QRError q;
    q.Method = "checkQrCodeVerified";
    q.HTTPStatus = http;
    q.Code = code;
    q.StatusCode = status;
    q.ExceptionCode = exception;
    q.poll = poll;
    return q.ToError();
  };
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"poll ran out, 410", qr(410, 10052, 410, 0, true), true},
      {"poll ran out, 408", qr(408, 10052, 408, 0, true), true},
      {"10052 with another status", qr(500, 10052, 500, 0, true), false},
      {"exception 100 on a long poll", qr(400, 10051, 0, 100, true), true},
      {"exception 100 on an ordinary call", qr(400, 10051, 0, 100, false), false},
      {"other exception on a long poll", qr(400, 10051, 0, 5, true), false},
      {"wrapped", base::Errorf("login: {}", base::W(qr(410, 10052, 410, 0, true))), true},
      {"the text alone is not enough",
       base::Error::New("QR checkQrCodeVerified failed: HTTP 410, code 10052, status 410"), false},
      {"plain HTTP 410", newHTTPError(410, "API error 410: "), false},
      {"no error", base::Error(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsQRLoginPollExpired(c.err), c.want) << c.name;
  }
  // This is the same text as in the row "the text alone is not enough". That row expects false, so
  // the predicate has to find the typed QRError in the error chain and not match its message.
  EXPECT_EQ(qr(410, 10052, 410, 0, true).Text(),
            "QR checkQrCodeVerified failed: HTTP 410, code 10052, status 410");
}

TEST(QRLoginWithoutAttempt, CallsFailBeforeAnyRequest) {
  Client c;  // no base URL, no transport: nothing may be sent
  base::Context ctx;
  // All six calls must give exactly this text. Any other error would mean that a call got past the
  // check for an attempt.
  const char* want = "QR login has not started";
  EXPECT_EQ(callQR(c, ctx, "createSession", "", base::Duration::zero(), {}).error().Text(), want);
  EXPECT_EQ(CheckQRCodeVerifiedContext(c, ctx, "s", base::Duration::zero()).Text(), want);
  EXPECT_EQ(VerifyQRCertificate(c, ctx, "s", "cert").error().Text(), want);
  EXPECT_EQ(CreatePinCode(c, ctx, "s").error().Text(), want);
  EXPECT_EQ(CheckPinCodeVerifiedContext(c, ctx, "s").Text(), want);
  EXPECT_EQ(QRCodeLoginV2(c, ctx, "s").error().Text(), want);
}

// The runner is used once before the cancel, so the closed state seen afterwards can only come
// from the context. Nothing waits after cancel(), so the runner must already be closed when
// cancel() returns.
TEST(LoginAttempt, RunnerClosesWhenTheContextEnds) {
  auto [parent, cancel] = base::WithCancel(base::Context());
  auto a = LoginAttempt::New(parent);
  ASSERT_FALSE(a->Runner->Err());
  ASSERT_TRUE(a->Runner->GenerateE2EESecret().ok());
  cancel();
  EXPECT_TRUE(base::Is(a->Context.Err(), base::kCanceled));
  EXPECT_TRUE(a->Runner->Err().SameAs(gen::kErrRunnerClosed));

  // Here the context ends before the attempt exists, so New cannot count on a later cancellation
  // to close the runner.
  auto [ended, end] = base::WithCancel(base::Context());
  end();
  auto late = LoginAttempt::New(ended);
  EXPECT_TRUE(late->Runner->Err().SameAs(gen::kErrRunnerClosed))
      << "an attempt of an ended context starts closed";
}

TEST(LoginAttempt, CloseIsRepeatableAndTheRunnerOutlivesTheAttempt) {
  auto a = LoginAttempt::New(base::Context());
  // A second owner keeps the runner alive whatever happens to the attempt, so its state can still
  // be read after closing.
  std::shared_ptr<gen::Runner> runner = a->Runner;
  Client c;
  SetLoginAttempt(c, a);
  EXPECT_FALSE(c.requestContext().Done());
  CloseLoginAttempt(c);
  EXPECT_TRUE(c.requestContext().Done()) << "calls without a context now end at once";
  // The attempt is already closed through the client. Closing it again, directly or through the
  // client, must change nothing.
  a->Close();
  CloseLoginAttempt(c);
  EXPECT_TRUE(runner->Err().SameAs(gen::kErrRunnerClosed));
  // Detaching the closed attempt gives the client a live request context again. If the client kept
  // the old context, the check below would still find it done.
  SetLoginAttempt(c, nullptr);
  a.reset();
  EXPECT_FALSE(c.requestContext().Done());
  CloseLoginAttempt(c);  // no attempt: nothing happens
}

// The field is set directly, so requestContext() must consult the attempt itself and cannot rely
// on something that only SetLoginAttempt stores.
TEST(LoginAttempt, AnAttemptAssignedAloneBoundsTheClientsCalls) {
  auto a = LoginAttempt::New(base::Context());
  Client c;
  c.LoginAttempt = a;  // without SetLoginAttempt
  EXPECT_FALSE(c.requestContext().Done());
  a->Close();
  EXPECT_TRUE(c.requestContext().Done()) << "a cancelled attempt must end its client's calls";
}

}  // namespace
}  // namespace ferrovane::line
