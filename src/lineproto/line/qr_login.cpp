/*
 * Runs a QR login as a chain of separate calls tied together by the LoginAttempt stored on the
 * client. StartQRLogin has to come first: it installs the attempt, and callQR and QRCodeLoginV2
 * refuse to work without one. The steps go through callQR, which picks the ordinary or the
 * long-poll path, ties the request to the attempt's context and unwraps the reply. The session id
 * returned at the start is passed back in by the caller at each later step, while the nonce
 * travels inside the attempt and decides which final call QRCodeLoginV2 sends.
 */
#include "lineproto/line/qr_login.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/encoding.h"
#include "base/url.h"
#include "lineproto/line/errors.h"

namespace ferrovane::line {

using base::Context;
using base::Duration;
using base::Error;
using base::Result;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;

namespace {

// Shared by callQR and QRCodeLoginV2, so a step run before StartQRLogin fails with the same
// message in both.
Error NotStarted() {
  return Error::New("QR login has not started");
}

// {1: struct {1: session}}: the argument of most QR calls.
FieldList SessionArg(std::string_view session) {
  return FieldList{
      Field{1, Type::kStruct, FieldList{Field{1, Type::kString, std::string(session)}}}};
}

// The value 0 to 15 of one hex digit, or -1 for any other character; 'f' gives 102 - 97 + 10 = 15.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank, "%XX" a byte; a bad escape makes the member unusable.
bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" passes and yields 4 *
      // 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return false;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then passes the percent sign.
      i += 2;
    } else {
      out += ch;
    }
  }
  return true;
}

using Query = std::map<std::string, std::vector<std::string>>;

// The members of a raw query; members with ";" or bad escapes are dropped.
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this member.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its name or value.
    // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
    size_t eq = part.find('=');
    std::string key, value;
    if (!QueryUnescape(part.substr(0, eq), key)) continue;
    // A member without "=" is kept with an empty value, so "b" is written back as "b=".
    if (eq != std::string_view::npos && !QueryUnescape(part.substr(eq + 1), value)) continue;
    // Repeated names collect their values in order of appearance, and EncodeQuery writes them out
    // in that order.
    q[key].push_back(std::move(value));
  }
  return q;
}

// Members sorted by name, form-encoded.
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const std::string& v : values) {
      // The output is non-empty after the first pair, since even an empty name and value add "=",
      // so the separator goes between pairs only.
      if (!out.empty()) out += '&';
      out += base::QueryEscape(k);
      out += '=';
      out += base::QueryEscape(v);
    }
  }
  return out;
}

}  // namespace

Result<std::string> CallbackWithSecret(const std::string& callback,
                                       std::string_view public_key_hex) {
  // The parsed form serves only as a validity check; the result is cut from the original text.
  auto u = base::ParseUrl(callback);
  if (!u.ok() || u->scheme.empty() || (u->host.empty() && u->path.empty())) {
    return Error::New("QR login returned an invalid callback URL");
  }
  auto key = base::HexDecode(public_key_hex);
  // The key must be exactly 32 bytes, that is 64 hex digits, before it is put into the URL.
  if (!key.ok() || key->size() != 32) return Error::New("QR login generated an invalid public key");

  // Only the query changes; the rest of the URL stays as the service wrote it.
  std::string_view text(callback);
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment is cut off before the query is searched for, so a "?" after the "#" is not taken
  // for the start of a query.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
    has_fragment = true;
  }
  std::string_view raw_query;
  if (size_t qm = text.find('?'); qm != std::string_view::npos) {
    raw_query = text.substr(qm + 1);
    text = text.substr(0, qm);
  }
  Query q = ParseQuery(raw_query);
  // Assignment replaces the whole list of values, so a "secret" already in the URL does not remain
  // beside the new one.
  q["secret"] = {base::Base64Encode(*key)};
  q["e2eeVersion"] = {"1"};
  std::string out(text);
  out += '?';
  out += EncodeQuery(q);
  // The flag, not the fragment's length, decides this, so a URL ending in a bare "#" keeps it.
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

