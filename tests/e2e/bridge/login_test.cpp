// The real binary logs in by QR against the simulator, as a host drives it: the login's
// notifications and failures, the stored session, resuming it, token upkeep, logouts, crashes in
// the middle, and nothing secret in the log.
#include <sys/stat.h>

#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "sim_bridge.h"

namespace ferrovane::e2e {
namespace {

namespace fs = std::filesystem;

class QRLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim().startError(), "");
    AllStderr().clear();
  }
  // Nothing the bridges of this test wrote on standard error may hold a token, a certificate, a
  // PIN or key material.
  void TearDown() override {
    sim().Control("clearFaults");
    sim().Control("setPhone", {{"autoPin", false}, {"acceptCertificates", true}});
    NoteSecrets();
    for (const std::string& pin : pins) secrets().insert(pin);
    json me = sim().Control("user", {{"account", "me"}});
    if (me.is_object() && me.contains("keys")) {
      for (const json& k : me["keys"]) {
        for (const char* f : {"exported", "exportedKey", "privateKey"}) {
          if (k.contains(f) && k[f].is_string()) secrets().insert(k[f].get<std::string>());
        }
      }
    }
    size_t scanned = 0;
    for (const std::string& err : AllStderr()) {
      scanned += err.size();
      for (const std::string& secret : secrets()) {
        if (secret.size() < 6) continue;  // too short to tell apart from ordinary text
        EXPECT_EQ(err.find(secret), std::string::npos) << "the log shows a secret: " << err;
      }
    }
    RecordProperty("stderrBytesScanned", static_cast<int>(scanned));
  }
  static Sim& sim() { return Sim::Get(); }

  // Logs in: "login.qr", the phone scans (with the URL unless told otherwise) and enters the PIN
  // when one is shown; returns once the stage is "ready".
  void LogIn(Bridge& b, int id = 1) {
    b.Forget();  // a "ready" of an earlier session must not pass for this one's
    EXPECT_EQ(b.Ask({{"id", id}, {"method", "login.qr"}}).value("result", json()), json::object());
    json qr = b.WaitLogin("qr");
    ASSERT_FALSE(qr.is_null());
    ASSERT_FALSE(sim().Control("phoneScan", {{"url", qr["params"]["url"]}}).is_null());
    json next = b.WaitFor([](const json& l) {
      std::string phase = l.value("method", "") == "login" ? l["params"].value("phase", "") : "";
      return phase == "pin" || phase == "done" || phase == "failed";
    });
    ASSERT_FALSE(next.is_null());
    if (next["params"]["phase"] == "pin") {
      pins.push_back(next["params"]["pin"]);
      ASSERT_FALSE(sim().Control("phoneEnterPin", {{"pin", next["params"]["pin"]}}).is_null());
      ASSERT_FALSE(b.WaitLogin("done").is_null());
    }
    ASSERT_FALSE(b.WaitStage("ready").is_null());
  }

  // Remembers the secrets of the session now stored, for the scan of the log.
  void NoteSecrets() {
    json s = ReadState(data);
    if (!s.is_object()) return;
    for (const char* k : {"accessToken", "refreshToken", "certificate", "encryptedKeyChain"}) {
      if (s.contains(k)) secrets().insert(s[k].get<std::string>());
    }
    if (s.contains("exportedKeyMap")) {
      for (auto& [id, key] : s["exportedKeyMap"].items()) secrets().insert(key.get<std::string>());
    }
  }
  static std::set<std::string>& secrets() {
    static std::set<std::string> all;
    return all;
  }

  TempFolder tmp;
  std::string data = tmp.path() + "/data";
  std::vector<std::string> pins;
};

