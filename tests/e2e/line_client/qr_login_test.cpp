// The QR login against the simulator over TLS and HTTP/2, with the phone's side driven through
// the control API: the whole login with and without the PIN step, expired polls, exception
// replies, the callback URL, and cancellation in the middle of a long poll.
#include "lineproto/line/qr_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/talk.h"
#include "sim_env.h"

namespace ferrovane::line::e2e {
namespace {

using namespace std::chrono_literals;

// Runs f on a thread of its own; the test acts as the phone meanwhile.
template <class F>
auto Async(F f) {
  // std::launch::async rules out deferral: a deferred poll would start only at get(), after the
  // phone's step that waits for it to arrive. The future's destructor waits for f too, so a test
  // that returns early does not leave f running on captured locals.
  return std::async(std::launch::async, std::move(f));
}

// The value of a query member of a URL (form-decoded).
std::string QueryValue(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  size_t pos = 0;
  // pos may equal the length, after a trailing '&' or with an empty query; the part is then empty
  // and matches no name.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The comparison takes in the "=" and starts at the part's beginning, so "secret" does not
    // match "mysecret=1" or "secret2=1".
    if (part.rfind(name + "=", 0) == 0) {
      std::string raw = part.substr(name.size() + 1), out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          // "%2F" becomes std::stoi("2F", nullptr, 16) = 47, which is '/', and the two digits are
          // skipped. Characters that form no hex number make std::stoi throw, so the value asked
          // for must be well formed; the other members are not decoded.
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

class QRLogin : public SimTest {
 protected:
  void TearDown() override { CloseLoginAttempt(client); }

  // Scans the code with the phone while a scan poll is under way.
  void ScanDuringPoll(const QRLoginStart& start) {
    // Taken before the poll starts, so the wait below cannot miss its request.
    int64_t since = sim().LastRequest();
    auto poll = Async([&] {
      return CheckQRCodeVerifiedContext(client, ctx, start.Session, std::chrono::seconds(20));
    });
    // The phone acts only once the poll has reached the service; otherwise the scan could come
    // first and the poll would not be seen to wait. A failed ASSERT ends this helper alone, and
    // its caller goes on.
    ASSERT_TRUE(sim().WaitForRequestStart("checkQrCodeVerified", since));
    json scan = sim().Control("phoneScan", {{"url", start.Code.CallbackURL}});
    EXPECT_EQ(scan.value("keyChain", false), true) << scan.dump();
    base::Error err = poll.get();
    EXPECT_FALSE(err) << err.Text();
  }

  // The PIN step: the phone's user types the PIN while the PIN poll is under way.
  void EnterPinDuringPoll(const QRLoginStart& start) {
    // The PIN comes from the service and is typed back on the phone, so it has to be created
    // before the poll that waits for it.
    auto pin = CreatePinCode(client, ctx, start.Session);
    ASSERT_TRUE(pin.ok()) << pin.error().Text();
    EXPECT_EQ(pin->size(), 6u);
    int64_t since = sim().LastRequest();
    auto poll = Async([&] { return CheckPinCodeVerifiedContext(client, ctx, start.Session); });
    ASSERT_TRUE(sim().WaitForRequestStart("checkPinCodeVerified", since));
    json entered = sim().Control("phoneEnterPin", {{"pin", *pin}});
    EXPECT_EQ(entered.value("accepted", false), true) << entered.dump();
    base::Error err = poll.get();
    EXPECT_FALSE(err) << err.Text();
  }

  // The whole login with the PIN step; the result of QRCodeLoginV2.
  LoginResult LoginWithPin() {
    auto start = StartQRLogin(client, ctx);
    EXPECT_TRUE(start.ok()) << start.error().Text();
    // ASSERT macros need a function that returns void, so failures are noted with EXPECT and an
    // empty result goes back. Callers check a field of it before they go on.
    if (!start.ok()) return {};
    ScanDuringPoll(*start);
    auto accepted = VerifyQRCertificate(client, ctx, start->Session, "");
    EXPECT_TRUE(accepted.ok()) << accepted.error().Text();
    // value_or(true) makes a failed call fail this line as well, instead of reading a value that
    // is not there.
    EXPECT_FALSE(accepted.value_or(true)) << "no certificate: the PIN step follows";
    EnterPinDuringPoll(*start);
    auto r = QRCodeLoginV2(client, ctx, start->Session);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : LoginResult{};
  }

  Client client = SimEnv::Get().NewClient();
  base::Context ctx;
};

TEST_F(QRLogin, WithPinFromStartToTokensAndKeyChain) {
  // Taken before the first call, so that the table below finds the whole login, from createSession
  // on.
  const int64_t since = sim().LastRequest();
  auto start = StartQRLogin(client, ctx);
  ASSERT_TRUE(start.ok()) << start.error().Text();
  const std::string& session = start->Session;
  const QRCodeResponse& code = start->Code;
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(code.CallbackURL.rfind(
                "https://line.me/R/au/lgn/sq/" + session + "?e2eeVersion=1&secret=", 0),
            0u)
      << code.CallbackURL;
  // The secret is Base64 inside a form-encoded query, so the escapes come off first; the result is
  // 32 bytes.
  auto secret = base::Base64Decode(QueryValue(code.CallbackURL, "secret"));
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(code.LongPollingMaxCount, 10);
  EXPECT_EQ(code.LongPollingIntervalSeconds, 30);
  EXPECT_FALSE(code.Nonce.empty());
  ASSERT_NE(client.LoginAttempt, nullptr);
  // The nonce is kept on the attempt because QRCodeLoginV2 is given the session alone; it comes
  // back as field "5" of qrCodeLoginV2ForSecure, below.
  EXPECT_EQ(client.LoginAttempt->QRNonce, code.Nonce);

  ScanDuringPoll(*start);
  auto accepted = VerifyQRCertificate(client, ctx, session, "");
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  EXPECT_FALSE(*accepted);
  EnterPinDuringPoll(*start);
  auto r = QRCodeLoginV2(client, ctx, session);
  ASSERT_TRUE(r.ok()) << r.error().Text();

  json me = sim().Control("user", {{"account", "me"}});
  // The result and the client share one attempt, and with it the runner that holds the login key.
  EXPECT_EQ(r->Attempt, client.LoginAttempt);
  EXPECT_EQ(r->Mid, me["mid"]);
  EXPECT_FALSE(r->Certificate.empty());
  ASSERT_TRUE(r->TokenV3IssueResult.has_value());
  const TokenV3IssueResult& t = *r->TokenV3IssueResult;
  EXPECT_FALSE(t.AccessToken.empty());
  EXPECT_EQ(r->AuthToken, t.AccessToken);
  EXPECT_EQ(client.AccessToken, t.AccessToken);
  EXPECT_FALSE(t.RefreshToken.empty());
  EXPECT_EQ(t.DurationUntilRefreshSec, "3600");
  EXPECT_FALSE(t.LoginSessionID.empty());
  EXPECT_NE(t.TokenIssueTimeEpochSec, "0");
  ASSERT_TRUE(t.RefreshApiRetryPolicy.has_value());
  EXPECT_EQ(*t.RefreshApiRetryPolicy, (RefreshApiRetryPolicy{"1000", "60000", 2.0, 0.1}));
  EXPECT_FALSE(r->LastPrimaryBindTime.empty());
  EXPECT_EQ(r->E2EEVersion, "1");
  EXPECT_EQ(r->E2EEKeyID, std::to_string(me["currentKeyId"].get<int64_t>()));

  // The key chain was sealed for the key whose public half the URL carried.
  auto keys = r->Attempt->Runner->LoginUnwrapKeyChain(r->E2EEPublicKey, r->EncryptedKeyChain);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  ASSERT_EQ(keys->size(), me["keys"].size());
  // The unwrapped keys are compared by position, so the order of the chain counts as well.
  for (size_t i = 0; i < keys->size(); ++i) {
    EXPECT_EQ((*keys)[i].RawKeyID, me["keys"][i]["rawKeyId"].get<int64_t>());
    EXPECT_EQ((*keys)[i].Exported, me["keys"][i]["exported"]);
  }

  // What went over the wire, call by call.
  const std::map<std::string, std::string> headers = {
      {"user-agent", "Line/26.6.2"},
      {"x-line-application", "ANDROIDSECONDARY\t26.6.2\tAndroid OS\t16"},
      {"content-type", "application/x-thrift"},
      {"x-lal", "en_US"},
      {"x-lpv", "1"},
      {"x-lhm", "POST"}};
  // Arguments as the simulator records them, with field ids as text keys: field 1 is the request
  // struct, and its field 1 the session.
  const json sessionArg = {{"1", {{"1", session}}}};
  struct Want {
    const char* method;
    const char* path;
    json args;
    const char* lst;  // nullptr: an ordinary call, without x-line-access
  };
  // The two polls use the "/acct/lp/" path and name their length in milliseconds: 20000 is the 20
  // s that ScanDuringPoll asks for, 110000 the PIN poll's own 110 s. verifyCertificate has the
  // session alone, because an empty certificate is left out.
  const Want wants[] = {
      {"createSession", "/acct/lgn/sq/v1", json::object(), nullptr},
      {"createQrCodeForSecure", "/acct/lgn/sq/v1", sessionArg, nullptr},
      {"checkQrCodeVerified", "/acct/lp/lgn/sq/v1", sessionArg, "20000"},
      {"verifyCertificate", "/acct/lgn/sq/v1", sessionArg, nullptr},
      {"createPinCode", "/acct/lgn/sq/v1", sessionArg, nullptr},
      {"checkPinCodeVerified", "/acct/lp/lgn/sq/v1", sessionArg, "110000"},
      {"qrCodeLoginV2ForSecure",
       "/acct/lgn/sq/v1",
       {{"1",
         {{"1", session}, {"2", "Android OS"}, {"3", "Pixel 8"}, {"4", true}, {"5", code.Nonce}}}},
       nullptr},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.method);
    json req = sim().OnlyRequest(w.method, since);
    EXPECT_EQ(req["path"], w.path);
    EXPECT_EQ(req["protocol"], "h2");
    EXPECT_EQ(req["httpMethod"], "POST");
    EXPECT_EQ(req["thrift"]["protocol"], "compact");
    EXPECT_EQ(req["thrift"]["args"], w.args);
    EXPECT_FALSE(req.contains("headerProblems")) << req["headerProblems"].dump();
    for (const auto& [k, v] : headers) EXPECT_EQ(req["headers"].value(k, ""), v) << k;
    // Polls carry the session in a header besides the arguments; ordinary calls must have neither
    // header.
    if (w.lst) {
      EXPECT_EQ(req["headers"].value("x-line-access", ""), session);
      EXPECT_EQ(req["headers"].value("x-lst", ""), w.lst);
    } else {
      EXPECT_FALSE(req["headers"].contains("x-line-access"));
      EXPECT_FALSE(req["headers"].contains("x-lst"));
    }
  }

  // The new token works for the Talk service.
  auto profile = GetProfileContext(sim().NewClient(r->AuthToken), ctx);
  ASSERT_TRUE(profile.ok()) << profile.error().Text();
  EXPECT_EQ(profile->Mid, me["mid"]);
}

// Login completion's step: a manager over the attempt's runner unwraps the chain into the key
// map the session stores; the highest key id becomes current. Closing it closes the runner.
TEST_F(QRLogin, KeyChainUnwrapsThroughTheE2EEManager) {
  LoginResult r = LoginWithPin();
  ASSERT_NE(r.Attempt, nullptr);
  json me = sim().Control("user", {{"account", "me"}});
  // The manager works over the attempt's own runner, since the chain was sealed for the key that
  // runner holds.
  e2ee::Manager mgr(r.Attempt->Runner);
  auto map = mgr.InitFromLoginKeyChain(r.E2EEPublicKey, r.EncryptedKeyChain);
  ASSERT_TRUE(map.ok()) << map.error().Text();
  ASSERT_EQ(map->size(), me["keys"].size());
  for (const json& k : me["keys"]) {
    EXPECT_EQ(map->at(std::to_string(k["rawKeyId"].get<int64_t>())), k["exported"]);
    EXPECT_TRUE(mgr.IsMyKey(k["rawKeyId"]));
  }
  auto ids = mgr.MyKeyIDs();
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  EXPECT_EQ(ids->RawKeyID, me["currentKeyId"].get<int64_t>());
  mgr.Close();
  EXPECT_TRUE(base::Is(r.Attempt->Runner->Err(), gen::kErrRunnerClosed));
}

TEST_F(QRLogin, CertificateOfAnEarlierLoginSkipsThePin) {
  LoginResult first = LoginWithPin();
  ASSERT_FALSE(first.Certificate.empty());
  std::shared_ptr<LoginAttempt> earlier = client.LoginAttempt;

  // A second Client is needed: StartQRLogin on the first one would close its attempt, which the
  // last line of this test expects to be open.
  Client again = sim().NewClient();
  auto start = StartQRLogin(again, ctx);
  ASSERT_TRUE(start.ok()) << start.error().Text();
  // Here the phone scans before the poll begins, so the poll has nothing to wait for and can
  // return at once.
  json scan = sim().Control("phoneScan", {{"url", start->Code.CallbackURL}});
  ASSERT_TRUE(scan.is_object());
  EXPECT_FALSE(CheckQRCodeVerifiedContext(again, ctx, start->Session, std::chrono::seconds(5)));

  // A certificate the service does not know is refused without an error.
  auto refused = VerifyQRCertificate(again, ctx, start->Session, "not-a-certificate");
  ASSERT_TRUE(refused.ok()) << refused.error().Text();
  // "Not accepted" is a value and not an error, and the session stays usable: the real certificate
  // is taken next.
  EXPECT_FALSE(*refused);

  // Set after the refused check, so that OnlyRequest finds just the accepted one.
  const int64_t since = sim().LastRequest();
  auto accepted = VerifyQRCertificate(again, ctx, start->Session, first.Certificate);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(sim().OnlyRequest("verifyCertificate", since)["thrift"]["args"],
            json({{"1", {{"1", start->Session}, {"2", first.Certificate}}}}));

  auto r = QRCodeLoginV2(again, ctx, start->Session);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Mid, first.Mid);
  EXPECT_NE(r->AuthToken, first.AuthToken);
  EXPECT_FALSE(r->EncryptedKeyChain.empty());
  EXPECT_TRUE(sim().Requests("createPinCode", since).empty());
  EXPECT_TRUE(sim().Requests("checkPinCodeVerified", since).empty());
  CloseLoginAttempt(again);
  EXPECT_FALSE(earlier->Runner->Err()) << "a new client's attempt leaves the first one alone";
}

TEST_F(QRLogin, NewAttemptClosesTheEarlierOne) {
  auto first = StartQRLogin(client, ctx);
  ASSERT_TRUE(first.ok());
  // The copied shared_ptr keeps the earlier attempt readable after the client has let go of it.
  std::shared_ptr<LoginAttempt> earlier = client.LoginAttempt;
  auto second = StartQRLogin(client, ctx);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(client.LoginAttempt, earlier);
  EXPECT_TRUE(base::Is(earlier->Runner->Err(), gen::kErrRunnerClosed));
  EXPECT_TRUE(base::Is(earlier->Context.Err(), base::kCanceled));
  EXPECT_NE(first->Session, second->Session);
}

TEST_F(QRLogin, WithoutNonceAndWithTheMetadataInE2EEInfo) {
  ScopedSettings settings({{"qrNonce", false},
                           {"qrE2EEMetaField", 6},
                           {"qrE2EEMetaForm", "e2eeInfo"},
                           {"qrLongPollingMaxCount", 0},
                           {"qrLongPollingIntervalSec", 0},
                           {"qrCallbackQuery", "z=1&secret=old&a=b+c%2Fd&bad=%zz&e2eeVersion=9"}});
  const int64_t since = sim().LastRequest();
  auto start = StartQRLogin(client, ctx);
  ASSERT_TRUE(start.ok()) << start.error().Text();
  // The service sends 0 for both here, and the client falls back to 12 polls of 30 s.
  EXPECT_EQ(start->Code.LongPollingMaxCount, 12);
  EXPECT_EQ(start->Code.LongPollingIntervalSeconds, 30);
  EXPECT_EQ(start->Code.Nonce, "");
  EXPECT_EQ(client.LoginAttempt->QRNonce, "");

  // Members sorted and form-encoded; "secret" and "e2eeVersion" replaced; a member with a bad
  // escape dropped.
  const std::string& url = start->Code.CallbackURL;
  std::string secret = QueryValue(url, "secret");
  EXPECT_NE(secret, "old");
  // QueryValue has decoded the secret, so it is encoded again for the comparison. In Base64 text
  // these three characters are the ones that need an escape: "a+b/" becomes "a%2Bb%2F".
  std::string escaped;
  for (char ch : secret) {
    escaped += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
  }
  EXPECT_EQ(url, "https://line.me/R/au/lgn/sq/" + start->Session +
                     "?a=b+c%2Fd&e2eeVersion=1&secret=" + escaped + "&z=1");

  json scan = sim().Control("phoneScan", {{"url", url}});
  EXPECT_EQ(scan.value("keyChain", false), true) << scan.dump();
  ASSERT_FALSE(CheckQRCodeVerifiedContext(client, ctx, start->Session, base::Duration::zero()));
  EnterPinDuringPoll(*start);
  auto r = QRCodeLoginV2(client, ctx, start->Session);
  ASSERT_TRUE(r.ok()) << r.error().Text();

  // With no nonce the client calls qrCodeLoginV2 instead of qrCodeLoginV2ForSecure, and field "5"
  // is missing from the arguments.
  json login = sim().OnlyRequest("qrCodeLoginV2", since);
  EXPECT_EQ(
      login["thrift"]["args"],
      json({{"1", {{"1", start->Session}, {"2", "Android OS"}, {"3", "Pixel 8"}, {"4", true}}}}));
  EXPECT_TRUE(sim().Requests("qrCodeLoginV2ForSecure", since).empty());
  EXPECT_EQ(sim().OnlyRequest("checkQrCodeVerified", since)["headers"]["x-lst"], "30000")
      << "a poll length of 0 polls for 30 s";

  // The key id travelled as a JSON number and reads in its default text form.
  json me = sim().Control("user", {{"account", "me"}});
  int64_t key_id = me["currentKeyId"];
  // Seven digits fix the exponent at 6, which the text built below relies on.
  ASSERT_TRUE(key_id >= 1000000 && key_id < 10000000) << key_id;
  // Trailing zeros are dropped before the point is set: 1234500 gives "12345" and then
  // "1.2345e+06", while 1000000 gives "1" and then "1e+06", without a point.
  std::string digits = std::to_string(key_id);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string want =
      digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + "e+06";
  EXPECT_EQ(r->E2EEKeyID, want);
  EXPECT_EQ(r->E2EEVersion, "1");
  auto keys = r->Attempt->Runner->LoginUnwrapKeyChain(r->E2EEPublicKey, r->EncryptedKeyChain);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(keys->size(), me["keys"].size());
}

TEST_F(QRLogin, PollsThatRunOutCountAsExpired) {
  ScopedFaults faults;
  auto start = StartQRLogin(client, ctx);
  ASSERT_TRUE(start.ok()) << start.error().Text();

  {
    // The service lets the poll run out while the session lives: 408.
    ScopedSettings settings(json{{"longPollMaxMs", 50}});
    // The client asks for 30 s, but the service gives up after 50 ms, so the expiry comes from the
    // service and not from the client's own limit. The block ends the setting before the next
    // poll.
    base::Error err =
        CheckQRCodeVerifiedContext(client, ctx, start->Session, std::chrono::seconds(30));
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsQRLoginPollExpired(err)) << err.Text();
    EXPECT_EQ(err.Text(), "QR checkQrCodeVerified failed: HTTP 408, code 10052, status 408");
  }

