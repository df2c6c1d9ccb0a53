// Sealing and sending text against the simulator, with a real E2EE manager holding the account's
// keys and real gateway calls: what the peers open, what the service was sent, which key calls
// were made, and the plain-text and failure cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bridge/account/send.h"
#include "bridge/errors.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/client.h"
#include "net/engine.h"
#include "support/sim_control.h"
#include "support/sim_process.h"

namespace ferrovane::bridge {
namespace {

using json = nlohmann::json;

// One simulator for the whole binary, seeded with this folder's scenario, and the account's
// session on it.
class Env {
 public:
  static Env& Get() {
    static std::unique_ptr<Env> env = [] {
      auto e = std::unique_ptr<Env>(new Env());
      e->start();
      return e;
    }();
    return *env;
  }

  const std::string& error() const { return error_; }

  json Control(const std::string& op, const json& args = json::object()) const {
    return testsupport::ControlJson(sim_, op, args);
  }
  std::string Mid(const std::string& alias) const {
    return Control("user", {{"account", alias}}).value("mid", "");
  }
  std::string Chat(const std::string& alias) const {
    return Control("e2eeGroup", {{"chat", alias}}).value("chatId", "");
  }
  int64_t LastRequest() const { return Control("state").value("lastRequest", int64_t{0}); }
  json Requests(const std::string& method, int64_t since) const {
    return Control("requests", {{"method", method}, {"since", since}});
  }
  size_t Count(const std::string& method, int64_t since) const {
    json r = Requests(method, since);
    return r.is_array() ? r.size() : 0;
  }

  const std::string& me() const { return me_; }
  const std::map<std::string, std::string>& exported() const { return exported_; }

  // One gateway call with the account's token (no refresh: the token does not expire here).
  base::Error call(const std::function<base::Error(line::Client&)>& fn) const {
    line::Client c;
    c.Device = line::DefaultDeviceProfile();
    c.BaseURL = sim_.info().gateway;
    c.HTTPClient = net::Client(engine_, std::chrono::seconds(30));
    c.OBSClient = net::Client(engine_);
    c.AccessToken = token_;
    c.OBSTokenCache = std::make_shared<line::OBSTokenCache>();
    return fn(c);
  }

 private:
  Env() = default;
  void start() {
    testsupport::SimProcess::Options o;
    o.scenario = std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/account_send/scenario.json";
    std::string err;
    if (!sim_.Start(o, &err)) {
      error_ = "simulator: " + err;
      return;
    }
    net::EngineOptions eo;
    eo.ca_file = sim_.info().ca_file;
    auto engine = net::Engine::New(eo);
    if (!engine.ok()) {
      error_ = "engine: " + engine.error().Text();
      return;
    }
    engine_ = *engine;
    json t = Control("issueTokens", {{"account", "me"}});
    me_ = t.value("mid", "");
    token_ = t.value("accessToken", "");
    json user = Control("user", {{"account", "me"}});
    for (const json& k : user["keys"]) {
      exported_[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"].get<std::string>();
    }
  }

  testsupport::SimProcess sim_;
  std::shared_ptr<net::Engine> engine_;
  std::string error_, me_, token_;
  std::map<std::string, std::string> exported_;
};

class SendSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env().error(), "");
    mgr_ = e2ee::NewManager();
    base::Error err = mgr_->LoadMyKeyFromExportedMap(env().exported());
    ASSERT_FALSE(err) << err.Text();
    since_ = env().LastRequest();
  }
  void TearDown() override { env().Control("clearFaults"); }
  static Env& env() { return Env::Get(); }

  Sender sender(bool hasKeys = true) {
    return Sender{KeyGlue{*mgr_, [](const auto& fn) { return Env::Get().call(fn); }},
                  SealSession{env().me(), hasKeys}, &base::SystemClock(),
                  [this](bool track) {
                    std::lock_guard<std::mutex> l(mu_);
                    ++seq_;
                    if (track) tracked_.insert(seq_);
                    return seq_;
                  },
                  [this](const std::string& id) {
                    std::lock_guard<std::mutex> l(mu_);
                    return seen_.insert(id).second;
                  }};
  }

