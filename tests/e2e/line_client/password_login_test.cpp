// The password login against the simulator over TLS and HTTP/2: the encoding each device profile
// gives the authentication service (checked against what the simulator recorded), the forms of
// the phone's confirmation, and the repeat without E2EE that happens once only.
#include "lineproto/line/password_login.h"

#include <gtest/gtest.h>

#include <future>

#include "lineproto/line/errors.h"
#include "sim_env.h"

namespace ferrovane::line::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kEmail[] = "mia@example.com";
constexpr char kPassword[] = "pw-Mia-7c1e9a44b2d05f36";  // the scenario's
// An account added here, which LINE logs in only without E2EE.
constexpr char kPlainEmail[] = "quinn@example.com";
constexpr char kPlainPassword[] = "pw-Quinn-5d0c2b7e";

class PasswordLoginSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With an environment error pending, the account is not added here; the assertion in SetUp
    // then reports that error for each test.
    if (!SimEnv::Get().error().empty()) return;
    SimEnv::Get().Control("addUser", {{"alias", "quinn"},
                                      {"name", "Quinn"},
                                      {"email", kPlainEmail},
                                      {"password", kPlainPassword},
                                      {"e2eeLogin", false}});
  }
  void SetUp() override {
    ASSERT_EQ(env().error(), "");
    // Marks the place in the simulator's request log where this test begins. The queries below and
    // the check in TearDown look from there on, so requests of earlier tests do not count.
    since = env().LastRequest();
  }
  void TearDown() override {
    json problems = env().Control("problems", {{"since", since}});
    EXPECT_EQ(problems, json::array()) << problems.dump();
  }
  static SimEnv& env() { return SimEnv::Get(); }

  // The first request, then the confirmation with the PIN entered on the phone (which does not
  // wait for the poll: the confirmation waits for it).
  base::Result<LoginResult> LogIn(Client& c, const base::Context& ctx) {
    // An error of the first request returns here, before the poll begins or the phone is touched.
    FV_ASSIGN_OR_RETURN(LoginResult first, LoginContext(c, ctx, kEmail, kPassword, ""));
    EXPECT_FALSE(first.Verifier.empty());
    EXPECT_EQ(first.Pin.size(), 6u);
    // The poll has to run beside the phone's step, and std::launch::async guarantees a thread of
    // its own, where the default policy could put the call off until get(). The lambda borrows c
    // and first, which stay valid because get() waits for the poll to end before the function
    // returns.
    auto done =
        std::async(std::launch::async, [&] { return WaitForLogin(c, first.Verifier, false); });
    env().Control("phoneEnterPin", {{"pin", first.Pin}, {"verifier", first.Verifier}});
    return done.get();
  }
  int64_t since = 0;
};

TEST_F(PasswordLoginSim, TheAuthenticationServiceSpeaksTheProfilesEncoding) {
  DeviceProfile desktop = DefaultDeviceProfile();
  desktop.Name = "DESKTOPWIN";
  desktop.AppVersion = "9.2.0";
  desktop.SystemName = "WINDOWS";
  desktop.SystemVersion = "10.0";
  // The profile asks for the binary protocol, and its name must match the one listed in
  // binaryAuthDevices below, so that client and simulator agree.
  desktop.AuthProtocol = kProtocolBinary;
  struct Case {
    const char* name;
    DeviceProfile device;
    const char* want;
  };
  const Case cases[] = {
      {"default profile", DefaultDeviceProfile(), "compact"},
      {"a profile with a binary authentication service", desktop, "binary"},
  };
  // Stays in force for both cases, so the default profile has to come out as compact even while
  // the simulator knows of a binary device.
  ScopedSettings binary(json{{"binaryAuthDevices", json::array({"DESKTOPWIN"})}});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    since = env().LastRequest();
    Client c = env().NewClient();
    c.Device = tc.device;
    base::Result<LoginResult> r = LogIn(c, base::Context::Background());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(r->AuthToken.empty());
    EXPECT_FALSE(r->EncryptedKeyChain.empty());
    EXPECT_FALSE(r->E2EEPublicKey.empty());
    EXPECT_EQ(c.AccessToken, r->AuthToken);
    ASSERT_TRUE(r->Attempt);
    r->Attempt->Close();

    for (const char* method : {"loginV2", "confirmE2EELogin"}) {
      json calls = env().Requests(method, since);
      // An empty list would let the loop below pass without a single comparison.
      ASSERT_FALSE(calls.empty()) << method;
      for (const json& call : calls) EXPECT_EQ(call["thrift"]["protocol"], tc.want) << method;
    }
    // The RSA key and every other path stay compact whatever the profile.
    EXPECT_EQ(env().OnlyRequest("getRSAKeyInfo", since)["thrift"]["protocol"], "compact");
    // The simulator records Thrift arguments under their field ids as text: "2" is the request
    // struct, whose "7" and "12" hold the device's name and model name.
    json first = env().Requests("loginV2", since)[0]["thrift"]["args"]["2"];
    EXPECT_EQ(first["7"], tc.device.Name);
    EXPECT_EQ(first["12"], tc.device.ModelName);
    // Each case moves since forward, so TearDown would see the last case alone; the problems of
    // this one are collected here.
    json problems = env().Control("problems", {{"since", since}});
    EXPECT_EQ(problems, json::array()) << problems.dump();
  }
}