  // The session is gone: 410.
  sim().Control(
      "addFault",
      {{"path", "/acct/lp/lgn/sq/v1"}, {"method", "checkQrCodeVerified"}, {"status", 410}});
  base::Error err =
      CheckQRCodeVerifiedContext(client, ctx, start->Session, std::chrono::seconds(30));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsQRLoginPollExpired(err));
  EXPECT_EQ(err.Text(), "QR checkQrCodeVerified failed: HTTP 410, code 10052, status 410");
  // base::As gives null when the error holds no QRError, as the plain HTTP failure below shows.
  const QRError* q = base::As<QRError>(err);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->HTTPStatus, 410);
  EXPECT_EQ(q->StatusCode, 410);
  EXPECT_EQ(q->Code, 10052);
  EXPECT_TRUE(q->poll);

  // The same status on an ordinary call is the plain HTTP failure.
  sim().Control("addFault",
                {{"path", "/acct/lgn/sq/v1"}, {"method", "createPinCode"}, {"status", 410}});
  // The polls above ended without a scan, so the phone scans now, before the PIN calls.
  sim().Control("phoneScan", {{"session", start->Session}});
  auto pin = CreatePinCode(client, ctx, start->Session);
  ASSERT_FALSE(pin.ok());
  EXPECT_FALSE(IsQRLoginPollExpired(pin.error()));
  EXPECT_EQ(base::As<QRError>(pin.error()), nullptr);
  // A 410 counts as expiry on a poll, and on an ordinary call stays an API error with the same
  // status, so a caller has to test with IsQRLoginPollExpired and not by the status.
  EXPECT_EQ(HTTPStatusCode(pin.error()), 410);
  EXPECT_EQ(pin.error().Text(), "API error 410: ");

  // The PIN poll runs out the same way.
  auto pin2 = CreatePinCode(client, ctx, start->Session);
  // The fault, added without a "times", hit a single call, so the same call succeeds now.
  ASSERT_TRUE(pin2.ok()) << pin2.error().Text();
  sim().Control(
      "addFault",
      {{"path", "/acct/lp/lgn/sq/v1"}, {"method", "checkPinCodeVerified"}, {"status", 408}});
  err = CheckPinCodeVerifiedContext(client, ctx, start->Session);
  EXPECT_TRUE(IsQRLoginPollExpired(err)) << err.Text();
}