TEST_F(QRLogin, WholeStoryOfOneAccount) {
  std::string me = sim().Mid("me");
  {
    Bridge b(data);
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
    int64_t since = sim().LastRequest();
    ASSERT_NO_FATAL_FAILURE(LogIn(b));
    EXPECT_EQ(b.Phases(), (std::vector<std::string>{"qr", "scanned", "pin", "done"}));
    json qr = b.lines[0];
    for (const json& l : b.lines) {
      if (l.value("method", "") == "login") {
        qr = l;
        break;
      }
    }
    EXPECT_NE(qr["params"]["url"].get<std::string>().find("secret="), std::string::npos);
    EXPECT_GT(qr["params"]["expiresAt"].get<int64_t>(), 0);
    // The stages after the login: "starting" with the stored mid, then "ready" with the profile.
    json starting = b.lines[0];
    for (const json& l : b.lines) {
      if (l.value("method", "") == "state" && l["params"]["stage"] == "starting") starting = l;
    }
    EXPECT_EQ(starting["params"]["link"], "connecting");
    EXPECT_EQ(starting["params"]["account"]["mid"], me);
    json ready = b.lines.back();
    EXPECT_EQ(ready["params"]["account"]["name"], "Mia");
    EXPECT_EQ(ready["params"]["account"]["userId"], "mia");
    EXPECT_EQ(ready["params"]["account"]["statusMessage"], "hello");
    EXPECT_EQ(ready["params"]["e2ee"], true);
    EXPECT_EQ(ready["params"]["loginMethod"], "qr");
    EXPECT_GT(ready["params"]["tokenExpiresAt"].get<int64_t>(), 0);
    EXPECT_EQ(sim().Count("qrCodeLoginV2ForSecure", since), 1u);

    // The session and the key map are on disk, readable by the owner only.
    json s = ReadState(data);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["mid"], me);
    EXPECT_FALSE(s["accessToken"].get<std::string>().empty());
    EXPECT_FALSE(s["refreshToken"].get<std::string>().empty());
    EXPECT_FALSE(s["certificate"].get<std::string>().empty());
    EXPECT_EQ(s["exportedKeyMap"].size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((data + "/state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    NoteSecrets();

    // Logged in: another login is refused.
    json busy = b.Ask({{"id", 2}, {"method", "login.qr"}});
    EXPECT_EQ(busy["error"]["data"]["code"], "LOGIN_BUSY") << busy.dump();
    EXPECT_EQ(busy["error"]["message"], "LOGIN_BUSY: already logged in") << busy.dump();
    EXPECT_EQ(b.Finish(), 0) << b.Errors();
    EXPECT_NE(b.Errors().find("logged in (qr), E2EE keys 2"), std::string::npos) << b.Errors();
  }
  {
    // A restart resumes the stored session without a login.
    Bridge b(data);
    json first = b.WaitFor([](const json&) { return true; });
    EXPECT_EQ(first["params"]["stage"], "starting");
    ASSERT_FALSE(b.WaitStage("ready").is_null());
    EXPECT_TRUE(b.Phases().empty());

    // "refresh" makes one refresh call and stores the new token.
    std::string before = ReadState(data)["accessToken"];
    int64_t since = sim().LastRequest();
    json r = b.Ask({{"id", 3}, {"method", "refresh"}});
    EXPECT_EQ(r["result"], json::object()) << r.dump();
    EXPECT_EQ(sim().Count("refresh", since), 1u);
    EXPECT_NE(ReadState(data)["accessToken"], before);
    NoteSecrets();

    // The service ends the session: the refresh is rejected with 1000.
    sim().Control("logoutSession", {{"account", "me"}});
    json rejected = b.Ask({{"id", 4}, {"method", "refresh"}});
    EXPECT_TRUE(rejected.contains("error")) << rejected.dump();
    json out = b.WaitStage("loggedOut");
    ASSERT_FALSE(out.is_null());
    EXPECT_EQ(out["params"]["detail"], "logged_out");
    EXPECT_EQ(out["params"]["link"], "offline");
    EXPECT_EQ(out["params"]["hasCertificate"], true);
    json kept = ReadState(data);
    std::set<std::string> keys;
    for (auto& [k, v] : kept.items()) keys.insert(k);
    // Only mid, certificate and e-mail survive (a QR login stores no e-mail).
    EXPECT_EQ(keys, (std::set<std::string>{"mid", "certificate"})) << kept.dump();
    json refused = b.Ask({{"id", 5}, {"method", "refresh"}});
    EXPECT_EQ(refused["error"]["data"]["code"], "NOT_LOGGED_IN") << refused.dump();

    // The next login of the same account offers the stored certificate: no PIN.
    ASSERT_NO_FATAL_FAILURE(LogIn(b, 6));
    std::vector<std::string> phases = b.Phases();
    EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()),
              (std::vector<std::string>{"qr", "scanned", "done"}));
    NoteSecrets();

    // Logout with the remote call, which the service sees.
    since = sim().LastRequest();
    EXPECT_EQ(b.Ask({{"id", 7}, {"method", "logout"}})["result"], json::object());
    EXPECT_EQ(sim().Count("logoutV2", since), 1u);
    EXPECT_EQ(ReadState(data), json::object()) << "a QR login stores no e-mail to keep";
    EXPECT_EQ(b.Finish(), 0) << b.Errors();
  }
}