  // What a member saw of a message, once the simulator has it.
  json inbox(const std::string& viewer, const std::string& id) {
    return env().Control("waitForPeerMessage",
                         {{"viewer", viewer}, {"id", id}, {"timeoutMs", 5000}});
  }
  // The message struct of the last "sendMessage" since the test began, and its sequence number.
  json lastSent(int64_t* seq = nullptr) {
    json r = env().Requests("sendMessage", since_);
    if (!r.is_array() || r.empty()) {
      ADD_FAILURE() << "no sendMessage";
      return json::object();
    }
    const json& args = r.back()["thrift"]["args"];
    if (seq) *seq = std::stoll(args["1"].dump());
    return args["2"];
  }

  std::unique_ptr<e2ee::Manager> mgr_;
  int64_t since_ = 0;
  std::mutex mu_;
  int64_t seq_ = 1000;
  std::set<int64_t> tracked_;
  std::set<std::string> seen_;
};

TEST_F(SendSim, SealedToUserWithReplyOpensAtPeer) {
  std::string bob = env().Mid("bob");
  auto r = sender().SendText(bob, "hello <bob> & co", "611");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(r->ID.rfind("local-", 0), 0u) << r->ID;  // the service's id
  EXPECT_EQ(r->ChatID, bob);
  EXPECT_EQ(r->From, env().me());
  EXPECT_TRUE(r->FromMe);
  EXPECT_EQ(r->Kind, "text");
  EXPECT_EQ(r->Text, "hello <bob> & co");
  EXPECT_TRUE(r->E2EE);
  EXPECT_EQ(r->ReplyTo, "611");
  EXPECT_GT(r->At, 0);

  int64_t seq = 0;
  json m = lastSent(&seq);
  EXPECT_TRUE(tracked_.count(seq)) << seq;
  EXPECT_FALSE(m.contains("10")) << "a sealed message carries no text";
  EXPECT_EQ(m["20"].size(), 5u);
  EXPECT_EQ(m["18"], json({{"e2eeVersion", "2"}}));
  EXPECT_EQ(m["3"], 0);
  EXPECT_EQ(m["21"], "611");
  EXPECT_EQ(m["22"], 3);
  EXPECT_EQ(m["24"], 1);
  EXPECT_TRUE(seen_.count(r->ID)) << "the sent id counts as delivered";
  EXPECT_EQ(env().Count("negotiateE2EEPublicKey", since_), 1u);

  json e = inbox("bob", r->ID);
  EXPECT_EQ(e.value("e2ee", false), true);
  EXPECT_EQ(e.value("version", 0), 2);
  EXPECT_EQ(e.value("text", ""), "hello <bob> & co");
  EXPECT_EQ(e.value("replyTo", ""), "611");
  EXPECT_FALSE(e.contains("error") && !e["error"].is_null()) << e.dump();

  // Every one-to-one send negotiates again.
  ASSERT_TRUE(sender().SendText(bob, "again", "").ok());
  EXPECT_EQ(env().Count("negotiateE2EEPublicKey", since_), 2u);
}

