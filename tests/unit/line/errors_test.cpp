#include "lineproto/line/errors.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/context.h"
#include "lineproto/line/client.h"
#include "net/engine.h"

namespace ferrovane::line {
namespace {

using base::Error;
using base::Errorf;
using base::W;

Error TE(int32_t code, std::string reason = "", std::string service = "TalkException") {
  return TalkExceptionError{service, "m", code, std::move(reason), {}}.ToError();
}
Error Wrapped(const Error& e) {
  return Errorf("call failed: {}", W(e));
}
Error Text(std::string s) {
  return Error::New(std::move(s));
}
// The service's JSON error body, as the login polls put it into their texts.
std::string Body(int data_code, std::string reason = "r", std::string name = "TalkException",
                 std::string message = "RESPONSE_ERROR", int code = 10051) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
         "\",\"data\":{\"name\":\"" + name +
         "\",\"message\":\"dm\",\"code\":" + std::to_string(data_code) + ",\"reason\":\"" + reason +
         "\"}}";
}
Error Polled(const std::string& body) {
  return Text("LF1 polling failed: API error 400: " + body);
}

struct Case {
  std::string name;
  Error err;
  bool want;
};

void Check(const char* predicate, const std::function<bool(const Error&)>& fn,
           const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(fn(c.err), c.want) << predicate << ": " << c.name;
  EXPECT_FALSE(fn(Error())) << predicate << ": absent error";
}

TEST(ErrorTexts, TypedErrors) {
  EXPECT_EQ(TE(5, "not found").Text(),
            "LINE m TalkException failed: TalkException code 5: not found");
  EXPECT_EQ(TE(7, "", "ChannelException").Text(),
            "LINE m ChannelException failed: ChannelException code 7");
  EXPECT_EQ(TE(7, "", "").Text(), "LINE m TalkException failed: TalkException code 7");
  QRError q{"createSession", 400, 10051, 0, "SecondaryQrCodeException", 2, "", "", false};
  EXPECT_EQ(
      q.Text(),
      "QR createSession failed: HTTP 400, code 10051, status 0, SecondaryQrCodeException code 2");
  QRError poll{"waitForLogin", 410, 10052, 410, "", 0, "time\tout", "say \"hi\"", true};
  EXPECT_EQ(
      poll.Text(),
      "QR waitForLogin failed: HTTP 410, code 10052, status 410, reason \"time\\tout\", alert "
      "\"say \\\"hi\\\"\"");
  QRError unnamed{"m", 400, 10051, 400, "", 3, "", "", false};
  EXPECT_EQ(unnamed.Text(), "QR m failed: HTTP 400, code 10051, status 400, exception code 3");
  EXPECT_EQ((RefreshExceptionError{1000, 7}.Text()),
            "refresh rejected: INVALID_REQUEST (code 1000, reason 7): V3_TOKEN_CLIENT_LOGGED_OUT");
  EXPECT_EQ((RefreshExceptionError{20, -1}.Text()), "refresh rejected: code 20 (reason -1)");
  EXPECT_EQ(ErrNoUsableE2EEPublicKey.Text(), "no usable E2EE public key");
  EXPECT_EQ(ErrNoUsableE2EEGroupKey.Text(), "no usable E2EE group key");
  EXPECT_EQ(ErrGroupKeyNotFound.Text(), "group key not found");
  EXPECT_EQ(ErrLetterSealingDisabled.Text(), "letter sealing is disabled");
  EXPECT_EQ(ErrMemberSettingsOff.Text(), "member settings off");
  ASSERT_NE((base::As<TalkExceptionError>(Wrapped(TE(3)))), nullptr);
  EXPECT_EQ((base::As<TalkExceptionError>(Wrapped(TE(3)))->Code), 3);
}

TEST(ParseTalkException, TypedThenJSON) {
  auto typed = parseTalkException(Wrapped(TE(4, "slow down", "ShopException")));
  EXPECT_TRUE(typed.Found);
  EXPECT_EQ(typed.Name, "ShopException");
  EXPECT_EQ(typed.Message, "slow down");
  EXPECT_EQ(typed.Code, 4);
  EXPECT_EQ(typed.Reason, "slow down");

  auto fromText = parseTalkException(Polled(Body(8, "gone") + " trailing } text"));
  EXPECT_TRUE(fromText.Found);
  EXPECT_EQ(fromText.Name, "TalkException");
  EXPECT_EQ(fromText.Message, "dm");
  EXPECT_EQ(fromText.Code, 8);
  EXPECT_EQ(fromText.Reason, "gone");

  struct {
    const char* name;
    std::string text;
    bool found;
  } cases[] = {
      {"case of message and name ignored", Body(1, "r", "talkexception", "response_error"), true},
      {"keys matched ignoring case",
       "{\"Code\":10051,\"MESSAGE\":\"RESPONSE_ERROR\",\"Data\":{\"Name\":\"TalkException\","
       "\"Code\":4}}",
       true},
      {"other outer code", Body(1, "r", "TalkException", "RESPONSE_ERROR", 10052), false},
      {"other message", Body(1, "r", "TalkException", "ERROR"), false},
      {"other exception", Body(1, "r", "ChannelException"), false},
      {"no data", "{\"code\":10051,\"message\":\"RESPONSE_ERROR\"}", false},
      {"code as text",
       "{\"code\":\"10051\",\"message\":\"RESPONSE_ERROR\",\"data\":{\"name\":\"TalkException\"}}",
       false},
      {"fractional data code",
       "{\"code\":10051,\"message\":\"RESPONSE_ERROR\",\"data\":{\"name\":\"TalkException\","
       "\"code\":4.5}}",
       false},
      {"broken JSON", "{\"code\":10051,", false},
      {"JSON after an earlier brace", "x { " + Body(4), false},
      {"no brace", "plain failure", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTalkException(Text(c.text)).Found, c.found) << c.name;
  EXPECT_FALSE(parseTalkException(Error()).Found);
}

TEST(LogoutReason, TypedAndText) {
  auto typed = LogoutReason(Wrapped(TE(8, "logged out elsewhere")));
  EXPECT_TRUE(typed.Found);
  EXPECT_EQ(typed.Code, 8);
  EXPECT_EQ(typed.Reason, "logged out elsewhere");
  auto polled = LogoutReason(Polled(Body(8, "device removed")));
  EXPECT_TRUE(polled.Found);
  EXPECT_EQ(polled.Code, 8);
  EXPECT_EQ(polled.Reason, "device removed");
  EXPECT_EQ(LogoutReason(TE(7)).Code, 7);
  EXPECT_FALSE(LogoutReason(TE(5)).Found);
  EXPECT_FALSE(LogoutReason(Polled(Body(4))).Found);
  EXPECT_FALSE(LogoutReason(Error()).Found);
}

TEST(Predicates, HasResponseErrorCodeAndJSONCode) {
  EXPECT_TRUE(hasResponseErrorCode("x \"code\":10051"));
  EXPECT_TRUE(hasResponseErrorCode("\"code\": 10051"));
  EXPECT_TRUE(hasResponseErrorCode("exception code 10051"));
  EXPECT_FALSE(hasResponseErrorCode("\"code\":10052"));
  for (const char* suffix : {",", "}", " ", "\t", "\r", "\n"}) {
    EXPECT_TRUE(hasJSONCode(std::string("{\"code\":10004") + suffix, 10004)) << int(suffix[0]);
    EXPECT_TRUE(hasJSONCode(std::string("{\"code\": 10004") + suffix, 10004)) << int(suffix[0]);
  }
  EXPECT_FALSE(hasJSONCode("{\"code\":100045}", 10004));
  EXPECT_FALSE(hasJSONCode("{\"code\":10004", 10004));
  EXPECT_FALSE(hasJSONCode("{\"code\":  10004}", 10004));
}

TEST(Predicates, IsTalkException) {
  Check("IsTalkException", IsTalkException,
        {{"typed", TE(1), true},
         {"wrapped typed", Wrapped(TE(99, "x", "ChannelException")), true},
         {"JSON text", Polled(Body(1)), true},
         {"code text", Text("TalkException code 10051"), true},
         {"code without name", Text("code 10051"), false},
         {"name without code", Text("TalkException code 4"), false}});
}

TEST(Predicates, IsRefreshRequired) {
  Check("IsRefreshRequired", IsRefreshRequired,
        {{"code 119, empty reason", TE(119), true},
         {"reason in capitals", TE(1, "ACCESS TOKEN REFRESH REQUIRED"), true},
         {"wrapped", Wrapped(TE(119)), true},
         {"typed decides alone", Errorf("access token refresh required: {}", W(TE(5))), false},
         {"JSON code text", Polled("{\"code\":119}"), true},
         {"reason text", Text("Access Token Refresh Required"), true},
         {"other", Text("api error 500"), false}});
}

TEST(Predicates, IsLoggedOut) {
  Error both = Errorf("{} and {}", W(Text("first")), W(RefreshExceptionError{1000, 3}.ToError()));
  Check("IsLoggedOut", IsLoggedOut,
        {{"refresh 1000", RefreshExceptionError{1000, 0}.ToError(), true},
         {"refresh 1000 as second cause", both, true},
         {"refresh 1", RefreshExceptionError{1, 0}.ToError(), false},
         {"talk code 8", Wrapped(TE(8, "r")), true},
         {"talk code 7", TE(7), true},
         {"talk code 9", TE(9), false},
         {"polled code 8", Polled(Body(8)), true},
         {"polled code 4", Polled(Body(4)), false},
         {"marker", Text("token: V3_TOKEN_CLIENT_LOGGED_OUT"), true},
         {"marker case kept", Text("v3_token_client_logged_out"), false},
         {"invalid sender key", TE(83, "Invalid sender key"), true},
         {"need login", Text("REQUEST_NEED_LOGIN"), true}});
}

TEST(Predicates, IsInvalidSenderKey) {
  Check("IsInvalidSenderKey", IsInvalidSenderKey,
        {{"typed", TE(83, "invalid sender key (x)"), true},
         {"typed other reason", TE(83, "other"), false},
         {"typed other code", TE(82, "invalid sender key"), false},
         {"typed decides alone", Errorf("{} {}", W(TE(1)), Body(83, "invalid sender key")), false},
         {"text", Polled(Body(83, "Invalid Sender Key")), true},
         {"text without exception name", Text("\"code\":10051 \"code\":83 invalid sender key"),
          false}});
}

TEST(Predicates, IsRequestNeedLogin) {
  Check("IsRequestNeedLogin", IsRequestNeedLogin,
        {{"name", Text("Request_Need_Login"), true},
         {"code closing brace", Text("{\"code\":10004}"), true},
         {"code with blank", Text("{\"code\": 10004,\"x\":1}"), true},
         {"further digit", Text("{\"code\":100041}"), false},
         {"other code", Text("{\"code\":10005}"), false}});
}

TEST(Predicates, IsUnauthorizedStatus) {
  std::vector<Case> cases;
  for (int code : {1, 13, 14, 17})
    cases.push_back({"talk " + std::to_string(code), TE(code), true});
  cases.push_back({"talk 5 falls through to the text", TE(5, "api error 401"), true});
  cases.push_back({"talk 5", TE(5), false});
  for (const char* t : {"API error 401: x", "API error 403: x", "QR m failed: HTTP 401, code 1",
                        "HTTP 403", "SSE error: 401", "SSE error: 403: denied",
                        "OBS upload failed (401): x", "OBS upload failed (403): x",
                        "OBS object info failed (401): x", "OBS object info failed (403): x",
                        "OBS download failed (401): x", "OBS download failed (403): x"})
    cases.push_back({t, Wrapped(Text(t)), true});
  cases.push_back({"http error 403", newHTTPError(403, "API error 403: denied"), true});
  cases.push_back({"http error 500", newHTTPError(500, "API error 500: oops"), false});
  Check("IsUnauthorizedStatus", IsUnauthorizedStatus, cases);
}

TEST(Predicates, IsAuthError) {
  Check("IsAuthError", IsAuthError,
        {{"refresh required", TE(119), true},
         {"logged out", RefreshExceptionError{1000, 0}.ToError(), true},
         {"403", newHTTPError(403, "API error 403: denied"), true},
         {"500", newHTTPError(500, "API error 500: oops"), false},
         {"rate limit", Polled(Body(4)), false}});
}

TEST(Predicates, IsNoUsableE2EEPublicKey) {
  Check("IsNoUsableE2EEPublicKey", IsNoUsableE2EEPublicKey,
        {{"sentinel", Wrapped(ErrNoUsableE2EEPublicKey), true},
         {"same text, other identity", Text("no usable E2EE public key"), false},
         {"keyID -1", Text("key: missing fields (pub=false keyID=-1)"), true},
         {"keyID 0", Text("missing fields (pub=false keyID=0 x)"), true},
         {"keyID 5", Text("missing fields (pub=false keyID=5)"), false},
         {"empty key reply", Text("{\"allowedTypes\":[],\"specVersion\":-1}"), true},
         {"half of it", Text("{\"allowedTypes\":[]}"), false}});
}

TEST(Predicates, IsGroupKeyNotFound) {
  Check("IsGroupKeyNotFound", IsGroupKeyNotFound,
        {{"sentinel", Wrapped(ErrGroupKeyNotFound), true},
         {"talk 5", TE(5, "anything"), true},
         {"typed decides alone", Errorf("group key not found: not found {}", W(TE(4))), false},
         {"text", Text("Group key not found: NOT FOUND"), true},
         {"JSON comma", Polled(Body(5)), true},
         {"JSON brace", Text("\"code\":10051 talkexception \"code\":5}"), true},
         {"JSON other code", Polled(Body(50)), false}});
}

TEST(Predicates, IsE2EEGroupMemberMismatch) {
  Check("IsE2EEGroupMemberMismatch", IsE2EEGroupMemberMismatch,
        {{"typed", Wrapped(TE(99, " Member Count Mismatch\n")), true},
         {"text", Polled(Body(99, "member count mismatch")), true},
         {"other reason", TE(99, "member count mismatch!"), false},
         {"other code", TE(98, "member count mismatch"), false}});
}

TEST(Predicates, IsMemberSettingsOff) {
  Check("IsMemberSettingsOff", IsMemberSettingsOff,
        {{"sentinel", Wrapped(ErrMemberSettingsOff), true},
         {"typed", TE(98, "E2EE Member Settings Off"), true},
         {"text", Polled(Body(98, "member settings off")), true},
         {"other reason", TE(98, "x"), false},
         {"other code", TE(97, "member settings off"), false}});
}

TEST(Predicates, IsTalkExceptionNotFound) {
  Check("IsTalkExceptionNotFound", IsTalkExceptionNotFound,
        {{"capitals and blank", TE(5, "NOT FOUND "), true},
         {"wrapped", Wrapped(TE(5, "not found")), true},
         {"other reason", TE(5, "not found here"), false},
         {"typed decides alone", Errorf("{} {}", W(TE(5, "x")), Body(5, "not found")), false},
         {"JSON", Polled(Body(5, "not found")), true},
         {"JSON with blanks",
          Text("code 10051 TalkException {\"code\": 5, \"reason\": \"not found\"}"), true},
         {"JSON other reason", Polled(Body(5, "gone")), false},
         {"JSON without exception", Text("\"code\":5, \"reason\":\"not found\""), false}});
}

TEST(Predicates, IsTalkExceptionRateLimited) {
  Check("IsTalkExceptionRateLimited", IsTalkExceptionRateLimited,
        {{"typed", Wrapped(TE(4)), true},
         {"JSON", Polled(Body(4)), true},
         {"JSON other code", Polled(Body(5)), false},
         {"JSON other exception", Polled(Body(4, "r", "ChannelException")), false}});
}

TEST(Predicates, IsSSEIdleTimeout) {
  Check("IsSSEIdleTimeout", IsSSEIdleTimeout,
        {{"wrapped", Errorf("{} after {}", W(ErrSSEIdleTimeout), "2m30s"), true},
         {"text only", Text("SSE idle timeout"), false}});
}

TEST(ClassifyCode, Codes) {
  Error transport =
      Error::WithPayload("Post \"https://x/S4\": Couldn't connect", net::TransportError{7});
  struct {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"logged out", Wrapped(RefreshExceptionError{1000, 0}.ToError()), "LOGGED_OUT"},
      {"logged out wins over network", Errorf("{} {}", W(TE(8)), W(transport)), "LOGGED_OUT"},
      {"rate limited", Polled(Body(4)), "RATE_LIMITED"},
      {"not found", Wrapped(TE(5, "not found")), "NOT_FOUND"},
      {"transport", Errorf("request sync failed: {}", W(transport)), "NETWORK"},
      {"deadline", Wrapped(base::kDeadlineExceeded), "NETWORK"},
      {"cancelled alone", Wrapped(base::kCanceled), ""},
      {"other", TE(10, "x"), ""},
      {"absent", Error(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyCode(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace ferrovane::line