// The debug log in both formats through a login, a refresh, a send and two password attempts:
// a line per request and per push-stream event, every JSON line an object with its fields, and
// nothing secret (the scan of TearDown covers the tokens, keys and PINs; the password and the
// message text are added to it here). The description answers the same before and after login.
TEST_F(QRLogin, DebugLogInBothFormatsHoldsNoSecret) {
  const std::string password = "pw-Tr0ub4dor&3-horse";
  const std::string text = "message text for bob only";
  secrets().insert(password);
  secrets().insert(text);
  json doc = json::parse(ReadText(FERROVANE_SOURCE_DIR "/docs/openrpc.json"));
  std::string bob = sim().Mid("bob");
  std::regex textLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  const std::string base = data;
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    data = base + "-" + format;
    Bridge b(data, {"--log-level", "debug", "--log-format", format});
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
    EXPECT_EQ(b.Ask({{"id", 100}, {"method", "rpc.discover"}})["result"], doc);
    json bad = b.Ask({{"id", 101},
                      {"method", "login.password"},
                      {"params", {{"email", " "}, {"password", password}}}});
    EXPECT_EQ(bad["error"]["data"]["code"], "BAD_PARAMS") << bad.dump();
    ASSERT_NO_FATAL_FAILURE(LogIn(b, 102));
    // The stream's connection is one of the lines looked for below.
    ASSERT_FALSE(b.WaitFor([](const json& l) {
                    return l.value("method", "") == "state" &&
                           l["params"].value("link", "") == "connected";
                  }).is_null())
        << b.Errors();
    EXPECT_EQ(b.Ask({{"id", 103}, {"method", "rpc.discover"}})["result"], doc);
    EXPECT_EQ(b.Ask({{"id", 104}, {"method", "refresh"}})["result"], json::object());
    NoteSecrets();
    json sent = b.Ask(
        {{"id", 105}, {"method", "send.text"}, {"params", {{"chatId", bob}, {"text", text}}}});
    EXPECT_TRUE(sent.contains("result")) << sent.dump();
    json busy = b.Ask({{"id", 106},
                       {"method", "login.password"},
                       {"params", {{"email", "mia@example.com"}, {"password", password}}}});
    EXPECT_EQ(busy["error"]["data"]["code"], "LOGIN_BUSY") << busy.dump();
    EXPECT_EQ(b.Finish(), 0) << b.Errors();
    NoteSecrets();

    std::set<int> ids;  // of the requests' lines
    std::set<std::string> msgs;
    std::istringstream in(b.Errors());
    for (std::string line; std::getline(in, line);) {
      if (format == "text") {
        EXPECT_TRUE(std::regex_match(line, textLine)) << line;
        msgs.insert(line.substr(20));
        continue;
      }
      json j = json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      ASSERT_TRUE(j["time"].is_string() && j["msg"].is_string()) << line;
      EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339)) << line;
      EXPECT_TRUE(std::set<std::string>({"error", "warn", "info", "debug"}).count(j["level"]))
          << line;
      msgs.insert(j["msg"].get<std::string>());
      if (j.contains("id")) {
        EXPECT_EQ(j["level"], "debug") << line;
        EXPECT_TRUE(j["method"].is_string() && j["code"].is_string()) << line;
        EXPECT_TRUE(j["durationMs"].is_number()) << line;
        if (j["method"] == "send.text") {
          EXPECT_EQ(j["chatId"], bob) << line;
        }
        if (j["id"].is_number_integer()) ids.insert(j["id"].get<int>());
      }
    }
    auto has = [&](const std::string& start) {
      for (const std::string& m : msgs) {
        if (m.rfind(start, 0) == 0) return true;
      }
      return false;
    };
    for (const char* m :
         {R"(request "rpc.discover" id=100 code=ok in )",
          R"(request "login.password" id=101 code=BAD_PARAMS in )",
          R"(request "login.qr" id=102 code=ok in )", R"(request "refresh" id=104 code=ok in )",
          R"(request "send.text" id=105 chatId=")",
          R"(request "login.password" id=106 code=LOGIN_BUSY in )",
          "push stream: connecting from revision ", "push stream: connected",
          "push stream: closed, the account stops", "logged in (qr), E2EE keys 2",
          "token refreshed, next in "}) {
      EXPECT_TRUE(has(m)) << m << "\n" << b.Errors();
    }
    if (format == "json") {
      EXPECT_EQ(ids, (std::set<int>{100, 101, 102, 103, 104, 105, 106})) << b.Errors();
    }
  }
}

