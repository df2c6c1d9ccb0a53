// The push stream against the simulator's real HTTP/2 server: sync rounds in both reply encodings,
// replies bigger than one data frame, pings and acknowledgements, exceptions, refusals and ends.
#include "lineproto/line/push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lineproto/line/errors.h"
#include "sim_env.h"

namespace ferrovane::line::e2e {
namespace {

using namespace std::chrono_literals;

using Events = std::vector<std::pair<std::string, std::string>>;

std::vector<json> OpsOf(const Events& ev) {
  std::vector<json> out;
  for (auto& e : ev)
    if (e.first == "operation") out.push_back(json::parse(e.second));
  return out;
}

size_t CountOf(const Events& ev, const std::string& name) {
  size_t n = 0;
  for (auto& e : ev) n += e.first == name;
  return n;
}

// One ListenSSE call on its own thread, with the events it reported.
class Listener {
 public:
  // The thread starts in the body, not in the initializer list: mu_, cv_ and events_ are declared
  // after th_ and would not exist yet if the callback used them that early.
  Listener(const Client& c, int64_t start) : client_(c) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    // ctx = ctx makes the thread's own copy; before C++20 a structured binding cannot be captured
    // by its name, and the local is gone once the constructor returns.
    th_ = std::thread([this, ctx = ctx, start] {
      base::Error e =
          ListenSSE(client_, ctx, start, [this](std::string_view n, std::string_view t) {
            std::lock_guard lock(mu_);
            events_.push_back({std::string(n), std::string(t)});
            cv_.notify_all();
            return base::Error();
          });
      std::lock_guard lock(mu_);
      err_ = e;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Listener() {
    // Cancel comes before join, since the stream need not end by itself and join would then block.
    // This also runs when a failed ASSERT leaves the test early.
    cancel_();
    th_.join();
  }

  // Waits until the predicate holds for the events (at most 10 s of real time).
  template <class Pred>
  bool WaitFor(Pred pred) {
    // pred runs with mu_ held, and std::mutex is not recursive: it must work on the events it is
    // given and not call Count, Operations or All.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(events_); });
  }
  size_t Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return CountOf(events_, name);
  }
  std::vector<json> Operations() {
    std::lock_guard lock(mu_);
    return OpsOf(events_);
  }
  Events All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  base::Error Wait() {
    std::unique_lock lock(mu_);
    // On a timeout the test is marked as failed and the returned error is still empty.
    cv_.wait_for(lock, 10s, [&] { return done_; });
    EXPECT_TRUE(done_);
    return err_;
  }
  void Cancel() { cancel_(); }

 private:
  Client client_;
  base::CancelFunc cancel_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  Events events_;
  base::Error err_;
  bool done_ = false;
};

class Push : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    SetSSETransport(sim().engine());
    // An account of its own, so that the messages here stay out of the other tests' chats.
    alias = "push" + std::to_string(++counter);
    sim().Control("addUser", {{"alias", alias}, {"name", alias}});
    json tok = sim().Control("issueTokens", {{"account", alias}});
    ASSERT_TRUE(tok.is_object());
    token = tok["accessToken"];
    mid = tok["mid"];
    client = sim().NewClient(token);
  }
  void TearDown() override {
    // Put back even when a test fails in its "tmc" pass, so the next test starts with compact
    // replies.
    sim().Control("setSyncEncoding", {{"encoding", "compact"}});
    SetSSETransport(nullptr);
  }

  void Send(const std::string& text) {
    sim().Control("sendMessage", {{"from", "bob"}, {"to", alias}, {"text", text}});
  }

