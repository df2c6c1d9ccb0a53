#include "bridge/account/account.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "bridge/account/encrypt.h"
#include "bridge/account/media.h"
#include "bridge/account/pictures.h"
#include "bridge/errors.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/talk.h"
#include "lineproto/line/tokens.h"

namespace ferrovane::bridge {

using namespace std::chrono_literals;
using base::Result;

namespace {

// A refresh that finished this recently is not repeated for the same token.
constexpr base::Duration kRefreshGuard = 10s;
constexpr int64_t kReqSeqLimit = 1'000'000'000;
constexpr base::Duration kSentSeqRetention = 10min;
constexpr size_t kSeenSweepAbove = 5000;
constexpr base::Duration kSeenRetention = 1h;
// A sweep that forgets this many ids or more has freed enough to hand back to the system.
constexpr size_t kTrimAfterSwept = 1000;

int64_t UnixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

LineAccount::LineAccount(AccountHost host)
    : h(std::move(host)),
      obs(std::make_shared<line::OBSTokenCache>(*h.clock)),
      registrations(std::make_shared<GroupKeyRegistrations>()),
      delivered(h.st->deliveredPath()) {
  std::tie(life, endLife) = base::WithCancel(base::Context::Background(*h.clock));
  PictureCache::Options po;
  po.avatarDir = h.st->avatarDir();
  po.stickerDir = h.st->stickerDir();
  po.profileCDN = h.bases.ProfileCDN;
  po.stickerCDN = h.bases.StickerCDN;
  po.clock = h.clock;
  po.get = cdnGetter(h.http, line::DefaultDeviceProfile().UserAgent());
  pictures = std::make_unique<PictureCache>(std::move(po));
  media = std::make_unique<MediaCache>(h.st->mediaDir(), *h.clock);
}

LineAccount::~LineAccount() {
  close();
}

Result<std::shared_ptr<LineAccount>> LineAccount::newAccount(AccountHost host) {
  if (host.clock == nullptr) host.clock = &base::SystemClock();
  State snap = host.st->Get();
  if (snap.AccessToken.empty() || snap.Mid.empty()) return NewError(code::kNotLoggedIn);
  std::shared_ptr<LineAccount> a(new LineAccount(std::move(host)));
  a->reqSeq = UnixMillis(a->clock().Now()) % kReqSeqLimit;

  auto mgr = std::make_shared<e2ee::Manager>();
  if (!snap.ExportedKeyMap.empty()) {
    if (base::Error err = mgr->LoadMyKeyFromExportedMap(snap.ExportedKeyMap)) {
      mgr->Close();
      return base::Errorf("load E2EE keys: {}", base::W(err));
    }
    if (auto ids = mgr->MyKeyIDs(); !ids.ok()) {
      mgr->Close();
      return base::Errorf("E2EE keys unusable: {}", base::W(ids.error()));
    }
  }
  a->mgr = std::move(mgr);
  a->revOnDisk = snap.LocalRev;
  // A run that ended without storing its revision re-reads the operations after the stored one:
  // the messages it had delivered are seen already.
  std::string problem;
  std::vector<std::string> ids = a->delivered.Load(&problem);
  if (!problem.empty()) a->warnf("delivered ids: {}", problem);
  base::MonoTime now = a->clock().Monotonic();
  for (const std::string& id : ids) a->seen.Add(id, now, kSeenSweepAbove, kSeenRetention);
  return a;
}

base::Result<std::shared_ptr<Account>> newAccount(AccountHost host) {
  FV_ASSIGN_OR_RETURN(std::shared_ptr<LineAccount> a, LineAccount::newAccount(std::move(host)));
  return std::shared_ptr<Account>(std::move(a));
}

void LineAccount::close() {
  if (endLife) endLife();
  // Called once the account's context is cancelled: an outcome the listener is sending now goes
  // out before this returns, and none after it. Then the last revision recorded is the last
  // delivered, and it goes to disk so that the next run delivers nothing again.
  {
    std::lock_guard hold(outcomeMu);
    storeRevision();
  }
  std::lock_guard lock(lifeMu);
  closed = true;
  // A listener may still be opening a message: closing the keys under it would turn a message
  // that opens into a failed one. It closes them when it returns.
  if (!listening && mgr) mgr->Close();
}

void LineAccount::storeRevision() {
  if (isLoggedOut()) return;  // the session is gone; nothing to resume
  int64_t rev = localRev();
  if (rev == revOnDisk && delivered.size() == 0) return;
  // A failed write stays pending: the store logs it and tries once more at the end of the run.
  if (!h.st->Save("operation revision")) revisionStored();
}

size_t LineAccount::noteDelivered(std::string_view messageId, int64_t rev) {
  std::string problem;
  delivered.Append(messageId, rev, &problem);
  if (!problem.empty()) warnf("delivered ids: {}", problem);
  return delivered.size();
}

void LineAccount::revisionStored() {
  revOnDisk = localRev();
  delivered.Clear(revOnDisk);
}

std::string LineAccount::token() const {
  return h.st->Read([](const State& s) { return s.AccessToken; });
}

std::string LineAccount::me() const {
  return h.st->Read([](const State& s) { return s.Mid; });
}

int64_t LineAccount::localRev() const {
  return h.st->Read([](const State& s) { return s.LocalRev; });
}

bool LineAccount::hasKeys() const {
  return h.st->Read([](const State& s) { return !s.ExportedKeyMap.empty(); });
}

line::Client LineAccount::clientWith(const std::string& accessToken) const {
  line::Client c;
  c.Device = line::DefaultDeviceProfile();
  c.BaseURL = h.bases.Gateway;
  c.HTTPClient = net::Client(h.http, kAccountCallTimeout);
  c.OBSBaseURL = h.bases.OBS;
  c.OBSClient = net::Client(h.http);
  c.AccessToken = accessToken;
  c.OBSTokenCache = obs;
  // A next access token that the gateway announces is not taken up: tokens change only by
  // refresh, so that the stored session stays the one truth.
  return c;
}

line::Client LineAccount::cl() const {
  return clientWith(token());
}

base::Error LineAccount::call(const std::function<base::Error(line::Client&)>& fn) {
  std::string used = token();
  line::Client c = clientWith(used);
  base::Error err = fn(c);
  if (!err || !line::IsAuthError(err)) return err;
  // Not retried although it may look like an auth error: a new token would not help.
  if (line::IsNoUsableE2EEPublicKey(err)) return err;
  if (line::IsLoggedOut(err)) {
    markLoggedOut(err);
    return err;
  }
  if (base::Error rerr = refresh(used)) {
    return base::Errorf("{} (refresh failed: {})", base::W(err), rerr);
  }
  // The refresh may have been skipped (another caller's was recent), and the failure may have
  // been the object store refusing its own token: the retry fetches that token anew either way.
  obs->Invalidate();
  line::Client again = cl();
  base::Error second = fn(again);
  if (second && line::IsLoggedOut(second)) markLoggedOut(second);
  return second;
}

base::Error LineAccount::refresh(const std::string& failedToken) {
  std::lock_guard lock(refreshMu);
  // Another caller has replaced the token meanwhile: retry with the new one.
  if (h.st->Read([&](const State& s) { return s.AccessToken != failedToken; })) return {};
  if (refreshed && clock().Monotonic() - lastRefresh < kRefreshGuard) return {};
  std::string refreshToken = h.st->Read([](const State& s) { return s.RefreshToken; });
  const std::string mid = me();
  if (refreshToken.empty()) return base::Error::New("no refresh token");

  line::Client c = clientWith(failedToken);
  Result<line::TokenV3IssueResult> res = line::RefreshAccessToken(c, refreshToken);
  OPENSSL_cleanse(refreshToken.data(), refreshToken.size());
  if (!res.ok()) {
    warnf("token refresh failed: {}", res.error());
    if (line::IsLoggedOut(res.error())) markLoggedOut(res.error());
    return res.error();
  }
  const line::TokenV3IssueResult& t = *res;
  bool applied = false;
  // The service has rotated the refresh token already: the new tokens are the only good ones,
  // so they are used even when they cannot be written now (the store retries the save).
  (void)h.st->Update(
      [&](State& s) {
        // A logout or another login may have replaced the session during the call; the new tokens
        // belong to the session they were asked for only.
        if (s.Mid != mid || s.AccessToken != failedToken) return;
        s.AccessToken = t.AccessToken;
        if (!t.RefreshToken.empty()) s.RefreshToken = t.RefreshToken;
        s.DurationUntilRefreshSec = t.DurationUntilRefreshSec;
        s.TokenIssueTimeEpochSec = t.TokenIssueTimeEpochSec;
        s.LastRefreshAt = Time::Local(clock().Now());
        applied = true;
      },
      "token refresh");
  if (!applied) return {};
  obs->Invalidate();
  lastRefresh = clock().Monotonic();
  refreshed = true;
  logf("token refreshed, next in {}s", t.DurationUntilRefreshSec);
  if (h.pushState) h.pushState();
  return {};
}

base::Error LineAccount::refreshNow(const std::string& accessToken) {
  {
    std::lock_guard lock(refreshMu);
    refreshed = false;
  }
  return refresh(accessToken);
}

namespace {

// How long the loop waits before its next refresh: until 80 % of the refresh interval, at least a
// minute; an hour when the expiry is unknown.
base::Duration RefreshWait(const State& s, base::WallTime now) {
  int64_t expires = s.tokenExpiresAt();
  if (expires <= 0) return 1h;
  // tokenExpiresAt is positive only when the issue time parses and is positive.
  int64_t issued = line::parseInt64String(s.TokenIssueTimeEpochSec);
  __int128 issuedMs = static_cast<__int128>(issued) * 1000;
  __int128 due = issuedMs + (static_cast<__int128>(expires) - issuedMs) * 8 / 10;
  __int128 waitMs = due - UnixMillis(now);
  if (waitMs < 60'000) return 60s;
  if (waitMs > std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max()).count())
    return base::Duration::max();
  return std::chrono::milliseconds(static_cast<int64_t>(waitMs));
}

}  // namespace

void LineAccount::refreshLoop(const base::Context& ctx) {
  base::Duration backoff = 60s;
  for (;;) {
    base::WallTime now = ctx.clock().Now();
    base::Duration wait = h.st->Read([&](const State& s) { return RefreshWait(s, now); });
    if (base::Sleep(ctx, wait)) return;
    if (isLoggedOut()) return;
    if (h.st->Read([](const State& s) { return s.tokenExpiresAt(); }) == 0) continue;
    {
      std::lock_guard lock(refreshMu);
      refreshed = false;
    }
    if (!refresh(token())) {
      backoff = 60s;
      continue;
    }
    if (isLoggedOut()) return;
    if (base::Sleep(ctx, backoff)) return;
    backoff = std::min<base::Duration>(backoff * 2, 30min);
  }
}

void LineAccount::markLoggedOut(const base::Error& err) {
  {
    std::lock_guard lock(mu);
    if (loggedOut) return;
    loggedOut = true;
    if (leaving) return;
  }
  line::LogoutInfo why = line::LogoutReason(err);
  warnf("logged out by LINE (code {}, reason {})", why.Code, why.Reason);
  if (h.onLoggedOut) h.onLoggedOut();
}

bool LineAccount::isLoggedOut() const {
  std::lock_guard lock(mu);
  return loggedOut;
}

int64_t LineAccount::nextReqSeq(bool track) {
  base::MonoTime now = clock().Monotonic();
  std::lock_guard lock(mu);
  if (++reqSeq >= kReqSeqLimit) reqSeq = 1;
  if (track) {
    sentSeq[reqSeq] = now;
    sentOrder.emplace_back(now, reqSeq);
    while (!sentOrder.empty() && now - sentOrder.front().first > kSentSeqRetention) {
      auto [at, seq] = sentOrder.front();
      sentOrder.pop_front();
      // A number tracked again since keeps its newer entry.
      if (auto it = sentSeq.find(seq); it != sentSeq.end() && it->second == at) sentSeq.erase(it);
    }
  }
  return reqSeq;
}

bool LineAccount::sentByMe(int64_t seq) const {
  std::lock_guard lock(mu);
  return sentSeq.count(seq) != 0;
}

bool LineAccount::firstSeen(const std::string& messageId) {
  base::MonoTime now = clock().Monotonic();
  size_t swept = 0;
  {
    std::lock_guard lock(mu);
    size_t before = seen.size();
    if (!seen.Add(messageId, now, kSeenSweepAbove, kSeenRetention)) return false;
    swept = before + 1 - seen.size();
  }
  // The ids of a burst are small blocks that malloc keeps for itself once freed, in the arena of
  // the listener's thread, where little else would reuse them.
  if (swept >= kTrimAfterSwept) malloc_trim(0);
  return true;
}

Result<AccountInfo> LineAccount::Profile(const base::Context& ctx) {
  line::Profile p;
  FV_TRY(call([&](line::Client& c) -> base::Error {
    FV_ASSIGN_OR_RETURN(p, line::GetProfileContext(c, ctx));
    return {};
  }));
  AccountInfo info;
  info.Mid = p.Mid;
  info.Name = p.DisplayName;
  info.UserID = p.UserID;
  info.StatusMessage = p.StatusMessage;
  info.Picture = p.PicturePath;
  info.Email = h.st->Read([](const State& s) { return s.Email; });
  return info;
}

base::Error LineAccount::Logout(const base::Context& ctx) {
  {
    std::lock_guard lock(mu);
    leaving = true;
  }
  return call([&](line::Client& c) { return line::Logout(c, ctx); });
}

}  // namespace ferrovane::bridge