// The log levels of the real binary: info is today's log, warn drops its routine lines.
TEST_F(QRLogin, WarnDropsTheRoutineLines) {
  const std::string base = data;
  for (const char* level : {"info", "warn"}) {
    SCOPED_TRACE(level);
    data = base + "-" + level;
    Bridge b(data, {"--log-level", level});
    ASSERT_NO_FATAL_FAILURE(LogIn(b));
    EXPECT_EQ(b.Finish(), 0) << b.Errors();
    NoteSecrets();
    bool routine = b.Errors().find("logged in (qr), E2EE keys 2") != std::string::npos;
    EXPECT_EQ(routine, std::string(level) == "info") << b.Errors();
    EXPECT_EQ(b.Errors().find("push stream: "), std::string::npos) << b.Errors();
  }
}

TEST_F(QRLogin, LogoutWithoutRemoteCallAndWithAFailingOne) {
  json t = sim().Control("issueTokens", {{"account", "me"}});
  for (bool remote : {false, true}) {
    fs::create_directories(data);
    json s = {{"mid", t["mid"]},
              {"accessToken", t["accessToken"]},
              {"refreshToken", t["refreshToken"]},
              {"certificate", t["certificate"]}};
    std::ofstream(data + "/state.json") << s.dump();
    secrets().insert(t["accessToken"].get<std::string>());
    Bridge b(data);
    ASSERT_FALSE(b.WaitStage("ready").is_null());
    if (remote) {
      // Both logout paths fail: the local logout still happens.
      sim().Control("addFault", {{"path", "re:^/(AS4|RS4)$"}, {"times", 0}, {"status", 500}});
    }
    int64_t since = sim().LastRequest();
    json r = b.Ask({{"id", 1}, {"method", "logout"}, {"params", {{"remote", remote}}}});
    EXPECT_EQ(r["result"], json::object()) << r.dump();
    EXPECT_EQ(sim().Count("logoutV2", since), remote ? 1u : 0u);
    EXPECT_EQ(sim().Count("logoutZ", since), remote ? 1u : 0u);
    EXPECT_FALSE(b.WaitStage("loggedOut").is_null());
    EXPECT_EQ(b.Finish(), 0) << b.Errors();
    if (remote) {
      EXPECT_NE(b.Errors().find("logout on LINE: "), std::string::npos);
    }
    sim().Control("clearFaults");
  }
}

