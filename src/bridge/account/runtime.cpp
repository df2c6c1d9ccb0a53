// Wires the account runtime and the login protocols into the bridge: the only place that knows
// both sides.
#include "bridge/account/account.h"
#include "bridge/bridge.h"
#include "bridge/login.h"
#include "bridge/run.h"

namespace ferrovane::bridge {

namespace {

// The narrow view of the bridge an account gets. Weak, so that an account outliving its bridge
// (a task still ending at shut-down) reaches nothing.
AccountHost hostOf(Bridge& b) {
  std::weak_ptr<Bridge> wb = b.weak_from_this();
  AccountHost h;
  h.st = b.storeRef();
  h.logger = b.log();
  h.http = b.http();
  h.bases = b.transport().Bases;
  h.clock = &b.clock();
  h.pushState = [wb] {
    if (auto p = wb.lock()) p->pushState();
  };
  h.setLink = [wb](const std::string& link) {
    if (auto p = wb.lock()) p->setLink(link);
  };
  h.onLoggedOut = [wb] {
    if (auto p = wb.lock()) p->onLoggedOut();
  };
  h.notify = [wb](const std::string& method, const Json& params) {
    if (auto p = wb.lock()) notify(p->output(), method, params);
  };
  h.sendLine = [wb](std::string line) {
    // Back only once written: the listener records the message as delivered after this.
    if (auto p = wb.lock()) p->output().sendLine(std::move(line), true);
  };
  return h;
}

}  // namespace

Runtime defaultRuntime() {
  Runtime rt;
  rt.newAccount = [](Bridge& b) { return newAccount(hostOf(b)); };
  rt.logins.qr = [](Bridge& b, const base::Context& ctx) -> base::Error {
    FV_ASSIGN_OR_RETURN(line::LoginResult r, loginQR(b, ctx));
    return finishLogin(b, ctx, "qr", std::move(r));
  };
  rt.logins.password = [](Bridge& b, const base::Context& ctx, const std::string& email,
                          base::SecretText& password, bool same) -> base::Error {
    FV_ASSIGN_OR_RETURN(line::LoginResult r, loginPassword(b, ctx, email, password, same));
    return finishLogin(b, ctx, "password", std::move(r));
  };
  return rt;
}

}  // namespace ferrovane::bridge
