#include "bridge/bridge.h"

#include <algorithm>
#include <filesystem>

namespace ferrovane::bridge {

using namespace std::chrono_literals;

Json AccountInfo::toJson() const {
  Json j = Json::object();
  j["mid"] = Mid;
  j["name"] = Name;
  if (!UserID.empty()) j["userId"] = UserID;
  if (!StatusMessage.empty()) j["statusMessage"] = StatusMessage;
  if (!Picture.empty()) j["picture"] = Picture;
  if (!Email.empty()) j["email"] = Email;
  return j;
}

Json LoginInfo::toJson() const {
  Json j = Json::object();
  j["method"] = Method;
  j["phase"] = Phase;
  if (!URL.empty()) j["url"] = URL;
  if (ExpiresAt != 0) j["expiresAt"] = ExpiresAt;
  if (!Pin.empty()) j["pin"] = Pin;
  if (!Error.empty()) j["error"] = Error;
  if (!Message.empty()) j["message"] = Message;
  return j;
}

Json StateInfo::toJson() const {
  Json j = Json::object();
  j["stage"] = Stage;
  if (!Detail.empty()) j["detail"] = Detail;
  j["link"] = Link;
  if (Account) j["account"] = Account->toJson();
  j["e2ee"] = E2EE;
  if (TokenExpiresAt != 0) j["tokenExpiresAt"] = TokenExpiresAt;
  j["hasCertificate"] = HasCertificate;
  if (!Email.empty()) j["email"] = Email;
  if (!LoginMethod.empty()) j["loginMethod"] = LoginMethod;
  if (Login) j["login"] = Login->toJson();
  if (Unsaved) j["unsaved"] = true;
  j["version"] = Version;
  return j;
}

Bridge::Bridge(Deps d)
    : opt(std::move(d.opt)),
      out(std::move(d.out)),
      st(std::move(d.st)),
      tr(std::move(d.tr)),
      logger(std::move(d.logger)),
      ctx(std::move(d.ctx)),
      newAccount(std::move(d.newAccount)),
      logins(std::move(d.logins)),
      http_(std::move(d.http)) {}

std::shared_ptr<Bridge> Bridge::Create(Deps deps) {
  std::shared_ptr<Bridge> b(new Bridge(std::move(deps)));
  // Failed saves are retried as the bridge's tasks (shut-down waits for one that runs), and the
  // host sees when its session is in memory only.
  StoreKeeping k;
  k.clock = &b->clock();
  k.log = [logger = b->logger](const std::string& line) {
    logger->Print(base::LogLevel::kWarn, line);
  };
  k.changed = [wb = std::weak_ptr<Bridge>(b)] {
    if (auto p = wb.lock()) p->pushState();
  };
  k.run = [tasks = b->tasks_](std::function<void()> fn) mutable { tasks.Go(std::move(fn)); };
  b->st->Keep(std::move(k));
  return b;
}

StateInfo Bridge::stateInfo() {
  StateInfo info;
  {
    std::lock_guard lock(mu);
    info.Stage = stage;
    info.Detail = detail;
    info.Link = link;
    info.Account = account;
    if (stage == "loggingIn") info.Login = login;
  }
  // The fields it shows, not a copy of the session's tokens and keys.
  info.Unsaved = st->unsaved();
  st->Read([&](const State& s) {
    info.HasCertificate = !s.Certificate.empty();
    info.Email = s.Email;
    if (s.loggedIn()) {
      info.E2EE = !s.ExportedKeyMap.empty();
      info.TokenExpiresAt = s.tokenExpiresAt();
      info.LoginMethod = s.LoginMethod;
    }
  });
  info.Version = opt.Version;
  return info;
}

void Bridge::pushState() {
  notify(*out, "state", stateInfo().toJson());
}

void Bridge::setLink(const std::string& l) {
  {
    std::lock_guard lock(mu);
    if (link == l) return;
    link = l;
  }
  pushState();
}

void Bridge::startAccount() {
  stopAccount();
  base::Result<std::shared_ptr<Account>> created =
      newAccount ? newAccount(*this)
                 : base::Result<std::shared_ptr<Account>>(NewError(code::kNotLoggedIn));
  if (!created.ok()) {
    {
      std::lock_guard lock(mu);
      stage = "loggedOut";
      detail = "bad_state";
      link = "offline";
    }
    errorf("cannot resume the saved login: {}", created.error());
    pushState();
    return;
  }
  std::shared_ptr<Account> a = std::move(*created);
  base::Context actx;
  {
    std::lock_guard lock(mu);
    auto [c, cancel] = base::WithCancel(ctx);
    actx = c;
    acct = a;
    acctCancel = cancel;
    stage = "starting";
    detail.clear();
    link = "connecting";
    auto [mid, email] = st->Read([](const State& s) { return std::pair(s.Mid, s.Email); });
    if (!account || account->Mid != mid) {
      AccountInfo minimal;
      minimal.Mid = mid;
      minimal.Email = email;
      account = minimal;
    }
  }
  pushState();
  tasks_.GoThread([self = shared_from_this(), a, actx] { self->startupTask(a, actx); });
}

void Bridge::startupTask(std::shared_ptr<Account> a, base::Context actx) {
  int n = 0;
  for (;;) {
    if (actx.Done()) return;
    base::Result<AccountInfo> profile = a->Profile(actx);
    if (profile.ok()) {
      // The revision to start from is taken before "ready": a host that writes as soon as it
      // sees it must find its first message after that revision, not counted as seen.
      a->seedRev(actx);
      {
        std::lock_guard lock(mu);
        // A profile that arrives after the account was stopped or replaced changes nothing.
        if (acct != a || actx.Done()) return;
        account = *profile;
        stage = "ready";
      }
      pushState();
      break;
    }
    if (a->isLoggedOut() || actx.Done()) return;
    warnf("profile: {}", profile.error());
    setLink("offline");
    ++n;
    base::Duration wait = std::min<base::Duration>(5s * n, 60s);
    if (base::Sleep(actx, wait)) return;
  }
  tasks_.GoThread([a, actx] { a->refreshLoop(actx); });
  tasks_.GoThread([a, actx] { a->health(actx); });
  a->listen(actx);
}

void Bridge::stopAccount() {
  std::shared_ptr<Account> a;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    a = std::move(acct);
    cancel = std::move(acctCancel);
    acct.reset();
    acctCancel = nullptr;
  }
  if (cancel) cancel();
  // In this order: once close() returns, the cancelled listener sends and records nothing more.
  if (a) a->close();
}