// The largest text the host may send, in characters of one to four bytes, opens intact.
TEST_F(SendSim, LongestMultiByteTextOpensIntact) {
  std::string text;
  const char* pieces[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\"", "\\", "\n"};
  for (size_t i = 0; text.size() < 10000 - 4; ++i) text += pieces[i % 7];
  while (text.size() < 10000) text += "b";
  ASSERT_EQ(text.size(), 10000u);
  std::string bob = env().Mid("bob");
  for (const std::string& to : {bob, env().Chat("old")}) {
    auto r = sender().SendText(to, text, "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->E2EE);
    json e = inbox("bob", r->ID);
    EXPECT_EQ(e.value("text", ""), text) << to;
    EXPECT_EQ(e.value("payload", json()), json({{"text", text}}));
  }
}

// When the message goes out in plain text: the peer has letter sealing off, the group or room
// cannot receive sealed messages, or the session holds no keys.
TEST_F(SendSim, PlainWhenTheChatOrSessionCannotSeal) {
  struct Case {
    std::string name, to, viewer;
    bool hasKeys;
    std::vector<std::string> keyCalls;  // made by the send
  } cases[] = {
      {"peer with letter sealing off", env().Mid("erin"), "erin", true, {"negotiateE2EEPublicKey"}},
      {"group with a member off", env().Chat("off"), "bob", true, {"getLastE2EEGroupSharedKey"}},
      {"room with a member off",
       env().Chat("plainroom"),
       "carol",
       true,
       {"getLastE2EEGroupSharedKey"}},
      {"session without keys", env().Mid("bob"), "bob", false, {}},
      {"session without keys, group", env().Chat("fresh"), "bob", false, {}},
  };
  const std::vector<std::string> all = {"negotiateE2EEPublicKey", "getLastE2EEGroupSharedKey",
                                        "getLastE2EEPublicKeys", "registerE2EEGroupKey",
                                        "getE2EEPublicKey"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    since_ = env().LastRequest();
    auto r = sender(c.hasKeys).SendText(c.to, "in the clear", "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(r->E2EE);
    EXPECT_EQ(r->Text, "in the clear");
    json m = lastSent();
    EXPECT_EQ(m.value("10", ""), "in the clear");
    EXPECT_FALSE(m.contains("20") && !m["20"].empty());
    EXPECT_FALSE(m.contains("18") && m["18"].contains("e2eeVersion"));
    for (const std::string& method : all) {
      size_t want = std::count(c.keyCalls.begin(), c.keyCalls.end(), method);
      EXPECT_EQ(env().Count(method, since_), want) << method;
    }
    json e = inbox(c.viewer, r->ID);
    EXPECT_EQ(e.value("e2ee", true), false);
    EXPECT_EQ(e.value("text", ""), "in the clear");
  }
}

// A group or room without a key: this account registers one, wrapped for every member, fetches
// it back and seals with it; later sends reuse it.
TEST_F(SendSim, GroupWithoutKeyRegistersOneForEveryMember) {
  for (const char* alias : {"fresh", "room"}) {
    SCOPED_TRACE(alias);
    std::string chat = env().Chat(alias);
    since_ = env().LastRequest();
    auto r = sender().SendText(chat, std::string("first in ") + alias, "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->E2EE);
    EXPECT_EQ(env().Count("registerE2EEGroupKey", since_), 1u);
    EXPECT_EQ(env().Count("getLastE2EEGroupSharedKey", since_), 2u);
    json m = lastSent();
    EXPECT_EQ(m["3"], alias == std::string("room") ? 1 : 2);
    EXPECT_EQ(m["18"], json({{"e2eeVersion", "2"}}));

    json g = env().Control("e2eeGroup", {{"chat", chat}});
    ASSERT_EQ(g["keys"].size(), 1u) << g.dump();
    const json& key = g["keys"][0];
    EXPECT_EQ(key["creator"], env().me());
    EXPECT_EQ(key["problems"], json::array()) << "every copy unwraps to the same key";
    EXPECT_EQ(key["receivers"].size(), 3u);
    for (const char* member : {"me", "bob", "carol"}) {
      EXPECT_TRUE(key["receivers"].contains(env().Mid(member))) << member;
    }
    for (const char* viewer : {"bob", "carol"}) {
      json e = inbox(viewer, r->ID);
      EXPECT_EQ(e.value("text", ""), std::string("first in ") + alias) << viewer << e.dump();
      EXPECT_EQ(e.value("groupKeyId", 0), key["groupKeyId"].get<int>());
    }

    since_ = env().LastRequest();
    auto second = sender().SendText(chat, "second", "");
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_EQ(env().Count("registerE2EEGroupKey", since_), 0u);
    EXPECT_EQ(env().Count("getLastE2EEGroupSharedKey", since_), 1u);
    EXPECT_EQ(inbox("carol", second->ID).value("text", ""), "second");
  }
}

// The member list changed between fetching the keys and registering: one more try with fresh
// member keys, and no third.
TEST_F(SendSim, MemberCountMismatchIsRetriedOnce) {
  json fault = {{"method", "registerE2EEGroupKey"},
                {"exception", {{"code", 99}, {"reason", "member count mismatch"}}}};
  env().Control("addFault", fault);
  auto r = sender().SendText(env().Chat("mismatch"), "after a retry", "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->E2EE);
  EXPECT_EQ(env().Count("getLastE2EEPublicKeys", since_), 2u);
  EXPECT_EQ(env().Count("registerE2EEGroupKey", since_), 2u);
  EXPECT_EQ(inbox("bob", r->ID).value("text", ""), "after a retry");

  since_ = env().LastRequest();
  fault["times"] = "always";
  env().Control("addFault", fault);
  auto twice = sender().SendText(env().Chat("mismatch2"), "never sent", "");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Text().rfind("encrypt: ", 0), 0u) << twice.error().Text();
  EXPECT_NE(twice.error().Text().find("member count mismatch"), std::string::npos);
  EXPECT_EQ(env().Count("registerE2EEGroupKey", since_), 2u);
  EXPECT_EQ(env().Count("sendMessage", since_), 0u) << "nothing is sent";
}

// The group-key exception codes: "not found" registers (above), "member settings off" sends plain
// (above), anything else fails the send with the service's reason, classified for the host.
TEST_F(SendSim, GroupKeyFailuresReachTheHost) {
  struct Case {
    std::string name, chat;
    json fault;
    std::string text, code;
  } cases[] = {
      {"exceed max member", env().Chat("big"), nullptr,
       "encrypt: no usable E2EE group key: exceed max member", code::kInternal},
      {"rate limited while fetching",
       env().Chat("fresh"),
       {{"method", "getLastE2EEGroupSharedKey"}, {"exception", {{"code", 4}, {"reason", "slow"}}}},
       "",
       code::kRateLimited},
      {"refused registration",
       env().Chat("busy"),
       {{"method", "registerE2EEGroupKey"},
        {"exception", {{"code", 84}, {"reason", "invalid receiver key"}}}},
       "",
       code::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    since_ = env().LastRequest();
    if (!c.fault.is_null()) env().Control("addFault", c.fault);
    auto r = sender().SendText(c.chat, "x", "");
    ASSERT_FALSE(r.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    EXPECT_EQ(r.error().Text().rfind("encrypt: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(classify(r.error()).Code, c.code) << r.error().Text();
    EXPECT_EQ(env().Count("sendMessage", since_), 0u);
    env().Control("clearFaults");
  }
}

// A group whose member list, as the service gives it, leaves this account out.
TEST_F(SendSim, RegistrationWithoutThisAccountFails) {
  env().Control("settings", {{"e2ee", {{"offWhenAMemberIsOff", false}}}});
  env().Control("setLetterSealing", {{"account", "me"}, {"enabled", false}});
  auto r = sender().SendText(env().Chat("notme"), "x", "");
  env().Control("setLetterSealing", {{"account", "me"}, {"enabled", true}});
  env().Control("settings", {{"e2ee", {{"offWhenAMemberIsOff", true}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "encrypt: group key registration: this account is not a registered member");
  EXPECT_EQ(env().Count("registerE2EEGroupKey", since_), 0u);
}

// A group key of the older format seals in that format.
TEST_F(SendSim, GroupKeyOfTheOlderFormat) {
  auto r = sender().SendText(env().Chat("old"), "old style", "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  json m = lastSent();
  EXPECT_EQ(m["18"], json({{"e2eeVersion", "1"}}));
  json e = inbox("carol", r->ID);
  EXPECT_EQ(e.value("version", 0), 1);
  EXPECT_EQ(e.value("text", ""), "old style");
}

// Sends from several tasks at once share the manager and the bookkeeping; each opens.
TEST_F(SendSim, ConcurrentSendsAllOpen) {
  std::string bob = env().Mid("bob");
  std::string busy = env().Chat("busy");
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = sender().SendText(i % 2 ? bob : busy, "parallel " + std::to_string(i), "");
      if (r.ok())
        ids[i] = r->ID;
      else
        errors[i] = r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    EXPECT_EQ(inbox("bob", ids[i]).value("text", ""), "parallel " + std::to_string(i));
  }
  EXPECT_EQ(tracked_.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(seen_.size(), static_cast<size_t>(kThreads));
}

// The chat's key is replaced by a newer one; while a send seals, an opening of an older message
// unwraps the older key, which makes it the chat's latest. The send still seals with the key it
// fetched.
TEST_F(SendSim, SealsWithTheKeyItsSendFetched) {
  std::string chat = env().Chat("rotated");
  json keys = env().Control("e2eeGroup", {{"chat", chat}})["keys"];
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  const int64_t older = keys[0]["groupKeyId"].get<int64_t>();
  const int64_t newer =
      env()
          .Control("createGroupKey", {{"chat", chat}, {"by", "carol"}})["groupKeyId"]
          .get<int64_t>();
  ASSERT_NE(older, newer);

  Sender s = sender();
  int hooked = 0;
  s.keys.beforeGroupSeal = [&](std::string_view c, int64_t id) {
    ++hooked;
    EXPECT_EQ(id, newer);
    EXPECT_FALSE(ensureGroupKey(s.keys, c, older));
  };
  auto r = s.SendText(chat, "with the newer key", "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(mgr_->HasGroupKey(chat, older)) << "the older key was unwrapped in between";
  json e = inbox("bob", r->ID);
  EXPECT_EQ(e.value("groupKeyId", int64_t{0}), newer) << e.dump();
  EXPECT_EQ(e.value("text", ""), "with the newer key");
}

// Concurrent first sends into a group without a key: every one of them has found no key before
// any registers, and still only one registration reaches the service; the others seal with the
// key it registered.
TEST_F(SendSim, ConcurrentFirstSendsRegisterOneKey) {
  constexpr int kSends = 6;
  std::string chat = env().Chat("race");
  GroupKeyRegistrations registrations;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> fetched;
  auto call = [&](const std::function<base::Error(line::Client&)>& fn) {
    base::Error err = Env::Get().call(fn);
    std::unique_lock lock(mu);
    // A send's first call is the fetch of the chat's key: hold it until every send has made it.
    if (fetched.insert(std::this_thread::get_id()).second) {
      cv.notify_all();
      // Bounded only so that a send that never calls fails the test instead of hanging it.
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return fetched.size() == kSends; })) {
        ADD_FAILURE() << "only " << fetched.size() << " sends fetched the key";
      }
    }
    return err;
  };
  std::vector<std::string> ids(kSends), errors(kSends);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSends; ++i) {
    threads.emplace_back([&, i] {
      Sender s = sender();
      s.keys.call = call;
      s.keys.registrations = &registrations;
      auto r = s.SendText(chat, "race " + std::to_string(i), "");
      if (!r.ok()) {
        errors[i] = r.error().Text();
      } else if (!r->E2EE) {
        errors[i] = "sent in plain text";
      } else {
        ids[i] = r->ID;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(env().Count("registerE2EEGroupKey", since_), 1u);
  EXPECT_EQ(env().Count("getLastE2EEPublicKeys", since_), 1u);
  for (int i = 0; i < kSends; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    EXPECT_EQ(inbox("carol", ids[i]).value("text", ""), "race " + std::to_string(i));
  }
}

TEST(BaseMessage, ToTypeAndLocalID) {
  struct Case {
    std::string chat;
    int32_t toType;
  } cases[] = {
      {"u0123456789abcdef0123456789abcdef", 0}, {"U0123456789abcdef0123456789abcdef", 0},
      {"c0123456789abcdef0123456789abcdef", 2}, {"C0123456789abcdef0123456789abcdef", 2},
      {"r0123456789abcdef0123456789abcdef", 1}, {"R0123456789abcdef0123456789abcdef", 1},
  };
  for (const Case& c : cases) {
    line::Message m = baseMessage(c.chat, 7, "uME", 1766210000123);
    EXPECT_EQ(m.ToType, c.toType) << c.chat;
    EXPECT_EQ(m.ID, "local-1766210000123");
    EXPECT_EQ(m.CreatedTime, "1766210000123");
    EXPECT_EQ(m.From, "uME");
    EXPECT_EQ(m.To, c.chat);
    EXPECT_EQ(m.ContentType, 7);
    line::Message rest = m;
    rest.ID = rest.From = rest.To = rest.CreatedTime = "";
    rest.ToType = rest.ContentType = 0;
    EXPECT_EQ(rest, line::Message{}) << "nothing else is set";
  }
}

}  // namespace
}  // namespace ferrovane::bridge
