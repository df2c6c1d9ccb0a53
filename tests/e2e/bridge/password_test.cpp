// The real binary logs in by e-mail and password against the simulator, as a host drives it: at
// once with a stored certificate, with the PIN confirmed on the phone (with the key chain, or
// without E2EE after the service refused it), every refusal as the host sees it, the phone's
// confirmation running out, cancelling and a second login; and the password nowhere in the log,
// in state.json, in an error text or in the process's memory afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "sim_bridge.h"

namespace ferrovane::e2e {
namespace {

// The scenario's account has this password.
constexpr char kMiaPassword[] = "pw-Mia-7c1e9a44b2d05f36";
constexpr char kPatPassword[] = "pw-Pat-3b8f60d1e97a2c55";

// Every readable mapping of a live process, searched for needle; the count of places found.
// Reading /proc/<pid>/mem of the live process stands in for a core file: the bridge writes none
// (it makes itself non-dumpable, core limit 0), and what a core would hold is exactly this.
size_t CountInMemory(pid_t pid, const std::string& needle, std::string* error,
                     std::vector<std::string>* where) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (!maps || fd < 0) {
    *error = "cannot open the process's memory";
    if (fd >= 0) ::close(fd);
    return 0;
  }
  size_t found = 0, readable = 0;
  std::string line, chunk;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.empty() || perms[0] != 'r' || line.find("[vvar]") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    uint64_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    // A sanitizer's shadow memory is terabytes of reserved zeros, not where a copy can hide.
    if (end - begin > (uint64_t{16} << 30)) continue;
    // In pieces that overlap by the needle's length less one, so no match across two is missed.
    const uint64_t piece = uint64_t{1} << 20;
    chunk.resize(piece + needle.size());
    for (uint64_t at = begin; at < end; at += piece) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, piece + needle.size() - 1));
      ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      readable += static_cast<size_t>(n);
      std::string_view view(chunk.data(), static_cast<size_t>(n));
      for (size_t i = view.find(needle); i != std::string_view::npos;
           i = view.find(needle, i + 1)) {
        if (i >= piece) break;  // counted with the next piece
        ++found;
        where->push_back(line);
      }
    }
  }
  ::close(fd);
  if (readable == 0) *error = "no readable memory";
  return found;
}

class PasswordLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Sim::Get().startError().empty()) return;
    // A second account, which refuses E2EE logins (code 89).
    Sim::Get().Control("addUser", {{"alias", "pat"},
                                   {"name", "Pat"},
                                   {"email", "pat@example.com"},
                                   {"password", kPatPassword},
                                   {"e2eeLogin", false}});
  }
  void SetUp() override {
    ASSERT_EQ(sim().startError(), "");
    AllStderr().clear();
    AllStdout().clear();
    since = sim().LastRequest();
  }
  void TearDown() override {
    sim().Control("clearFaults");
    sim().Control("settings", {{"emailIgnoreCase", false},
                               {"wrongPasswordRefusal", "loginV2"},
                               {"loginPollExpiry", 410},
                               {"servicePinCode", true},
                               {"loginReplyEmptyFields", false},
                               {"longPollMaxMs", 180000}});
    // A faulty request that the service would refuse or misread shows in its problem log.
    json problems = sim().Control("problems", {{"since", since}});
    EXPECT_EQ(problems, json::array()) << problems.dump();
    for (const std::string& err : AllStderr()) {
      for (const char* pw : {kMiaPassword, kPatPassword}) {
        EXPECT_EQ(err.find(pw), std::string::npos) << "the log shows the password: " << err;
      }
    }
    // Nor any line to the host: answers, notifications and their error texts.
    for (const std::string& line : AllStdout()) {
      for (const char* pw : {kMiaPassword, kPatPassword}) {
        EXPECT_EQ(line.find(pw), std::string::npos) << "the bridge wrote the password: " << line;
      }
    }
    std::string state = ReadText(data + "/state.json");
    for (const char* pw : {kMiaPassword, kPatPassword}) {
      EXPECT_EQ(state.find(pw), std::string::npos) << "state.json holds the password";
    }
  }
  static Sim& sim() { return Sim::Get(); }

  // Asks for the login; the answer is empty at once.
  void Start(Bridge& b, const std::string& email, const std::string& password, int id = 1) {
    b.Forget();
    json answer = b.Ask({{"id", id},
                         {"method", "login.password"},
                         {"params", {{"email", email}, {"password", password}}}});
    EXPECT_EQ(answer.value("result", json()), json::object()) << answer.dump();
  }
  // The next "login" notification after the start: "pin", "done" or "failed".
  json NextStep(Bridge& b, std::chrono::milliseconds limit = 10s) {
    return b.WaitFor(
        [](const json& l) {
          std::string phase =
              l.value("method", "") == "login" ? l["params"].value("phase", "") : "";
          return phase == "pin" || phase == "done" || phase == "failed";
        },
        limit);
  }
  // The password login waiting for the phone, as the service has it (verifier and own PIN).
  json Waiting() {
    json found;
    for (const json& p : sim().Control("pendingLogins")) {
      if (p.value("kind", "") == "password" && p.value("state", "") == "waiting") found = p;
    }
    EXPECT_FALSE(found.is_null()) << "no password login waits for the phone";
    return found.is_null() ? json::object() : found;
  }
  // The loginV2 requests since the test began, as the simulator decoded them.
  json LoginCalls() { return sim().Requests({{"method", "loginV2"}, {"since", since}}); }
  // Keeps what a session holds but its tokens, as a session whose tokens are gone leaves it.
  void DropTokens() {
    json s = ReadState(data);
    ASSERT_TRUE(s.is_object());
    s.erase("accessToken");
    s.erase("refreshToken");
    std::ofstream(data + "/state.json", std::ios::trunc) << s.dump(2);
  }

  TempFolder tmp;
  std::string data = tmp.path() + "/data";
  int64_t since = 0;
};

TEST_F(PasswordLogin, PinOnThePhoneWithTheKeyChainThenSealedMessagesOpen) {
  Bridge b(data);
  ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  Start(b, "  mia@example.com ", kMiaPassword);
  json pin = NextStep(b);
  ASSERT_EQ(pin["params"]["phase"], "pin") << pin.dump();
  std::string shown = pin["params"]["pin"];
  EXPECT_EQ(shown.size(), 6u);
  // The phone opens the login secret with the PIN the device shows and seals the key chain for
  // the login key inside.
  ASSERT_FALSE(
      sim()
          .Control("phoneEnterPin", {{"pin", shown}, {"verifier", Waiting().value("verifier", "")}})
          .is_null());
  ASSERT_FALSE(b.WaitLogin("done").is_null());
  json ready = b.WaitStage("ready");
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(b.Phases(), (std::vector<std::string>{"pin", "done"}));
  EXPECT_EQ(ready["params"]["e2ee"], true);
  EXPECT_EQ(ready["params"]["loginMethod"], "password");

  // The e-mail went out trimmed, the key chain was confirmed by its hash, and the completion
  // used the verifier the confirmation handed out.
  json calls = LoginCalls();
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  EXPECT_EQ(calls[0]["loginEmail"], "mia@example.com");
  EXPECT_EQ(calls[0]["thrift"]["args"]["2"]["1"], 2);
  EXPECT_TRUE(calls[0]["thrift"]["args"]["2"].contains("10"));
  EXPECT_FALSE(calls[0]["thrift"]["args"]["2"].contains("8"));
  EXPECT_EQ(calls[1]["thrift"]["args"]["2"]["1"], 1);
  EXPECT_EQ(sim().Count("confirmE2EELogin", since), 1u);

  json s = ReadState(data);
  EXPECT_EQ(s["email"], "mia@example.com");
  EXPECT_EQ(s["loginMethod"], "password");
  EXPECT_FALSE(s.value("noE2EE", false));
  EXPECT_EQ(s["exportedKeyMap"].size(), 2u) << "the phone's two keys unwrapped";

  // A peer's sealed message opens with the unwrapped keys.
  sim().Control("peerText", {{"from", "bob"}, {"to", "me"}, {"text", "sealed hello"}});
  json m = b.WaitFor([](const json& l) { return l.value("method", "") == "message"; });
  ASSERT_FALSE(m.is_null());
  EXPECT_EQ(m["params"]["message"]["text"], "sealed hello");
  EXPECT_EQ(m["params"]["message"]["e2ee"], true);

  // Nothing in the live process holds the password any more; the access token it uses is found,
  // which shows that the scan sees the heap.
  std::string error;
  std::vector<std::string> where, unused;
  size_t password = CountInMemory(b.pid(), kMiaPassword, &error, &where);
  if (!error.empty() && ::geteuid() != 0) GTEST_SKIP() << error << " (needs root)";
  ASSERT_EQ(error, "");
  EXPECT_EQ(password, 0u) << "the password is still in the bridge's memory, in "
                          << testing::PrintToString(where);
  EXPECT_GT(CountInMemory(b.pid(), s["accessToken"].get<std::string>(), &error, &unused), 0u);
}