void Bridge::onLoggedOut() {
  // A reset that cannot be written is logged and retried by the store.
  (void)st->ClearSession();
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    stage = "loggedOut";
    detail = "logged_out";
    link = "offline";
    cancel = acctCancel;
  }
  if (cancel) cancel();
  pushState();
}

base::Result<std::shared_ptr<Account>> Bridge::current() {
  std::lock_guard lock(mu);
  if (!acct || acct->isLoggedOut()) return NewError(code::kNotLoggedIn);
  return acct;
}

void Bridge::clearCaches() {
  std::error_code ec;
  std::filesystem::remove_all(st->mediaDir(), ec);
  std::filesystem::remove_all(st->avatarDir(), ec);
}

base::Error Bridge::logout(bool remote) {
  cancelLogin();
  base::Result<std::shared_ptr<Account>> a = current();
  if (a.ok() && remote) {
    auto [lctx, cancel] = base::WithTimeout(ctx, 15s);
    base::ScopedCancel release(cancel);
    if (base::Error err = (*a)->Logout(lctx)) warnf("logout on LINE: {}", err);
  }
  stopAccount();
  // The account has stopped and the service session may have ended: the outcome is a logout
  // whatever the disk says. A reset that cannot be written stays in memory and is retried.
  base::Error saved = st->Update(
      [](State& s) {
        State kept;
        kept.Email = s.Email;
        s = std::move(kept);
      },
      "logout");
  st->removeDelivered();
  clearCaches();
  {
    std::lock_guard lock(mu);
    stage = "loggedOut";
    detail.clear();
    link = "offline";
    account.reset();
  }
  pushState();
  if (saved) {
    return NewError(code::kInternal,
                    fmt::format("logged out, but the session could not be removed from disk: {}",
                                saved.Text()));
  }
  return {};
}

std::string Bridge::pendingEmailForLogin() {
  std::lock_guard lock(mu);
  return pendingEmail;
}

}  // namespace ferrovane::bridge