namespace {

// The network part of StartQRLogin. The attempt must already be installed on the client, because
// callQR reads it from there.
Result<QRLoginStart> StartSteps(Client& c, const Context& ctx, LoginAttempt& attempt) {
  // The key is generated before the first request, so a failure here leaves no session opened at
  // the service.
  FV_ASSIGN_OR_RETURN(gen::SecretResult secret, attempt.Runner->GenerateE2EESecret());

  FV_ASSIGN_OR_RETURN(auto created, callQR(c, ctx, "createSession", "", Duration::zero(), {}));
  // A reply without a result struct and one without a session field both end as an empty string
  // and share one error.
  std::string session = created ? created->Str(1) : std::string();
  if (session.empty()) return Error::New("QR login returned an empty session");

  FV_ASSIGN_OR_RETURN(auto code, callQR(c, ctx, "createQrCodeForSecure", "", Duration::zero(),
                                        SessionArg(session)));
  if (!code) return Error::New("QR login returned empty QR code response");
  QRCodeResponse resp;
  resp.CallbackURL = code->Str(1);
  resp.LongPollingMaxCount = code->I32(2);
  resp.LongPollingIntervalSeconds = code->I32(3);
  resp.Nonce = code->Str(4);
  // Zero, negative or missing limits get usable defaults: 12 polls of 30 seconds give a caller who
  // follows them 6 minutes.
  if (resp.LongPollingMaxCount <= 0) resp.LongPollingMaxCount = 12;
  if (resp.LongPollingIntervalSeconds <= 0) resp.LongPollingIntervalSeconds = 30;
  // Kept for QRCodeLoginV2, which sends it back and switches to another method when it is not
  // empty.
  attempt.QRNonce = resp.Nonce;

  FV_ASSIGN_OR_RETURN(resp.CallbackURL, CallbackWithSecret(resp.CallbackURL, secret.PublicKeyHex));
  return QRLoginStart{std::move(session), std::move(resp)};
}

}  // namespace

bool IsQRLoginPollExpired(const Error& err) {
  const QRError* q = base::As<QRError>(err);
  if (!q) return false;
  // Matches the error callQR builds for a timed-out poll.
  if (q->Code == 10052 && (q->StatusCode == 408 || q->StatusCode == 410)) return true;
  return q->poll && q->ExceptionCode == 100;
}

Result<std::optional<thrift::Struct>> callQR(const Client& c, const Context& ctx,
                                             std::string_view method, std::string_view access,
                                             Duration poll, const FieldList& fields) {
  if (!c.LoginAttempt) return NotStarted();
  // A copy, so the call goes on watching the attempt it began with even if the client is given
  // another one meanwhile.
  const Context attempt_ctx = c.LoginAttempt->Context;
  if (attempt_ctx.Done()) return attempt_ctx.Err();

  // The call ends with whichever of the caller's and the attempt's contexts ends first.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  base::ScopedCancel release(cancel);
  // Ending the attempt cancels this request too, though the request itself runs on a context
  // derived from the caller's.
  uint64_t link = attempt_ctx.OnDone(cancel);
  // Removes the callback on every way out, so finished calls leave none behind on the attempt's
  // context. Declared after the scoped cancel, it is destroyed first: the callback is gone before
  // the call's context is released.
  struct Unlink {
    const Context ctx;
    uint64_t id;
    ~Unlink() { ctx.RemoveOnDone(id); }
  } unlink{attempt_ctx, link};
  // Checked again because the attempt may have ended between the first check and the registration.
  if (attempt_ctx.Done()) return attempt_ctx.Err();

  bool long_poll = poll > Duration::zero();
  std::map<std::string, std::string> headers;
  Duration timeout = Duration::zero();
  const char* path = kQRLoginPath;
  if (long_poll) {
    headers["x-line-access"] = std::string(access);
    // The poll length in milliseconds: the PIN wait of 110 s is sent as "110000", and its HTTP
    // limit becomes 120 s, so the service can answer before the client gives up.
    headers["x-lst"] =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(poll).count());
    path = kQRLongPollPath;
    timeout = poll + kQRPollSlack;
  } else {
    headers["x-line-access"] = "";  // no access token on these calls
  }

  auto reply = c.callThrift(call_ctx, path, kProtocolCompact, method, fields, headers, timeout);
  if (!reply.ok()) {
    int status = HTTPStatusCode(reply.error());
    // On a long poll these statuses mean that nothing happened in time, so they are recast in the
    // form IsQRLoginPollExpired recognises. On an ordinary call they remain plain failures.
    if (long_poll && (status == 408 || status == 410)) {
      QRError q;
      q.Method = std::string(method);
      q.HTTPStatus = status;
      q.StatusCode = status;
      q.Code = 10052;
      q.poll = true;
      return q.ToError();
    }
    return reply.error();
  }
  // A reply that arrives after cancellation is dropped, so a cancelled login does not move on to
  // its next step.
  if (call_ctx.Done()) return call_ctx.Err();
  // Success without a struct is not an error here. The two check calls accept it, while the steps
  // that need data reject it themselves.
  if (const thrift::Struct* result = reply->Nested(0))
    return std::optional<thrift::Struct>(*result);
  return std::optional<thrift::Struct>();
}

Result<QRLoginStart> StartQRLogin(Client& c, const Context& ctx) {
  // Closed before the context check, so the earlier attempt ends even when the new login cannot
  // start.
  if (c.LoginAttempt) c.LoginAttempt->Close();
  if (ctx.Done()) return ctx.Err();
  std::shared_ptr<LoginAttempt> attempt = LoginAttempt::New(ctx);
  // Must precede StartSteps, whose calls look the attempt up on the client.
  SetLoginAttempt(c, attempt);
  Result<QRLoginStart> r = StartSteps(c, ctx, *attempt);
  // The attempt's own end outranks the outcome of the steps, even a success, so no session is
  // returned for a dead attempt.
  if (attempt->Context.Done()) r = attempt->Context.Err();
  if (!r.ok()) attempt->Close();
  return r;
}