TEST_F(PasswordLogin, AccountWithoutE2EELoginRetriesWithoutTheSecretAndSendsPlain) {
  Bridge b(data);
  ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  Start(b, "pat@example.com", kPatPassword);
  json pin = NextStep(b);
  ASSERT_EQ(pin["params"]["phase"], "pin") << pin.dump();
  // Without E2EE the service makes the PIN, and the device shows that one.
  std::string service = Waiting().value("pinCode", "");
  EXPECT_EQ(pin["params"]["pin"], service);
  ASSERT_FALSE(sim()
                   .Control("phoneEnterPin",
                            {{"pin", service}, {"verifier", Waiting().value("verifier", "")}})
                   .is_null());
  ASSERT_FALSE(b.WaitLogin("done").is_null());
  json ready = b.WaitStage("ready");
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["params"]["e2ee"], false);

  // Code 89 to the first request, then exactly one more without fields 8 and 10, then the
  // completion with the verifier of the "/Q" poll.
  json calls = LoginCalls();
  ASSERT_EQ(calls.size(), 3u) << calls.dump();
  EXPECT_EQ(calls[0]["thrift"]["args"]["2"]["1"], 2);
  const json& lsoff = calls[1]["thrift"]["args"]["2"];
  EXPECT_EQ(lsoff["1"], 0);
  EXPECT_FALSE(lsoff.contains("8"));
  EXPECT_FALSE(lsoff.contains("10"));
  EXPECT_EQ(calls[2]["thrift"]["args"]["2"]["1"], 1);
  EXPECT_EQ(sim().Requests({{"path", "/Q"}, {"since", since}}).size(), 1u);
  EXPECT_EQ(sim().Requests({{"path", "/LF1"}, {"since", since}}).size(), 0u);

  json s = ReadState(data);
  EXPECT_EQ(s["noE2ee"], true);
  EXPECT_FALSE(s.contains("exportedKeyMap"));

  // Messages go out plain.
  std::string bob = sim().Mid("bob");
  json sent = b.Ask(
      {{"id", 7}, {"method", "send.text"}, {"params", {{"chatId", bob}, {"text", "plain hi"}}}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  json seen = sim().Control("waitForPeerMessage",
                            {{"viewer", "bob"}, {"id", sent["result"]["id"]}, {"timeoutMs", 5000}});
  EXPECT_EQ(seen["e2ee"], false);
  EXPECT_EQ(seen["text"], "plain hi");
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_NE(b.Errors().find("[LINE] E2EE login not supported, retrying without secret (LSOFF)"),
            std::string::npos);
}

// Where the service's replies may differ: a login without E2EE whose first reply carries no PIN
// of the service's (the device shows its own), and completions that carry their unused optional
// fields as empty texts.
TEST_F(PasswordLogin, FirstReplyWithoutAServicePinAndCompletionWithEmptyFields) {
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    bool servicePin;
    bool emptyFields;
    bool e2ee;
  };
  const Case cases[] = {
      {"no PIN of the service's", "pat@example.com", kPatPassword, false, false, false},
      {"empty optional fields, with E2EE", "mia@example.com", kMiaPassword, true, true, true},
      {"empty optional fields, without E2EE", "pat@example.com", kPatPassword, true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().Control("settings",
                  {{"servicePinCode", c.servicePin}, {"loginReplyEmptyFields", c.emptyFields}});
    std::string folder = tmp.path() + "/case" + std::to_string(n++);
    Bridge b(folder);
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
    Start(b, c.email, c.password);
    json pin = NextStep(b);
    ASSERT_EQ(pin["params"]["phase"], "pin") << pin.dump();
    std::string shown = pin["params"]["pin"];
    EXPECT_EQ(shown.size(), 6u);
    json waiting = Waiting();
    if (!c.e2ee) {
      EXPECT_EQ(waiting.value("pinCode", ""), c.servicePin ? shown : "");
    }
    ASSERT_FALSE(
        sim()
            .Control("phoneEnterPin", {{"pin", shown}, {"verifier", waiting.value("verifier", "")}})
            .is_null());
    ASSERT_FALSE(b.WaitLogin("done").is_null());
    json ready = b.WaitStage("ready");
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["params"]["e2ee"], c.e2ee);
    json st = ReadState(folder);
    EXPECT_FALSE(st.value("certificate", "").empty());
    EXPECT_EQ(st.value("loginMethod", ""), "password");
    EXPECT_EQ(b.Finish(), 0);
  }
}

