// The parts of the password login that need no service: the poll failures with their reason
// filter, and the login request table.
#include "lineproto/line/password_login.h"

#include <gtest/gtest.h>

#include "lineproto/line/errors.h"

namespace ferrovane::line {
namespace {

// A reason passes if, once outer whitespace is trimmed and case is ignored, the whole of it equals
// a known one; the result is the filter's own spelling, not the input's. "  BLOCKED User\t" gives
// "blocked user". Inner spaces are not collapsed and a longer text is no match, so the row with ":
// secret detail" gives an empty string and the extra text never reaches a message.
TEST(SafeLoginPollingReason, OnlyTheKnownReasonsPass) {
  const std::pair<const char*, const char*> cases[] = {
      {"blocked user", "blocked user"},
      {"  BLOCKED User\t", "blocked user"},
      {"Authentication Failed", "authentication failed"},
      {"too many login attempts", "Too many login attempts"},
      {"FAILED TO ISSUE V3 TOKEN", "Failed to issue V3 token"},
      {"\naccount id or password is invalid ", "Account ID or password is invalid"},
      {"Account ID or password is invalid: secret detail", ""},
      {"blocked  user", ""},
      {"", ""},
      {"Login was declined on the phone", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeLoginPollingReason(in), want) << in;
}

TEST(LoginPollingFailure, Table) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string text;
    bool expired;
  };
  // In the first row the code's message and the exception name come out in their fixed spelling,
  // while the reason "x" fails the filter and becomes empty. That row must stay first, because the
  // test picks it again by index below.
  const Case cases[] = {
      {"refusal in mixed case is rewritten with the filtered reasons", 400,
       R"({"code":10051,"message":"response_error","data":{"name":"talkexception","message":"Account ID or password is invalid","code":1,"reason":"x"}})",
       R"(LF1 polling failed: API error 400: {"code":10051,"message":"RESPONSE_ERROR","data":{"name":"TalkException","message":"Account ID or password is invalid","code":1,"reason":""}})",
       false},
      {"expired in the JSON form", 400,
       R"({"code":10052,"message":"RESPONSE_ERROR","data":{"statusCode":410}})",
       "LF1 polling failed: API error 400: LINE response code 10052, status 410: LINE login "
       "verification expired",
       true},
      {"10052 with another status is not expired", 400,
       R"({"code":10052,"data":{"statusCode":408}})",
       "LF1 polling failed: API error 400: LINE response code 10052", false},
      {"another exception name keeps the plain description", 400,
       R"({"code":10051,"message":"RESPONSE_ERROR","data":{"name":"OtherException","reason":"blocked user"}})",
       "LF1 polling failed: API error 400: LINE response code 10051", false},
      {"not JSON", 500, "<html>busy</html>",
       "LF1 polling failed: API error 500: LINE response without a valid code", false},
      {"JSON without a code", 502, R"({"message":"x"})",
       "LF1 polling failed: API error 502: LINE response without a valid code", false},
      {"a code of the wrong type", 400, R"({"code":"10051"})",
       "LF1 polling failed: API error 400: LINE response without a valid code", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = loginPollingFailure(c.status, c.body);
    EXPECT_EQ(err.Text(), c.text);
    // Expiry takes code 10052 together with status 410: the row with 410 is true, the one with 408
    // is false.
    EXPECT_EQ(base::Is(err, ErrLoginVerificationExpired), c.expired);
  }
  // The rewritten refusal is what the error predicates read.
  base::Error refusal = loginPollingFailure(400, cases[0].body);
  EXPECT_TRUE(IsTalkException(refusal));
}

// The request fields of the three kinds of "loginV2", in the order they are written.
TEST(LoginRequest, FieldsOfEachKind) {
  DeviceProfile d = DefaultDeviceProfile();
  // Collects the ids in list order, so a comparison checks the writing order as well as which
  // fields are present.
  auto ids = [](const thrift::FieldList& f) {
    std::vector<int> out;
    for (const thrift::Field& x : f) out.push_back(x.ID);
    return out;
  };
  thrift::FieldList first =
      loginRequest(d, kLoginTypeWithSecret, "k1", "enc", "cert", "", std::string(32, 's'));
  // The verifier is empty, so ID 9 is missing and the later positions shift: index 8 holds ID 10
  // and index 10 holds ID 12.
  EXPECT_EQ(ids(first), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}));
  EXPECT_EQ(first[0].Value, thrift::Value(int32_t{2}));
  EXPECT_EQ(first[6].Value, thrift::Value(std::string("ANDROIDSECONDARY")));
  EXPECT_EQ(first[8].Type, thrift::Type::kString);
  EXPECT_EQ(first[8].Value, thrift::Value(thrift::Binary(std::string(32, 's'))));
  EXPECT_EQ(first[10].Value, thrift::Value(std::string("Pixel 8")));

  // Certificate, verifier and secret are empty here, which drops IDs 8, 9 and 10.
  thrift::FieldList lsoff = loginRequest(d, kLoginTypeWithoutE2EE, "k2", "enc", "", "", "");
  EXPECT_EQ(ids(lsoff), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 11, 12}));

  thrift::FieldList done = loginRequest(d, kLoginTypeVerifier, "", "", "", "v", "");
  EXPECT_EQ(ids(done), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 11, 12}));
  // An empty key name is still written: index 2 is ID 3 with an empty string, unlike the optional
  // fields, which are left out when empty.
  EXPECT_EQ(done[2].Value, thrift::Value(std::string()));
  EXPECT_EQ(done[7].Value, thrift::Value(std::string("v")));
}

TEST(LoginV2RPC, ASecretThatIsNotBase64FailsBeforeAnyCall) {
  Client c;  // no HTTP client: a call would fail differently
  auto r = loginV2RPC(c, base::Context(), kLoginTypeWithSecret, "k", "e", "", "", "not base64!");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can only match at the start, so this is a prefix test; the decoder's own
  // wording after it stays free.
  EXPECT_EQ(r.error().Text().rfind("decode login secret: ", 0), 0u) << r.error().Text();
}

TEST(ConfirmE2EELogin, NeedsTheAttempt) {
  // No login was started on this client, so there is no attempt for "v" to confirm.
  Client c;
  auto r = ConfirmE2EELogin(c, "v", "pub", "chain");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "missing E2EE login attempt");
}

}  // namespace
}  // namespace ferrovane::line