// What the confirmation poll may answer besides the key chain: tokens at once, or nothing (the
// completion then takes the first verifier).
TEST_F(PasswordLoginSim, TheConfirmationsOtherForms) {
  struct Case {
    const char* form;
    // True when the poll's answer already brings the token, which leaves out the second loginV2
    // and the TokenV3IssueResult.
    bool tokenOnly;
  };
  for (const Case& tc : {Case{"token", true}, Case{"plain", false}}) {
    SCOPED_TRACE(tc.form);
    ScopedSettings form(json{{"lf1Form", tc.form}});
    since = env().LastRequest();
    Client c = env().NewClient();
    base::Result<LoginResult> r = LogIn(c, base::Context::Background());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(r->AuthToken.empty());
    EXPECT_TRUE(r->EncryptedKeyChain.empty());
    EXPECT_EQ(r->TokenV3IssueResult.has_value(), !tc.tokenOnly);
    EXPECT_EQ(env().Requests("confirmE2EELogin", since).size(), 0u);
    // "token" ends after the first loginV2, 1 call. "plain" adds the completing one, 2 calls.
    EXPECT_EQ(env().Requests("loginV2", since).size(), tc.tokenOnly ? 1u : 2u);
    r->Attempt->Close();
  }
}

// A confirmation that runs out carries both the HTTP status and the expiry marker.
TEST_F(PasswordLoginSim, AnExpiredConfirmationKeepsItsStatusAndTheMarker) {
  struct Case {
    int status;
    bool noE2EE;
    const char* text;
  };
  const Case cases[] = {
      {410, false, "LF1 polling failed: API error 410: LINE login verification expired"},
      {408, false, "LF1 polling failed: API error 408: LINE login verification expired"},
      {410, true, "login Q polling expired (410): LINE login verification expired"},
  };
  // Lets the simulator end a poll after 50 ms, so the expiry comes without a wait of normal
  // length.
  ScopedSettings quick(json{{"longPollMaxMs", 50}});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    ScopedSettings form(json{{"loginPollExpiry", tc.status}});
    Client c = env().NewClient();
    // The account without E2EE logins takes the "/Q" poll.
    base::Result<LoginResult> first =
        tc.noE2EE ? LoginContext(c, base::Context::Background(), kPlainEmail, kPlainPassword, "")
                  : LoginContext(c, base::Context::Background(), kEmail, kPassword, "");
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_EQ(first->NoE2EE, tc.noE2EE);
    base::Result<LoginResult> r = WaitForLogin(c, first->Verifier, first->NoE2EE);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), tc.text);
    // The text alone would not prove that callers can tell the case: the status and the marker
    // must both still be found in the wrapped error.
    EXPECT_EQ(HTTPStatusCode(r.error()), tc.status);
    EXPECT_TRUE(base::Is(r.error(), ErrLoginVerificationExpired));
    EXPECT_TRUE(first->Attempt->Context.Done()) << "a failed wait closes the attempt";
  }
}

TEST_F(PasswordLoginSim, CodeEightyNineIsRetriedOnceWithoutTheSecret) {
  ScopedFaults clear;
  // Two refusals, one for the first request and one for the repeat. After a single one the repeat
  // would get the simulator's normal answer.
  env().Control(
      "addFault",
      {{"method", "loginV2"}, {"times", 2}, {"exception", {{"code", 89}, {"reason", "no"}}}});
  Client c = env().NewClient();
  std::vector<std::string> logged;
  base::Result<LoginResult> r =
      LoginContext(c, base::Context::Background(), kEmail, kPassword, "cert-1",
                   [&](std::string_view line) { logged.emplace_back(line); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("login failed: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(parseTalkException(r.error()).Code, 89);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[LINE] E2EE login not supported, retrying without secret (LSOFF)"}));
  json calls = env().Requests("loginV2", since);
  ASSERT_EQ(calls.size(), 2u) << "a second refusal is final";
  // Field "8" carries the certificate in the first call. The repeat sets field "1" to 0 and leaves
  // out "8" and "10".
  EXPECT_EQ(calls[0]["thrift"]["args"]["2"]["8"], "cert-1");
  const json& again = calls[1]["thrift"]["args"]["2"];
  EXPECT_EQ(again["1"], 0);
  EXPECT_FALSE(again.contains("8"));
  EXPECT_FALSE(again.contains("10"));
  EXPECT_EQ(env().Requests("getRSAKeyInfo", since).size(), 2u) << "a new key for the repeat";
  // A failed login returns no LoginResult, so the attempt is reached through the client.
  ASSERT_TRUE(c.LoginAttempt);
  EXPECT_TRUE(c.LoginAttempt->Context.Done()) << "a failed login closes its attempt";
}

}  // namespace
}  // namespace ferrovane::line::e2e