TEST_F(PasswordLogin, StoredCertificateOnlyForTheSameEmailThenCancelAndBusy) {
  {
    Bridge b(data);
    Start(b, "mia@example.com", kMiaPassword);
    json pin = NextStep(b);
    ASSERT_EQ(pin["params"]["phase"], "pin");
    sim().Control("phoneEnterPin",
                  {{"pin", pin["params"]["pin"]}, {"verifier", Waiting().value("verifier", "")}});
    ASSERT_FALSE(b.WaitStage("ready").is_null());
  }
  std::string certificate = ReadState(data)["certificate"];
  ASSERT_FALSE(certificate.empty());
  ASSERT_NO_FATAL_FAILURE(DropTokens());
  // The service reads the e-mail in its own letter case here; the device compares ignoring case.
  sim().Control("settings", {{"emailIgnoreCase", true}});
  {
    Bridge b(data);
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
    int64_t before = sim().LastRequest();
    Start(b, "MIA@Example.com", kMiaPassword);
    ASSERT_FALSE(b.WaitLogin("done").is_null());
    json ready = b.WaitStage("ready");
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(b.Phases(), (std::vector<std::string>{"done"})) << "no PIN with the certificate";
    EXPECT_EQ(ready["params"]["e2ee"], true) << "the stored keys are still current";
    json calls = sim().Requests({{"method", "loginV2"}, {"since", before}});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["thrift"]["args"]["2"]["8"], certificate);
    EXPECT_EQ(ReadState(data)["email"], "MIA@Example.com");
  }
  certificate = ReadState(data)["certificate"];  // the certificate login hands out a new one
  ASSERT_NO_FATAL_FAILURE(DropTokens());
  {
    Bridge b(data);
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
    int64_t before = sim().LastRequest();
    Start(b, "pat@example.com", kPatPassword);
    ASSERT_EQ(NextStep(b)["params"]["phase"], "pin");
    for (const json& call : sim().Requests({{"method", "loginV2"}, {"since", before}})) {
      EXPECT_FALSE(call["thrift"]["args"]["2"].contains("8")) << "a certificate for another e-mail";
    }
    // A second login while one waits for the phone is refused; the first goes on.
    json busy = b.Ask({{"id", 2},
                       {"method", "login.password"},
                       {"params", {{"email", "pat@example.com"}, {"password", kPatPassword}}}});
    EXPECT_EQ(busy["error"]["data"]["code"], "LOGIN_BUSY") << busy.dump();
    EXPECT_EQ(b.Ask({{"id", 3}, {"method", "login.cancel"}}).value("result", json()),
              json::object());
    json failed = b.WaitLogin("failed");
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["params"]["method"], "password");
    EXPECT_EQ(failed["params"]["error"], "LOGIN_CANCELED");
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  }
  EXPECT_EQ(ReadState(data)["certificate"], certificate) << "a failed login keeps the session";
}