  // Static, so it counts on across tests: push1, push2 and so on, with no name used twice in one
  // process.
  static inline int counter = 0;
  std::string alias, token, mid;
  Client client;
};

TEST_F(Push, DeliversOperationsInOrderInBothEncodings) {
  for (const char* enc : {"compact", "tmc"}) {
    SCOPED_TRACE(enc);
    sim().Control("setSyncEncoding", {{"encoding", enc}});
    size_t before;
    {
      Listener l(client, 0);
      ASSERT_TRUE(l.WaitFor([](auto& ev) { return !ev.empty(); }));
      EXPECT_EQ(l.All()[0].first, "open");
      sim().Control("waitForPush", {{"account", alias}});
      // The listener starts from revision 0 and may already have been sent operations, so the five
      // messages are counted from here.
      before = l.Operations().size();
      for (int i = 0; i < 5; ++i) Send(std::string(enc) + " " + std::to_string(i));
      ASSERT_TRUE(l.WaitFor([&](const Events& ev) { return OpsOf(ev).size() >= before + 5; }));
      auto ops = l.Operations();
      int64_t last = 0;
      int n = 0;
      for (const json& op : ops) {
        EXPECT_GT(op["revision"].get<int64_t>(), last);
        last = op["revision"];
        // Operations of other types, and messages of the other pass, are passed over. For "tmc"
        // the texts must read "tmc 0" to "tmc 4" in that order, which leaves n at 5; a lost
        // message leaves it lower.
        if (op["type"] == 26 && op.contains("message") &&
            op["message"].value("text", "").rfind(enc, 0) == 0) {
          EXPECT_EQ(op["message"]["text"], std::string(enc) + " " + std::to_string(n));
          EXPECT_EQ(op["message"]["to"], mid);
          ++n;
        }
      }
      EXPECT_EQ(n, 5);
    }
  }
}

TEST_F(Push, ReplyOverManyDataFramesAndFullSync) {
  ScopedSettings small(json{{"pushPieceBytes", 64}});
  // Each text is 310 characters long, against pieces of 64 bytes, so a reply that carries one has
  // to be split.
  for (int i = 0; i < 3; ++i) Send("long text " + std::string(300, 'a' + i));
  Listener l(client, 0);
  // Start revision 0 is older than the log: a full sync first, then the operations after it.
  ASSERT_TRUE(l.WaitFor([](auto& ev) {
    for (auto& e : ev)
      if (e.first == "fullSync") return true;
    return false;
  }));
  Send("after full sync " + std::string(200, 'z'));
  ASSERT_TRUE(l.WaitFor([&](const Events& ev) {
    for (const json& op : OpsOf(ev))
      if (op.contains("message") && op["message"].value("text", "").rfind("after full", 0) == 0)
        return true;
    return false;
  }));
  json conns = sim().Control("requests", {{"path", "/PUSH/1/subs"}, {"account", mid}});
  ASSERT_TRUE(conns.is_array());
  ASSERT_FALSE(conns.empty());
  bool split = false;
  // One outgoing frame of type 3 sent in more than one piece is enough; that the client joined the
  // pieces shows in the events awaited above.
  for (const json& f : conns.back()["push"]["frames"])
    if (f["dir"] == "out" && f["type"] == 3 && f.value("frames", 0) > 1) split = true;
  EXPECT_TRUE(split);
}

TEST_F(Push, PingsAndAcknowledgementsAreAnsweredAtOnce) {
  Listener l(client, 0);
  sim().Control("waitForPush", {{"account", alias}});
  // Counted before the push, because a ping may have come already.
  size_t pings = l.Count("ping");
  sim().Control("pushPing", {{"account", alias}});
  sim().Control("pushAck", {{"account", alias}, {"value", 9}, {"hex", "a1b2c3d4"}});
  ASSERT_TRUE(l.WaitFor([&](const Events& ev) { return CountOf(ev, "ping") > pings; }));
  json info;
  // The simulator notes the answers after the client has sent them, so the event seen above is no
  // proof yet. Asks up to 200 times with 5 ms between, and the assertions below decide if the loop
  // runs out.
  for (int i = 0; i < 200; ++i) {
    info = sim().Control("pushConnections", {{"account", alias}});
    if (info.is_array() && !info.empty() && !info[0]["pingAnswers"].empty() &&
        info[0]["ackAnswers"] == 1)
      break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(info.is_array() && !info.empty());
  ASSERT_FALSE(info[0]["pingAnswers"].empty());
  EXPECT_LT(info[0]["pingAnswers"][0]["ms"].get<double>(), 250.0);
  EXPECT_EQ(info[0]["ackAnswers"], 1);
}

TEST_F(Push, LoggedOutSessionGivesTalkException) {
  Listener l(client, 0);
  sim().Control("waitForPush", {{"account", alias}});
  ASSERT_TRUE(l.WaitFor([](auto& ev) { return !ev.empty(); }));
  sim().Control("logoutSession", {{"token", token}});
  ASSERT_TRUE(l.WaitFor([&](const Events& ev) { return CountOf(ev, "talkException") > 0; }));
  for (auto& [name, text] : l.All()) {
    if (name != "talkException") continue;
    json j = json::parse(text);
    EXPECT_EQ(j["code"], 8);
    EXPECT_EQ(j["name"], "TalkException");
    EXPECT_TRUE(IsLoggedOut(NewSSETalkException(text)));
  }
}

TEST_F(Push, RefusedAndEndedStreams) {
  {
    // These calls return by themselves, so they run on the test's thread without a Listener.
    Client bad = sim().NewClient("no-such-token");
    auto [ctx, cancel] = base::WithCancel(base::Context());
    base::Error e = ListenSSE(bad, ctx, 0, [](auto, auto) { return base::Error(); });
    EXPECT_EQ(e.Text(), "SSE error: 401");
    EXPECT_EQ(HTTPStatusCode(e), 401);
    EXPECT_TRUE(IsAuthError(e));
    cancel();
  }
  {
    ScopedFaults f;
    // The reply's body is trimmed and added after the status: "  busy \n" gives "SSE error: 503:
    // busy".
    sim().Control("addFault", {{"path", "/PUSH/1/subs"}, {"status", 503}, {"body", "  busy \n"}});
    auto [ctx, cancel] = base::WithCancel(base::Context());
    base::Error e = ListenSSE(client, ctx, 0, [](auto, auto) { return base::Error(); });
    EXPECT_EQ(e.Text(), "SSE error: 503: busy");
    cancel();
  }
  for (const char* how : {"end", "reset", "connection"}) {
    SCOPED_TRACE(how);
    Listener l(client, 0);
    sim().Control("waitForPush", {{"account", alias}});
    ASSERT_TRUE(l.WaitFor([](auto& ev) { return !ev.empty(); }));
    sim().Control("pushDrop", {{"account", alias}, {"how", how}});
    base::Error e = l.Wait();
    // A stream ended from the simulator's side is an error in each of the three ways, and must
    // differ from the caller's own cancellation.
    EXPECT_TRUE(e) << how;
    EXPECT_FALSE(base::Is(e, base::kCanceled));
  }
  {
    Listener l(client, 0);
    sim().Control("waitForPush", {{"account", alias}});
    // The destructor cancels a second time, so the cancel function has to bear repeated calls.
    l.Cancel();
    EXPECT_TRUE(base::Is(l.Wait(), base::kCanceled));
  }
}

}  // namespace
}  // namespace ferrovane::line::e2e
