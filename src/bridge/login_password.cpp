// The password login as the host sees it: the "pin" notification when the phone must confirm.
#include "base/format.h"
#include "bridge/bridge.h"
#include "bridge/login.h"
#include "lineproto/line/login_attempt.h"
#include "lineproto/line/password_login.h"

namespace ferrovane::bridge {

using base::Result;

Result<line::LoginResult> loginPassword(Bridge& b, const base::Context& ctx,
                                        const std::string& email, base::SecretText& password,
                                        bool sameEmail) {
  std::string certificate;
  if (sameEmail) certificate = b.store().Read([](const State& st) { return st.Certificate; });

  line::Client c = loginClient(b);
  Result<line::LoginResult> first =
      line::LoginContext(c, ctx, email, password.view(), certificate,
                         [&b](std::string_view line) { b.logf("{}", line); });
  // Encrypted into the request (twice at most); not needed any more.
  password.Wipe();
  if (!first.ok()) return first.error();
  line::LoginResult r = std::move(*first);
  // A token in the first answer means that no confirmation is needed, so the "pin" step is
  // skipped.
  if (!r.AuthToken.empty()) return r;

  if (r.Verifier.empty()) {
    // This result never gets to finishLogin, which closes the attempt on the other path, so it is
    // closed here.
    if (r.Attempt) r.Attempt->Close();
    return NewError(code::kLoginFailed,
                    fmt::format("LINE asked for an unsupported step (type {})", r.Type));
  }
  LoginInfo step;
  step.Method = "password";
  step.Phase = "pin";
  step.Pin = !r.PinCode.empty() ? r.PinCode : r.Pin;
  b.setLogin(step);

  line::Client waiter = loginClient(b);
  // The waiting client is a new one; sharing the attempt ties its wait to the login that the first
  // call began.
  line::SetLoginAttempt(waiter, r.Attempt);
  Result<line::LoginResult> done = line::WaitForLogin(waiter, r.Verifier, r.NoE2EE);
  if (!done.ok()) {
    // Given its own code here, which loginErrorCode then passes on unchanged.
    if (base::Is(done.error(), line::ErrLoginVerificationExpired))
      return NewError(code::kLoginExpired);
    return done.error();
  }
  // finishLogin unwraps the key chain with the attempt's runner and closes the attempt, so a
  // result that came back without one gets that of the first call.
  if (!done->Attempt) done->Attempt = r.Attempt;
  return done;
}

}  // namespace ferrovane::bridge