// The refusals the host sees: the service's JSON filtered down to the known reasons.
TEST_F(PasswordLogin, EveryRefusalReachesTheHostFiltered) {
  struct Case {
    std::string name;
    std::string reason;   // declined on the phone with this reason; empty: a wrong password
    std::string refusal;  // the wrong password's form ("loginV2" or "poll")
    std::string message;
  };
  auto filtered = [](const std::string& reason) {
    return R"(TalkException","message":"","code":1,"reason":")" + reason + R"("}})";
  };
  const std::vector<Case> cases = {
      {"blocked", "  Blocked User ", "", filtered("blocked user")},
      {"authentication", "AUTHENTICATION failed", "", filtered("authentication failed")},
      {"too many", "too many LOGIN attempts\t", "", filtered("Too many login attempts")},
      {"v3 token", "Failed To Issue V3 Token", "", filtered("Failed to issue V3 token")},
      {"invalid", "account id or password IS INVALID", "",
       filtered("Account ID or password is invalid")},
      {"unknown reason", "the user's secret note", "", filtered("")},
      {"wrong password by loginV2", "", "loginV2",
       "TalkException failed: TalkException code 1: Account ID or password is invalid"},
      {"wrong password by the poll", "", "poll",
       R"(TalkException","message":"Account ID or password is invalid","code":1,"reason":"Account ID or password is invalid"}})"},
  };
  Bridge b(data);
  ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refusal.empty()) sim().Control("settings", {{"wrongPasswordRefusal", c.refusal}});
    Start(b, "mia@example.com", c.reason.empty() ? "not-the-password" : kMiaPassword, id++);
    json step = NextStep(b);
    if (!c.reason.empty()) {
      ASSERT_EQ(step["params"]["phase"], "pin") << step.dump();
      sim().Control("phoneReject",
                    {{"verifier", Waiting().value("verifier", "")}, {"reason", c.reason}});
      step = NextStep(b);
    } else if (c.refusal == "poll") {
      ASSERT_EQ(step["params"]["phase"], "pin") << step.dump();
      step = NextStep(b);
    }
    ASSERT_EQ(step["params"]["phase"], "failed") << step.dump();
    EXPECT_EQ(step["params"]["error"], "LOGIN_FAILED");
    EXPECT_EQ(step["params"]["message"], c.message);
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  }
}

TEST_F(PasswordLogin, ThePhonesConfirmationRunsOut) {
  // Each form in which the service says the confirmation ran out.
  Bridge b(data);
  ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  sim().Control("settings", {{"longPollMaxMs", 100}});
  int id = 1;
  for (const json& form : {json(410), json(408), json("json")}) {
    SCOPED_TRACE(form.dump());
    sim().Control("settings", {{"loginPollExpiry", form}});
    Start(b, "mia@example.com", kMiaPassword, id++);
    ASSERT_EQ(NextStep(b)["params"]["phase"], "pin");
    json failed = NextStep(b);
    EXPECT_EQ(failed["params"]["error"], "LOGIN_EXPIRED") << failed.dump();
    EXPECT_EQ(failed["params"]["message"], "LOGIN_EXPIRED");
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  }
}

}  // namespace
}  // namespace ferrovane::e2e
