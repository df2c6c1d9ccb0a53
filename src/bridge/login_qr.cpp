// The QR login as the host sees it, and the finishing of every login.
#include <algorithm>

#include "base/format.h"
#include "bridge/bridge.h"
#include "bridge/login.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/decimal_text.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/login_attempt.h"
#include "lineproto/line/qr_login.h"
#include "lineproto/line/talk.h"

namespace ferrovane::bridge {

using namespace std::chrono_literals;
using base::Result;

namespace {

constexpr std::chrono::seconds kLoginCallTimeout{40};
// A code is polled at most this often, however many polls the service offers.
constexpr int kMaxQRPolls = 4;
// Stands in when the service names no positive polling interval.
constexpr base::Duration kQRPollWithoutInterval = 150s;

int64_t UnixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

LoginInfo Step(const char* phase) {
  LoginInfo info;
  info.Method = "qr";
  info.Phase = phase;
  return info;
}

// Closes a login attempt when it goes out of scope, unless it was handed on.
class AttemptGuard {
 public:
  explicit AttemptGuard(std::shared_ptr<line::LoginAttempt> a) : a_(std::move(a)) {}
  ~AttemptGuard() {
    if (a_) a_->Close();
  }
  // Drops the reference without closing, for when the attempt's new owner will close it.
  void release() { a_.reset(); }