TEST_F(QRLogin, ExceptionCode100IsExpiredOnlyOnTheLongPollPath) {
  ScopedFaults faults;
  auto start = StartQRLogin(client, ctx);
  ASSERT_TRUE(start.ok()) << start.error().Text();
  // The same exception goes to a poll and to an ordinary call below, so it is the kind of call
  // that decides the outcome.
  const json expired = {{"code", 100}, {"reason", "The QR code has expired."}};

  sim().Control(
      "addFault",
      {{"path", "/acct/lp/lgn/sq/v1"}, {"method", "checkQrCodeVerified"}, {"exception", expired}});
  base::Error err =
      CheckQRCodeVerifiedContext(client, ctx, start->Session, std::chrono::seconds(5));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsQRLoginPollExpired(err));
  // The exception arrives with HTTP 400 and no expiry status (status 0); here it is the
  // exception's code 100 that marks the poll as expired.
  EXPECT_EQ(
      err.Text(),
      "QR checkQrCodeVerified failed: HTTP 400, code 10051, status 0, SecondaryQrCodeException "
      "code 100, alert \"The QR code has expired.\"");
  const QRError* q = base::As<QRError>(err);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->poll);
  EXPECT_EQ(q->ExceptionCode, 100);
  EXPECT_EQ(q->AlertMessage, "The QR code has expired.");

  sim().Control("phoneScan", {{"session", start->Session}});
  // Two times: once for VerifyQRCertificate and once for the direct callQR after it.
  sim().Control("addFault", {{"path", "/acct/lgn/sq/v1"},
                             {"method", "verifyCertificate"},
                             {"exception", expired},
                             {"times", 2}});
  auto accepted = VerifyQRCertificate(client, ctx, start->Session, "cert");
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  EXPECT_FALSE(*accepted) << "an exception reply means: not accepted";
  // VerifyQRCertificate turns the exception into false, so its details can be seen only one level
  // down.
  auto raw = callQR(client, ctx, "verifyCertificate", "", base::Duration::zero(),
                    {thrift::Field{1, thrift::Type::kStruct,
                                   thrift::FieldList{{1, thrift::Type::kString, start->Session}}}});
  ASSERT_FALSE(raw.ok());
  ASSERT_NE(base::As<QRError>(raw.error()), nullptr);
  EXPECT_EQ(base::As<QRError>(raw.error())->ExceptionCode, 100);
  EXPECT_FALSE(base::As<QRError>(raw.error())->poll);
  EXPECT_FALSE(IsQRLoginPollExpired(raw.error()));

  // Other failures of the certificate check come back as errors.
  sim().Control("addFault",
                {{"path", "/acct/lgn/sq/v1"}, {"method", "verifyCertificate"}, {"status", 500}});
  // An HTTP failure is not taken for a refusal, so the caller can tell a broken service from an
  // unknown certificate.
  auto failed = VerifyQRCertificate(client, ctx, start->Session, "cert");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(HTTPStatusCode(failed.error()), 500);
}