// The session is sent twice, as the access header and in the argument. The positive length is what
// makes callQR choose the long-poll path, hence the default for zero or less.
Error CheckQRCodeVerifiedContext(Client& c, const Context& ctx, std::string_view session,
                                 Duration poll) {
  if (poll <= Duration::zero()) poll = kQRDefaultPoll;
  return callQR(c, ctx, "checkQrCodeVerified", session, poll, SessionArg(session)).error();
}

Result<bool> VerifyQRCertificate(Client& c, const Context& ctx, std::string_view session,
                                 std::string_view certificate) {
  FieldList req{Field{1, Type::kString, std::string(session)}};
  // An empty certificate is left out of the request rather than sent as an empty string.
  if (!certificate.empty()) req.push_back(Field{2, Type::kString, std::string(certificate)});
  auto r = callQR(c, ctx, "verifyCertificate", "", Duration::zero(),
                  FieldList{Field{1, Type::kStruct, std::move(req)}});
  if (r.ok()) return true;
  const QRError* q = base::As<QRError>(r.error());
  // Only a QRError with HTTP status 400 counts as a refusal, after which the caller can go on to
  // the PIN. Cancellation and other failures stay errors.
  if (q && q->HTTPStatus == 400) return false;
  return r.error();
}

Result<std::string> CreatePinCode(Client& c, const Context& ctx, std::string_view session) {
  FV_ASSIGN_OR_RETURN(auto result,
                      callQR(c, ctx, "createPinCode", "", Duration::zero(), SessionArg(session)));
  std::string pin = result ? result->Str(1) : std::string();
  if (pin.empty()) return Error::New("QR login returned an empty PIN");
  return pin;
}

Error CheckPinCodeVerifiedContext(Client& c, const Context& ctx, std::string_view session) {
  return callQR(c, ctx, "checkPinCodeVerified", session, kQRPinPoll, SessionArg(session)).error();
}

Result<LoginResult> QRCodeLoginV2(Client& c, const Context& ctx, std::string_view session) {
  if (!c.LoginAttempt) return NotStarted();
  // Shares ownership of the attempt, which is handed on in the result and so outlives a later
  // replacement on the client.
  std::shared_ptr<LoginAttempt> attempt = c.LoginAttempt;
  const DeviceProfile& d = c.device();
  FieldList req{
      Field{1, Type::kString, std::string(session)},
      Field{2, Type::kString, d.SystemName},
      Field{3, Type::kString, d.ModelName},
      Field{4, Type::kBool, true},
  };
  const char* method = "qrCodeLoginV2";
  // The nonce that StartQRLogin saved selects the method, and field 5 is sent only together with
  // that choice.
  if (!attempt->QRNonce.empty()) {
    req.push_back(Field{5, Type::kString, attempt->QRNonce});
    method = "qrCodeLoginV2ForSecure";
  }
  FV_ASSIGN_OR_RETURN(auto result, callQR(c, ctx, method, "", Duration::zero(),
                                          FieldList{Field{1, Type::kStruct, std::move(req)}}));
  if (!result) return Error::New("QR login returned empty response");
  const thrift::Struct& s = *result;

  LoginResult r;
  r.Attempt = attempt;
  r.Certificate = s.Str(1);
  r.AuthToken = s.Str(2);
  r.Mid = s.Str(4);
  // Field 9 is preferred and field 5 is the fallback; when both are 0 the time is left as it was.
  if (int64_t bind = s.I64(9); bind != 0) {
    r.LastPrimaryBindTime = std::to_string(bind);
  } else if (int64_t scanned = s.I64(5); scanned != 0) {
    r.LastPrimaryBindTime = std::to_string(scanned);
  }
  if (const thrift::Struct* tokens = s.Nested(3)) {
    r.TokenV3IssueResult = decodeTokenV3IssueResult(*tokens);
    // A non-empty token from the nested struct replaces the one from field 2; an empty one leaves
    // field 2 in force.
    if (!r.TokenV3IssueResult->AccessToken.empty()) r.AuthToken = r.TokenV3IssueResult->AccessToken;
  }
  applyQRE2EEMeta(r, s.StringMap(10));
  applyQRE2EEMeta(r, s.StringMap(6));
  // Checked before the client is touched, so a failed exchange leaves its previous AccessToken in
  // place.
  if (r.AuthToken.empty()) return Error::New("QR login returned no access token");
  c.AccessToken = r.AuthToken;
  return r;
}

}  // namespace ferrovane::line