 private:
  std::shared_ptr<line::LoginAttempt> a_;
};

}  // namespace

// Each call builds a separate client with its own token cache; the HTTP transport underneath is
// the bridge's shared one. The token stays empty for the calls that come before a login has
// produced one.
line::Client loginClient(Bridge& b, std::string accessToken) {
  line::Client c;
  c.Device = line::DefaultDeviceProfile();
  c.BaseURL = b.transport().Bases.Gateway;
  c.HTTPClient = net::Client(b.http(), kLoginCallTimeout);
  c.OBSClient = net::Client(b.http());
  c.AccessToken = std::move(accessToken);
  c.OBSTokenCache = std::make_shared<line::OBSTokenCache>(b.clock());
  return c;
}

Result<line::LoginResult> loginQR(Bridge& b, const base::Context& ctx) {
  line::Client c = loginClient(b);
  FV_ASSIGN_OR_RETURN(line::QRLoginStart start, line::StartQRLogin(c, ctx));
  // From here on each early return closes the attempt, including those hidden in the FV_ macros.
  // Only the success path at the end releases it.
  AttemptGuard guard(c.LoginAttempt);

  // Keeps the count between 1 and kMaxQRPolls: an offer of 0 still gives one poll, an offer of 10
  // gives 4.
  int polls = std::clamp(start.Code.LongPollingMaxCount, 1, kMaxQRPolls);
  base::Duration poll =
      start.Code.LongPollingIntervalSeconds > 0
          ? base::Duration(std::chrono::seconds(start.Code.LongPollingIntervalSeconds))
          : kQRPollWithoutInterval;
  LoginInfo qr = Step("qr");
  qr.URL = start.Code.CallbackURL;
  // The expiry shown to the host is the sum of all polls: with 4 polls of 150 s it lies 600,000 ms
  // ahead. It must use the same poll and polls as the loop below, or the host would show a wrong
  // end.
  qr.ExpiresAt = UnixMillis(b.clock().Now()) +
                 std::chrono::duration_cast<std::chrono::milliseconds>(poll).count() * polls;
  b.setLogin(qr);

  // Only an expired poll is tried again; other errors end the login at once. With polls at 4, the
  // fourth expiry returns kLoginExpired.
  for (int expired = 0;;) {
    base::Error err = line::CheckQRCodeVerifiedContext(c, ctx, start.Session, poll);
    if (!err) break;
    if (!line::IsQRLoginPollExpired(err)) return err;
    if (++expired >= polls) return NewError(code::kLoginExpired);
  }
  b.setLogin(Step("scanned"));

  std::string certificate = b.store().Read([](const State& st) { return st.Certificate; });
  // A stored certificate that the service accepts spares the user the PIN; otherwise a PIN is
  // created, shown by the host, and waited for.
  FV_ASSIGN_OR_RETURN(bool accepted, line::VerifyQRCertificate(c, ctx, start.Session, certificate));
  if (!accepted) {
    FV_ASSIGN_OR_RETURN(std::string pin, line::CreatePinCode(c, ctx, start.Session));
    LoginInfo step = Step("pin");
    step.Pin = pin;
    b.setLogin(step);
    FV_TRY(line::CheckPinCodeVerifiedContext(c, ctx, start.Session));
  }
  FV_ASSIGN_OR_RETURN(line::LoginResult result, line::QRCodeLoginV2(c, ctx, start.Session));
  guard.release();  // the result carries the attempt; finishing closes it
  return result;
}

// Compares key ids as numbers, and one stored id that reaches the current one settles it: with
// current 120, stored 90 and 110 are outdated, 90 and 120 are not. An empty map would come out as
// outdated; finishLogin asks only with a map that has entries.
bool storedKeysOutdated(const line::Client& c, const std::string& mid,
                        const std::map<std::string, std::string>& keyMap) {
  Result<line::E2EEPublicKey> current = line::NegotiateE2EEPublicKey(c, mid);
  if (!current.ok()) return false;
  int64_t currentID = 0;
  if (!line::text::ParseDecimal(current->KeyID, &currentID) || currentID <= 0) return false;
  for (const auto& [id, key] : keyMap) {
    int64_t stored = 0;
    if (!line::text::ParseDecimal(id, &stored) || stored >= currentID) return false;
  }
  return true;
}

base::Error finishLogin(Bridge& b, const base::Context& ctx, const std::string& method,
                        line::LoginResult r) {
  // Never released, so the attempt stays open while its runner is needed below and is closed on
  // return, whatever the result.
  AttemptGuard guard(r.Attempt);
  std::string token = r.AuthToken;
  line::TokenV3IssueResult tokens;
  if (r.TokenV3IssueResult) tokens = *r.TokenV3IssueResult;
  // The login's own token comes first; the access token of the V3 result is the fallback.
  if (token.empty()) token = tokens.AccessToken;
  if (token.empty()) return NewError(code::kLoginFailed, "no access token in the login result");

  line::Client c = loginClient(b, token);
  FV_ASSIGN_OR_RETURN(line::Profile profile, line::GetProfileContext(c, ctx));

  State snap = b.store().Get();
  // Whether this is the account already stored. It decides if old keys may be reused and if the
  // caches must go.
  bool same = snap.Mid == profile.Mid;

  std::map<std::string, std::string> keyMap;
  bool hasChain = !r.EncryptedKeyChain.empty() && !r.E2EEPublicKey.empty();
  bool unwrapped = false;
  if (hasChain && r.Attempt) {
    // A manager for the unwrapping only, over the attempt's runner that holds the login key.
    e2ee::Manager temp(r.Attempt->Runner);
    Result<std::map<std::string, std::string>> keys =
        temp.InitFromLoginKeyChain(r.E2EEPublicKey, r.EncryptedKeyChain);
    temp.Close();
    if (!keys.ok()) {
      return NewError(code::kLoginFailed, fmt::format("E2EE key chain: {}", keys.error()));
    }
    keyMap = std::move(*keys);
    unwrapped = true;
  }
  // Reached without a fresh key chain on an account that uses E2EE: the stored keys are the only
  // source left. They serve only if they belong to this account and are not outdated; another
  // account or an empty map leaves outdated at true.
  if (!unwrapped && !r.NoE2EE) {
    bool outdated = true;
    if (same && !snap.ExportedKeyMap.empty()) {
      outdated = storedKeysOutdated(c, profile.Mid, snap.ExportedKeyMap);
    }
    if (outdated) {
      // Without the certificate the next login cannot skip the confirmation on the phone, which
      // brings the current keys.
      if (base::Error err = b.store().Update([](State& s) { s.Certificate.clear(); })) {
        b.warnf("save without certificate: {}", err);
      }
      return NewError(code::kLoginFailed,
                      "this device's encryption keys are out of date: log in again to confirm on "
                      "the phone");
    }
    keyMap = snap.ExportedKeyMap;
  }

  std::string pendingEmail = method == "password" ? b.pendingEmailForLogin() : std::string();
  base::WallTime now = b.clock().Now();
  // A session that cannot be written is not kept: the state stays as before the login.
  base::Error saved = b.store().Commit([&](State& s) {
    // Starts from an empty state, so a field not set below falls back to its default and nothing
    // of the old session slips through.
    State n;
    n.Mid = profile.Mid;
    n.AccessToken = token;
    n.RefreshToken = tokens.RefreshToken;
    n.DurationUntilRefreshSec = tokens.DurationUntilRefreshSec;
    n.TokenIssueTimeEpochSec = tokens.TokenIssueTimeEpochSec;
    n.Certificate = r.Certificate.empty() ? snap.Certificate : r.Certificate;
    n.LastPrimaryBindTime = r.LastPrimaryBindTime;
    if (hasChain) {
      n.EncryptedKeyChain = r.EncryptedKeyChain;
      n.E2EEPublicKey = r.E2EEPublicKey;
      n.E2EEVersion = r.E2EEVersion;
      n.E2EEKeyID = r.E2EEKeyID;
    } else if (same) {
      // The same account without a new chain keeps its old one, to match the stored keys reused
      // above.
      n.EncryptedKeyChain = snap.EncryptedKeyChain;
      n.E2EEPublicKey = snap.E2EEPublicKey;
      n.E2EEVersion = snap.E2EEVersion;
      n.E2EEKeyID = snap.E2EEKeyID;
    }
    n.ExportedKeyMap = keyMap;
    // Keys in hand outweigh the login's claim that there is no E2EE.
    n.NoE2EE = r.NoE2EE && keyMap.empty();
    n.LoginMethod = method;
    // A QR login does not tell an email, so the stored one stays for the comparison at the next
    // password login.
    n.Email = method == "password" ? pendingEmail : s.Email;
    // The revision position belongs to one account; carried over to another it would point into
    // the wrong history.
    if (s.Mid == profile.Mid) {
      n.LocalRev = s.LocalRev;
      n.LastRevAt = s.LastRevAt;
    }
    n.LoggedInAt = Time::Local(now);
    s = std::move(n);
  });
  if (saved) return NewError(code::kLoginFailed, fmt::format("save the session: {}", saved));
  // Only after the save, and only on a change from one account to another: a first login has no
  // earlier Mid and clears nothing.
  if (!same && !snap.Mid.empty()) b.clearCaches();
  b.logf("logged in ({}), E2EE keys {}", method, keyMap.size());
  return {};
}

}  // namespace ferrovane::bridge