TEST_F(QRLogin, PhoneDeclinesDuringThePinPoll) {
  auto start = StartQRLogin(client, ctx);
  ASSERT_TRUE(start.ok());
  sim().Control("phoneScan", {{"url", start->Code.CallbackURL}});
  // Scan and PIN come first here, without a scan poll, to bring the login to its PIN step.
  ASSERT_TRUE(CreatePinCode(client, ctx, start->Session).ok());
  int64_t since = sim().LastRequest();
  auto poll = Async([&] { return CheckPinCodeVerifiedContext(client, ctx, start->Session); });
  ASSERT_TRUE(sim().WaitForRequestStart("checkPinCodeVerified", since));
  sim().Control("phoneReject", {{"session", start->Session}});
  base::Error err = poll.get();
  ASSERT_TRUE(err);
  const QRError* q = base::As<QRError>(err);
  ASSERT_NE(q, nullptr) << err.Text();
  // Code 5 on the poll path is not taken for an expiry, unlike code 100, so being on that path is
  // not enough by itself.
  EXPECT_EQ(q->ExceptionCode, 5);
  EXPECT_FALSE(IsQRLoginPollExpired(err)) << "a refusal is final";
}

// Cancelling the attempt, or the context it was started with, in the middle of a long poll ends
// the poll promptly, closes the login key, and refuses every later call of the attempt.
TEST_F(QRLogin, CancellationMidPollEndsTheCallAndClosesTheRunner) {
  for (bool via_parent : {false, true}) {
    SCOPED_TRACE(via_parent ? "the parent context ends" : "the attempt is closed");
    // The parent goes into StartQRLogin and so governs the attempt; the poll below gets a context
    // unrelated to it.
    auto [parent, cancel_parent] = base::WithCancel(base::Context());
    auto start = StartQRLogin(client, parent);
    ASSERT_TRUE(start.ok()) << start.error().Text();
    std::shared_ptr<LoginAttempt> attempt = client.LoginAttempt;
    ASSERT_FALSE(attempt->Runner->Err());

    int64_t since = sim().LastRequest();
    // The poll's own context never ends: only the attempt's end can stop it.
    auto poll = Async([&] {
      return CheckQRCodeVerifiedContext(client, base::Context(), start->Session,
                                        std::chrono::seconds(30));
    });
    // The cancellation must meet a request already at the service; earlier, the call could be
    // refused before it was sent, which is a different path.
    ASSERT_TRUE(sim().WaitForRequestStart("checkQrCodeVerified", since));
    auto t0 = std::chrono::steady_clock::now();
    if (via_parent) {
      cancel_parent();
    } else {
      attempt->Close();
    }
    // wait_for comes before get() so that a poll that hangs is reported after 3 s. Without a
    // cancellation the poll would run for 30 s, so the 1 s bound below leaves no doubt about what
    // ended it.
    ASSERT_EQ(poll.wait_for(3s), std::future_status::ready) << "the poll did not end";
    auto took = std::chrono::steady_clock::now() - t0;
    base::Error err = poll.get();
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.Text();
    EXPECT_FALSE(IsQRLoginPollExpired(err));
    EXPECT_TRUE(base::Is(attempt->Runner->Err(), gen::kErrRunnerClosed));
    // Closing reaches the login key as well: the runner makes no new secret after it.
    EXPECT_FALSE(attempt->Runner->GenerateE2EESecret().ok());

    // The context ctx has not ended, so the refusal comes from the attempt itself.
    auto pin = CreatePinCode(client, ctx, start->Session);
    ASSERT_FALSE(pin.ok());
    EXPECT_TRUE(pin.error().SameAs(base::kCanceled)) << pin.error().Text();
    attempt->Close();  // again: harmless
  }
}