// The host's own logout ends the session at LINE, and the push stream then hears of it; that is
// not a logout by LINE, and the host sees only its own. The two race, so a few rounds.
TEST_F(QRLogin, OwnRemoteLogoutIsNotReportedAsOneByLine) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Bridge b(data);
    ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
    ASSERT_NO_FATAL_FAILURE(LogIn(b, 10));
    ASSERT_FALSE(b.WaitFor([](const json& l) {
                    return l.value("method", "") == "state" &&
                           l["params"].value("link", "") == "connected";
                  }).is_null())
        << b.Errors();
    b.Forget();
    json r = b.Ask({{"id", 11}, {"method", "logout"}});
    EXPECT_EQ(r["result"], json::object()) << r.dump();
    EXPECT_EQ(b.Finish(), 0) << b.Errors();
    for (const json& l : b.lines) {
      if (l.value("method", "") == "state") {
        EXPECT_NE(l["params"].value("detail", ""), "logged_out") << l.dump();
      }
    }
    EXPECT_EQ(b.Errors().find("logged out by LINE"), std::string::npos) << b.Errors();
  }
}

TEST_F(QRLogin, BusyThenCancelledDuringTheScanWait) {
  Bridge b(data);
  EXPECT_EQ(b.Ask({{"id", 1}, {"method", "login.qr"}})["result"], json::object());
  ASSERT_FALSE(b.WaitLogin("qr").is_null());
  json busy = b.Ask({{"id", 2}, {"method", "login.qr"}});
  EXPECT_EQ(busy["error"]["data"]["code"], "LOGIN_BUSY") << busy.dump();
  EXPECT_FALSE(busy["error"].contains("message") && busy["error"]["message"] != "LOGIN_BUSY")
      << busy.dump();
  EXPECT_EQ(b.Ask({{"id", 3}, {"method", "login.cancel"}})["result"], json::object());
  json failed = b.WaitLogin("failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["params"]["error"], "LOGIN_CANCELED");
  EXPECT_FALSE(b.WaitStage("loggedOut").is_null());
  EXPECT_EQ(b.Finish(), 0) << b.Errors();
}

TEST_F(QRLogin, NeverScannedExpiresAfterFourPolls) {
  // The simulator offers ten polls; each runs out at once here.
  json before = sim().Control("settings");
  sim().Control("settings", {{"longPollMaxMs", 50}});
  int64_t since = sim().LastRequest();
  Bridge b(data);
  EXPECT_EQ(b.Ask({{"id", 1}, {"method", "login.qr"}})["result"], json::object());
  json qr = b.WaitLogin("qr");
  ASSERT_FALSE(qr.is_null());
  // Four polls of the 30 s the service names, however many it offers.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t expiresIn = qr["params"]["expiresAt"].get<int64_t>() - now;
  EXPECT_GT(expiresIn, 115'000);
  EXPECT_LE(expiresIn, 120'000);
  json failed = b.WaitLogin("failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["params"]["error"], "LOGIN_EXPIRED");
  EXPECT_EQ(failed["params"]["message"], "LOGIN_EXPIRED");
  EXPECT_EQ(sim().Count("checkQrCodeVerified", since), 4u);
  EXPECT_EQ(b.Finish(), 0) << b.Errors();
  sim().Control("settings", {{"longPollMaxMs", before["longPollMaxMs"]}});
}

// A state.json whose key map does not load: the bridge starts logged out ("bad_state") with the
// stored mid, so a login is accepted and finds that mid in the stored session.
void StoreUnloadableSession(const std::string& data, const json& extra) {
  fs::create_directories(data);
  json s = {{"mid", "u00000000000000000000000000000001"},
            {"accessToken", "stale"},
            {"exportedKeyMap", {{"1", "not a key"}}}};
  s.update(extra);
  std::ofstream(data + "/state.json") << s.dump();
}

TEST_F(QRLogin, AnotherAccountClearsMediaAndAvatarsKeepsStickers) {
  StoreUnloadableSession(data, json::object());
  for (const char* d : {"/media", "/avatars", "/stickers"}) fs::create_directories(data + d);
  std::ofstream(data + "/stickers/1.png") << "png";
  std::ofstream(data + "/media/1.jpg") << "jpg";
  Bridge b(data);
  json first = b.WaitFor([](const json&) { return true; });
  EXPECT_EQ(first["params"]["detail"], "bad_state");
  ASSERT_NO_FATAL_FAILURE(LogIn(b));
  EXPECT_FALSE(fs::exists(data + "/media"));
  EXPECT_FALSE(fs::exists(data + "/avatars"));
  EXPECT_TRUE(fs::exists(data + "/stickers/1.png"));
  NoteSecrets();
  EXPECT_EQ(b.Finish(), 0) << b.Errors();
}

TEST_F(QRLogin, KeyChainForAnotherKeyFails) {
  Bridge b(data);
  EXPECT_EQ(b.Ask({{"id", 1}, {"method", "login.qr"}})["result"], json::object());
  json qr = b.WaitLogin("qr");
  ASSERT_FALSE(qr.is_null());
  // The phone encrypts the key chain for a key that is not the login key.
  std::string url = qr["params"]["url"];
  size_t at = url.find("secret=");
  ASSERT_NE(at, std::string::npos);
  size_t end = url.find('&', at);
  url.replace(at, (end == std::string::npos ? url.size() : end) - at,
              "secret=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA%3D");
  ASSERT_FALSE(sim().Control("phoneScan", {{"url", url}}).is_null());
  json pin = b.WaitLogin("pin");
  ASSERT_FALSE(pin.is_null());
  pins.push_back(pin["params"]["pin"]);
  sim().Control("phoneEnterPin", {{"pin", pin["params"]["pin"]}});
  json failed = b.WaitLogin("failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["params"]["error"], "LOGIN_FAILED");
  EXPECT_EQ(
      failed["params"]["message"].get<std::string>().rfind("LOGIN_FAILED: E2EE key chain: ", 0), 0u)
      << failed.dump();
  EXPECT_FALSE(b.WaitStage("loggedOut").is_null());
  EXPECT_FALSE(fs::exists(data + "/state.json") && ReadState(data).contains("accessToken"));
  EXPECT_EQ(b.Finish(), 0) << b.Errors();
}

TEST_F(QRLogin, SessionThatCannotBeWrittenLeavesTheStateAsBefore) {
  Bridge b(data);
  ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
  EXPECT_EQ(b.Ask({{"id", 1}, {"method", "login.qr"}})["result"], json::object());
  json qr = b.WaitLogin("qr");
  ASSERT_FALSE(qr.is_null());
  // The data folder stops taking the session before the phone confirms: a folder where the save
  // writes its temporary file fails the write whoever runs the test, root included.
  const std::string blocker = data + "/state.json.tmp";
  ASSERT_TRUE(fs::create_directory(blocker));
  ASSERT_FALSE(sim().Control("phoneScan", {{"url", qr["params"]["url"]}}).is_null());
  json pin = b.WaitLogin("pin");
  ASSERT_FALSE(pin.is_null());
  pins.push_back(pin["params"]["pin"]);
  ASSERT_FALSE(sim().Control("phoneEnterPin", {{"pin", pin["params"]["pin"]}}).is_null());
  json failed = b.WaitLogin("failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["params"]["error"], "LOGIN_FAILED");
  std::string message = failed["params"]["message"];
  EXPECT_EQ(message.rfind("LOGIN_FAILED: save the session: ", 0), 0u) << message;
  EXPECT_NE(message.find("state.json.tmp"), std::string::npos) << message;
  // Nothing was stored, and the state says so: as before the login.
  json after = b.WaitStage("loggedOut");
  ASSERT_FALSE(after.is_null());
  json asked = b.Ask({{"id", 2}, {"method", "state"}})["result"];
  for (const json& st : {after["params"], asked}) {
    EXPECT_EQ(st["e2ee"], false) << st.dump();
    EXPECT_EQ(st["hasCertificate"], false) << st.dump();
    EXPECT_FALSE(st.contains("tokenExpiresAt")) << st.dump();
    EXPECT_FALSE(st.contains("loginMethod")) << st.dump();
    EXPECT_FALSE(st.contains("account")) << st.dump();
  }
  EXPECT_FALSE(fs::exists(data + "/state.json"));
  // Once the folder takes writes again, a login works.
  fs::remove(blocker);
  ASSERT_NO_FATAL_FAILURE(LogIn(b, 3));
  EXPECT_EQ(ReadState(data).value("loginMethod", ""), "qr");
  EXPECT_EQ(b.Finish(), 0) << b.Errors();
}

TEST_F(QRLogin, OutOfDateStoredKeysRemoveTheCertificate) {
  // A certificate the service accepts, and stored keys all older than the account's current one.
  json t = sim().Control("issueTokens", {{"account", "me"}});
  secrets().insert(t["certificate"].get<std::string>());
  fs::create_directories(data);
  json s = {{"mid", t["mid"]},
            {"accessToken", "stale"},
            {"certificate", t["certificate"]},
            {"exportedKeyMap", {{"1", "not a key"}}}};
  std::ofstream(data + "/state.json") << s.dump();
  Bridge b(data);
  json first = b.WaitFor([](const json&) { return true; });
  EXPECT_EQ(first["params"]["detail"], "bad_state");
  EXPECT_EQ(b.Ask({{"id", 1}, {"method", "login.qr"}})["result"], json::object());
  json qr = b.WaitLogin("qr");
  ASSERT_FALSE(qr.is_null());
  // Scanned without the URL's secret: the phone hands over no key chain.
  std::string url = qr["params"]["url"];
  std::string session = url.substr(0, url.find('?'));
  session = session.substr(session.rfind('/') + 1);
  ASSERT_FALSE(session.empty()) << url;
  ASSERT_FALSE(sim().Control("phoneScan", {{"session", session}}).is_null());
  json failed = b.WaitLogin("failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["params"]["error"], "LOGIN_FAILED");
  EXPECT_EQ(failed["params"]["message"],
            "LOGIN_FAILED: this device's encryption keys are out of date: log in again to confirm "
            "on the phone");
  EXPECT_EQ(b.Phases(), (std::vector<std::string>{"qr", "scanned", "failed"}));
  json after = ReadState(data);
  EXPECT_FALSE(after.contains("certificate")) << after.dump();
  EXPECT_EQ(after["mid"], t["mid"]);
  EXPECT_EQ(b.Finish(), 0) << b.Errors();
}

TEST_F(QRLogin, OfflineWhileStartingThenTheGrowingWait) {
  fs::create_directories(data);
  std::ofstream(data + "/state.json") << json{
      {"mid", "u00000000000000000000000000000001"},
      {"accessToken", "offline-token-1234"}}.dump();
  Bridge b(data, {"--gateway", "https://127.0.0.1:9"}, nullptr);  // nothing listens there
  json first = b.WaitFor([](const json&) { return true; });
  EXPECT_EQ(first["params"]["stage"], "starting");
  EXPECT_EQ(first["params"]["link"], "connecting");
  json offline = b.WaitFor([](const json& l) {
    return l.value("method", "") == "state" && l["params"].value("link", "") == "offline";
  });
  ASSERT_FALSE(offline.is_null());
  EXPECT_EQ(offline["params"]["stage"], "starting");
  EXPECT_EQ(b.Finish(), 0) << b.Errors();
  EXPECT_NE(b.Errors().find(" profile: "), std::string::npos) << b.Errors();
  secrets().insert("offline-token-1234");
}

// SIGKILL at a random moment while a login finishes: state.json is the old file or the whole new
// session, and a restart resumes or asks for a login.
TEST_F(QRLogin, KilledWhileTheLoginFinishes) {
  std::mt19937 rng(std::random_device{}());
  sim().Control("setPhone", {{"autoPin", true}, {"pinDelayMs", 0}});
  std::string me = sim().Mid("me");
  int whole = 0, old = 0;
  for (int round = 0; round < 8; ++round) {
    std::error_code ec;
    fs::remove_all(data, ec);
    StoreUnloadableSession(data, json::object());
    std::string before = ReadText(data + "/state.json");
    {
      Bridge b(data);
      ASSERT_FALSE(b.WaitStage("loggedOut").is_null());
      EXPECT_EQ(b.Ask({{"id", 1}, {"method", "login.qr"}})["result"], json::object());
      json qr = b.WaitLogin("qr");
      ASSERT_FALSE(qr.is_null());
      sim().Control("phoneScan", {{"url", qr["params"]["url"]}});
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
      b.Kill();
    }
    std::string after = ReadText(data + "/state.json");
    json s = json::parse(after, nullptr, false);
    ASSERT_FALSE(s.is_discarded()) << after;
    if (after == before) {
      ++old;
    } else {
      ++whole;
      EXPECT_EQ(s["mid"], me) << after;
      EXPECT_FALSE(s.value("accessToken", "").empty()) << after;
      EXPECT_FALSE(s.value("refreshToken", "").empty()) << after;
      EXPECT_EQ(s["exportedKeyMap"].size(), 2u) << after;
      NoteSecrets();
    }
    Bridge again(data);
    json first = again.WaitFor([](const json&) { return true; });
    ASSERT_FALSE(first.is_null());
    std::string stage = first["params"]["stage"];
    EXPECT_TRUE(stage == "starting" || stage == "loggedOut") << first.dump();
    if (stage == "starting") {
      EXPECT_FALSE(again.WaitStage("ready").is_null());
    }
    EXPECT_EQ(again.Finish(), 0) << again.Errors();
  }
  RecordProperty("oldFiles", old);
  RecordProperty("newFiles", whole);
}

// SIGKILL at a random moment during token refreshes: state.json holds the session before or after
// one refresh, never a mix of the two.
TEST_F(QRLogin, KilledWhileRefreshing) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    json t = sim().Control("issueTokens", {{"account", "me"}});
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::create_directories(data);
    json stored = {
        {"mid", t["mid"]},
        {"accessToken", t["accessToken"]},
        {"refreshToken", t["refreshToken"]},
        {"certificate", t["certificate"]},
        {"durationUntilRefreshSec", std::to_string(t["durationUntilRefreshSec"].get<int64_t>())},
        {"tokenIssueTimeEpochSec", std::to_string(t["tokenIssueTimeEpochSec"].get<int64_t>())}};
    std::ofstream(data + "/state.json") << stored.dump();
    secrets().insert(t["accessToken"].get<std::string>());
    secrets().insert(t["refreshToken"].get<std::string>());
    {
      Bridge b(data);
      ASSERT_FALSE(b.WaitStage("ready").is_null());
      for (int i = 0; i < 4; ++i) b.Send({{"id", i}, {"method", "refresh"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
      b.Kill();
    }
    std::string after = ReadText(data + "/state.json");
    json s = json::parse(after, nullptr, false);
    ASSERT_FALSE(s.is_discarded()) << after;
    EXPECT_EQ(s["mid"], t["mid"]);
    EXPECT_EQ(s["certificate"], t["certificate"]);
    if (s["accessToken"] == t["accessToken"]) {
      EXPECT_EQ(s["refreshToken"], t["refreshToken"]) << after;
      EXPECT_FALSE(s.contains("lastRefreshAt")) << after;
    } else {
      EXPECT_FALSE(s.value("accessToken", "").empty()) << after;
      EXPECT_TRUE(s.contains("lastRefreshAt")) << after;
      NoteSecrets();
    }
    Bridge again(data);
    json first = again.WaitFor([](const json&) { return true; });
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["params"]["stage"], "starting");
    json settled = again.WaitFor([](const json& l) {
      if (l.value("method", "") != "state") return false;
      std::string stage = l["params"].value("stage", "");
      return stage == "ready" || stage == "loggedOut";
    });
    EXPECT_FALSE(settled.is_null());
    EXPECT_EQ(again.Finish(), 0) << again.Errors();
  }
}

}  // namespace
}  // namespace ferrovane::e2e
