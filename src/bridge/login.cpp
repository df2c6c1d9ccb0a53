// Accepting a login, the login task and its outcome.
#include "bridge/bridge.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/password_login.h"

namespace ferrovane::bridge {

using namespace std::chrono_literals;

// A login ends at the latest this long after it started.
constexpr base::Duration kLoginLimit = 600s;

namespace {
LoginInfo phaseInfo(const std::string& method, const char* phase) {
  LoginInfo info;
  info.Method = method;
  info.Phase = phase;
  return info;
}
}  // namespace

// Only accepts or refuses the login: under mu it refuses while another login runs or a logged-in
// account exists, then hands the work to loginTask. An empty error means accepted; the outcome
// comes later as a "login" notification.
base::Error Bridge::startLogin(const std::string& method, LoginFunc fn,
                               const std::string& pending) {
  base::Context lctx;
  base::CancelFunc cancel;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu);
    if (loginCancel) return NewError(code::kLoginBusy);
    if (acct && !acct->isLoggedOut()) return NewError(code::kLoginBusy, "already logged in");
    auto [c, cf] = base::WithTimeout(ctx, kLoginLimit);
    lctx = c;
    cancel = cf;
    // Doubles as the mark that a login is running. It is set under the same lock as the check
    // above, so of two requests at once one gets kLoginBusy.
    loginCancel = cf;
    login = phaseInfo(method, "starting");
    stage = "loggingIn";
    detail.clear();
    if (method == "password") pendingEmail = pending;
    seq = ++loginSeq;
  }
  // Comes before the task is started, so the "starting" state goes ahead of whatever the task
  // reports.
  pushState();
  tasks_.GoThread([self = shared_from_this(), method, fn = std::move(fn), lctx, cancel, seq] {
    self->loginTask(method, fn, lctx, cancel, seq);
  });
  return {};
}

void Bridge::loginTask(std::string method, LoginFunc fn, base::Context lctx,
                       base::CancelFunc cancel, uint64_t seq) {
  base::Error err = fn ? fn(lctx) : NewError(code::kLoginFailed, "no login protocol");
  {
    std::lock_guard lock(mu);
    loginCancel = nullptr;
  }
  if (err) {
    // Must come before cancel() below: once lctx is cancelled by this task itself, an ordinary
    // failure could be taken for a cancelled login.
    std::string c = loginErrorCode(lctx, err);
    warnf("login ({}) failed: {}", method, err);
    LoginInfo failed;
    failed.Method = method;
    failed.Phase = "failed";
    failed.Error = c;
    failed.Message = loginMessage(err);
    // A new login may have been accepted since loginCancel was cleared: the outcome of this one
    // must not touch its record or its stage.
    setLoginOf(seq, failed);
    {
      std::lock_guard lock(mu);
      if (loginSeq == seq && stage == "loggingIn") stage = "loggedOut";
    }
    pushState();
    cancel();
    return;
  }
  setLoginOf(seq, phaseInfo(method, "done"));
  startAccount();
  cancel();
}

void Bridge::setLogin(const LoginInfo& info) {
  Json params = info.toJson();
  {
    std::lock_guard lock(mu);
    login = info;
  }
  notify(*out, "login", params);
}

// The record changes only while seq is still the newest login, but the notification goes out
// either way, so the host hears the end of an overtaken login too.
void Bridge::setLoginOf(uint64_t seq, const LoginInfo& info) {
  Json params = info.toJson();
  {
    std::lock_guard lock(mu);
    if (loginSeq == seq) login = info;
  }
  notify(*out, "login", params);
}

void Bridge::cancelLogin() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    // Copied under mu and called after its release; with no login running the copy is empty and
    // nothing happens.
    cancel = loginCancel;
  }
  if (cancel) cancel();
}

// The order decides: an error that has its own code keeps it, then the end of the context explains
// the failure, and only then the error itself. A call that broke because the host cancelled is
// thus reported as cancelled.
std::string loginErrorCode(const base::Context& ctx, const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return e->Code;
  base::Error ended = ctx.Err();
  if (base::Is(ended, base::kCanceled)) return code::kLoginCanceled;
  if (base::Is(ended, base::kDeadlineExceeded)) return code::kLoginExpired;
  if (base::Is(err, line::ErrLoginVerificationExpired)) return code::kLoginExpired;
  if (line::IsTalkException(err)) return code::kLoginFailed;
  return classify(err).Code;
}

std::string loginMessage(const base::Error& err) {
  std::string text = err.Text();
  if (size_t at = text.find("TalkException"); at != std::string::npos) text.erase(0, at);
  if (text.size() > 200) text.resize(200);
  return text;
}

}  // namespace ferrovane::bridge