// The HTTP time limit of a long poll is its length plus 10 s; ordinary calls keep the client's
// 30 s. Time runs on a manual clock: the limits are measured on the request context's clock.
TEST_F(QRLogin, TimeLimitsOfPollsAndOrdinaryCalls) {
  ScopedFaults faults;
  // Time on this clock stands still unless the test advances it, so limits of up to 120 s are
  // checked without that wait.
  base::ManualClock clock;
  base::Context manual = base::Context::Background(clock);
  auto start = StartQRLogin(client, manual);
  ASSERT_TRUE(start.ok()) << start.error().Text();

  struct Case {
    const char* method;
    const char* path;
    base::Duration limit;
    std::function<base::Error()> call;
  };
  const Case cases[] = {
      {"checkQrCodeVerified", "/acct/lp/lgn/sq/v1", 5s + 10s,
       [&] { return CheckQRCodeVerifiedContext(client, manual, start->Session, 5s); }},
      {"checkPinCodeVerified", "/acct/lp/lgn/sq/v1", 110s + 10s,
       [&] { return CheckPinCodeVerifiedContext(client, manual, start->Session); }},
      {"createPinCode", "/acct/lgn/sq/v1", 30s,
       [&] { return CreatePinCode(client, manual, start->Session).error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The service sits on the request far longer than any limit.
    sim().Control("addFault", {{"path", c.path}, {"method", c.method}, {"delayMs", 60000}});
    int64_t since = sim().LastRequest();
    // Timers already pending before the call must not be mistaken for the call's own.
    size_t timers = clock.PendingTimers();
    auto call = Async(c.call);
    ASSERT_TRUE(sim().WaitForRequestStart(c.method, since));
    // The clock must not move before the call has set its timer; a step taken earlier would not
    // count towards the limit.
    ASSERT_TRUE(clock.WaitForTimers(timers + 1));
    // For the scan poll the limit is 15 s: at 14.9 s the call must still wait, and the last 100 ms
    // must end it. The 200 ms below are real time, given to a call that ends too early.
    clock.Advance(c.limit - 100ms);
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout) << "ended before its limit";
    clock.Advance(100ms);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    base::Error err = call.get();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Text();
    EXPECT_FALSE(IsQRLoginPollExpired(err)) << "the client's own limit is no expired poll";
    sim().Control("clearFaults");
  }
}

TEST_F(QRLogin, StartFailsCleanlyWhenTheServiceMisbehaves) {
  ScopedFaults faults;
  struct Case {
    const char* name;
    json fault;
    const char* error;  // exact text, or nullptr to check only that it failed
  };
  const Case cases[] = {
      {"createSession answered 500",
       {{"path", "/acct/lgn/sq/v1"},
        {"method", "createSession"},
        {"status", 500},
        {"body", "down"}},
       "API error 500: down"},
      {"createQrCodeForSecure exception",
       {{"path", "/acct/lgn/sq/v1"},
        {"method", "createQrCodeForSecure"},
        {"exception", {{"code", 3}}}},
       "QR createQrCodeForSecure failed: HTTP 400, code 10051, status 0, SecondaryQrCodeException "
       "code 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without "times" the fault hits one call, so each case meets a service that is in order up to
    // its own step: the second gets past createSession.
    sim().Control("addFault", c.fault);
    auto start = StartQRLogin(client, ctx);
    ASSERT_FALSE(start.ok());
    if (c.error) {
      EXPECT_EQ(start.error().Text(), c.error);
    }
    // The failed result holds no attempt, but the client keeps the closed one.
    ASSERT_NE(client.LoginAttempt, nullptr);
    EXPECT_TRUE(base::Is(client.LoginAttempt->Runner->Err(), gen::kErrRunnerClosed))
        << "a failed start closes its attempt";
  }
  {
    // The service answers normally here; the failure comes from the client's check of the URL it
    // is given, and so has a text of its own.
    ScopedSettings settings(json{{"qrCallbackBase", "not a url/"}});
    auto start = StartQRLogin(client, ctx);
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().Text(), "QR login returned an invalid callback URL");
  }
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  auto start = StartQRLogin(client, ended);
  ASSERT_FALSE(start.ok());
  EXPECT_TRUE(start.error().SameAs(base::kCanceled));
}

}  // namespace
}  // namespace ferrovane::line::e2e
