// Push listening on a manual clock with scripted connections: back-off and jitter, link states,
// idle reconnects, stream exceptions, revision persistence and the notifications of operations.
#include "bridge/account/listen.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/account/delivered.h"
#include "lineproto/line/errors.h"

namespace ferrovane::bridge {
namespace {

using namespace std::chrono_literals;
using base::Error;
using Script = std::function<Error(const base::Context&, int64_t, const line::SSEHandler&,
                                   const line::SSEOperationHandler&)>;

// Each fixture gets a directory of its own, so state files of tests that run side by side never
// meet. The destructor removes the directory with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "fv-listen-XXXXXX").string();
    // mkdtemp overwrites the six X's of its argument in place, which is why t is a mutable copy
    // and not a literal; path then takes its own copy of the result.
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Stands between the listener and everything outside it: each call is recorded for the tests to
// compare, and the answers come from plain fields the tests set. The listener calls in from its
// own thread, so recorded state is guarded by mu; a test reads it under the same lock or after
// joining that thread.
class FakeHost final : public PushHost {
 public:
  explicit FakeHost(base::ManualClock& c, std::shared_ptr<Store> s) : clk(c), st(std::move(s)) {}

  base::Clock& clock() override { return clk; }
  Store& store() override { return *st; }
  // Takes the next script for each new connection. When none is left the connection stays open
  // until the context ends, so a listener that has used up its scripts parks here instead of
  // reconnecting in a loop. Tests rely on that by waiting for one connection more than they
  // scripted.
  Error openStream(const base::Context& ctx, int64_t rev, const line::SSEHandler& h,
                   const line::SSEOperationHandler& decoded) override {
    Script s;
    {
      std::lock_guard lock(mu);
      startRevs.push_back(rev);
      if (!scripts.empty()) {
        s = std::move(scripts.front());
        scripts.pop_front();
      }
      // startRevs grows under mu before this wake-up, so WaitConnections cannot miss a connection.
      // The count tells that a connection began, not that its script has run.
      cv.notify_all();
    }
    // Runs with mu released. The script's handlers lead back into this host (setLink, notifyRaw,
    // firstSeen), which lock mu themselves, and a std::mutex locked twice by one thread would
    // deadlock.
    if (s) return s(ctx, rev, h, decoded);
    ctx.Wait();
    return ctx.Err();
  }
  // A negative lastOp plays a failing service. The hook runs before mu is taken, so it may cancel
  // the context in the middle of the call.
  base::Result<int64_t> lastOpRevision(const base::Context&) override {
    if (onRevCall) onRevCall();
    std::lock_guard lock(mu);
    ++revCalls;
    if (lastOp < 0) return Error::New("service down");
    return lastOp;
  }
  Error checkProfile(const base::Context&) override {
    std::lock_guard lock(mu);
    ++profileCalls;
    return profileErr;
  }
  std::string token() override { return "tok-1"; }
  // Reports success but leaves token() as it is, so a test that refreshes twice sees the same
  // "tok-1" twice.
  Error refresh(const std::string& t) override {
    std::lock_guard lock(mu);
    refreshed.push_back(t);
    return {};
  }
  void markLoggedOut(const Error& err) override {
    std::lock_guard lock(mu);
    loggedOut = true;
    loggedOutErr = err;
  }
  bool isLoggedOut() override {
    std::lock_guard lock(mu);
    return loggedOut;
  }
  // Repeats are folded: "connecting" set twice in a row is one entry. Expected lists therefore
  // show changes of state, not the number of calls.
  void setLink(const std::string& l) override {
    std::lock_guard lock(mu);
    if (links.empty() || links.back() != l) links.push_back(l);
  }
  void notifyRaw(std::string_view method, std::string params) override {
    std::lock_guard lock(mu);
    notes.push_back(std::string(method) + " " + params);
  }
  // Erasing makes each number good for one match: with sent = {4242} the first call for 4242
  // returns true and the second false.
  bool takeSentSeq(int64_t seq) override {
    std::lock_guard lock(mu);
    return sent.erase(seq) > 0;
  }
  bool firstSeen(const std::string& id) override {
    std::lock_guard lock(mu);
    return seen.insert(id).second;
  }
  // Fills only id, kind and text. The other fields keep their defaults, which is why expected
  // notifications carry an empty chatId and an "at" of 0.
  Wired wire(const line::Message& m) override {
    if (onWire) onWire();
    Wired w;
    w.msg.ID = m.ID;
    w.msg.Kind = std::string(kindOf(m.ContentType));
    w.msg.Text = m.Text;
    return w;
  }
  void log(const std::string& l) override {
    std::lock_guard lock(mu);
    logs.push_back(l);
  }
  void debug(const std::string& l) override {
    std::lock_guard lock(mu);
    debugs.push_back(l);
  }
  // Gives one end of the jitter range or the other, so a test can state exact waits: 0 for the
  // shortest, n for the longest.
  int64_t randomUpTo(int64_t n) override { return maxJitter ? n : 0; }
  std::mutex& outcomeMu() override { return outcome; }
  // Notes how many notifications were already out, which lets a test prove the order: "after 1"
  // for the first message means its own notification came before the record. The return value is
  // the size of the record since the last stored revision.
  size_t delivered(std::string_view id, int64_t) override {
    std::lock_guard lock(mu);
    events.push_back("recorded " + std::string(id) + " after " + std::to_string(notes.size()));
    return ++recorded;
  }
  // Reads the revision from the store's memory and empties the count, so the next delivered()
  // returns 1 again.
  void revisionStored() override {
    std::lock_guard lock(mu);
    events.push_back("stored " + std::to_string(st->Get().LocalRev));
    recorded = 0;
  }

  // Waits (real time, bounded) until n connections were opened.
  bool WaitConnections(size_t n) {
    // Counts connections since the host was made, not since the last Start, so a test that starts
    // the listener twice must add those of the first run. Returns false after 5 s instead of
    // hanging the test.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return startRevs.size() >= n; });
  }
  size_t Connections() {
    std::lock_guard lock(mu);
    return startRevs.size();
  }

  base::ManualClock& clk;
  std::shared_ptr<Store> st;
  std::mutex mu;
  std::mutex outcome;
  std::condition_variable cv;
  // Consumed from the front, one per connection; tests fill it before the listener starts.
  std::deque<Script> scripts;
  std::vector<int64_t> startRevs;
  std::vector<std::string> links, notes, logs, debugs, refreshed;
  std::vector<std::string> events;  // ids recorded as delivered, revisions stored
  size_t recorded = 0;              // ids recorded since the last stored revision
  std::set<int64_t> sent;
  std::set<std::string> seen;
  bool loggedOut = false, maxJitter = false;
  std::function<void()> onWire, onRevCall;  // run as the call begins (outside mu)
  Error loggedOutErr, profileErr;
  int64_t lastOp = 1000;
  int revCalls = 0, profileCalls = 0;
};

// A connection that hands over the given events as text and then fails. With no events it is one
// that never came up, which matters to the back-off.
Script Fail(std::string text, std::vector<std::pair<std::string, std::string>> events = {}) {
  return [text, events](const base::Context&, int64_t, const line::SSEHandler& h,
                        const line::SSEOperationHandler&) {
    for (auto& [n, t] : events) h(n, t);
    return Error::New(text);
  };
}

// With decoded, operations whose text reads are handed over decoded, as the stream does.
Script Events(std::vector<std::pair<std::string, std::string>> events, Error end,
              bool decoded = false) {
  return [events, end, decoded](const base::Context& ctx, int64_t, const line::SSEHandler& h,
                                const line::SSEOperationHandler& d) {
    for (auto& [n, t] : events) {
      // Parsed even when decoded is false, but used only when it is true. Text that does not parse
      // goes to the plain handler in both modes, so the listener has to cope with it there.
      base::Result<line::Operation> op = line::OperationFromJSON(t);
      if (decoded && n == "operation" && op.ok()) {
        d(*op);
      } else {
        h(n, t);
      }
      // Checked after every event: once the context has ended, the rest of the events is not
      // delivered and the context's error replaces the scripted end.
      if (ctx.Done()) return ctx.Err();
    }
    return end;
  };
}

// Wraps the time-out sentinel in a longer text, so the listener has to recognise the error by its
// kind and not by comparing the message.
Error IdleError() {
  return base::Errorf("{} after 2m30s", base::W(line::ErrSSEIdleTimeout));
}

// Runs a real PushListener and a real store on a temporary directory, with only the host and the
// clock faked. Start runs listen() on its own thread, and tests then alternate between waiting for
// a connection or a timer and advancing the clock. Members are destroyed in reverse order, so the
// listener goes before the host it refers to, and the directory last.
class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openStore(dir.path);
    ASSERT_TRUE(s.ok());
    store = *s;
    store->Modify([](State& st) {
      st.Mid = "u1";
      st.AccessToken = "tok-1";
    });
    host = std::make_unique<FakeHost>(clock, store);
    listener = std::make_unique<PushListener>(*host, revSaved);
  }
  // Also runs after a failed ASSERT has left the test early. Without it the thread would be
  // destroyed while still joinable, which ends the whole test program.
  void TearDown() override { Stop(); }

  void Start() {
    // The context carries the manual clock, so time passes for the listener only when a test
    // advances it.
    auto [c, cancel] = base::WithCancel(base::Context::Background(clock));
    ctx = c;
    cancel_ = cancel;
    th = std::thread([this] { listener->listen(ctx); });
  }
  void Stop() {
    // Cancelling comes first, as the join would otherwise wait for a listener that sleeps on a
    // clock nobody advances. A second call is harmless because the thread is no longer joinable.
    if (cancel_) cancel_();
    if (th.joinable()) th.join();
  }
  // The wait the listener sleeps now, after the nth connection ended.
  base::Duration NextWait() {
    // The listener arms its timer on another thread, some time after the connection ended. Reading
    // the clock before that would find no timer.
    EXPECT_TRUE(clock.WaitForTimers(1));
    return clock.NextTimerIn();
  }
  // Reads the file itself, not the store, so tests can tell what is on disk from what is only in
  // memory. Gives -1 when the file is absent, is not a JSON object or has no localRev.
  int64_t StoredRev() {
    std::ifstream in(dir.path + "/state.json");
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
    return j.is_object() ? j.value("localRev", int64_t{-1}) : -1;
  }

  TempDir dir;
  base::ManualClock clock;
  std::shared_ptr<Store> store;
  std::unique_ptr<FakeHost> host;
  base::WallTime revSaved{};
  std::unique_ptr<PushListener> listener;
  base::Context ctx;
  base::CancelFunc cancel_;
  std::thread th;
};

TEST_F(Listening, BackoffGrowsWithJitterAndCaps) {
  for (bool maxJitter : {false, true}) {
    SCOPED_TRACE(maxJitter);
    host->maxJitter = maxJitter;
    // Nine failures for eight checked waits: the ninth connection proves that the eighth wait
    // ended. The listener then sleeps again, and Stop ends that sleep.
    for (int i = 0; i < 9; ++i) host->scripts.push_back(Fail("network down"));
    Start();
    const int base[] = {3, 6, 12, 24, 48, 96, 120, 120};
    for (size_t i = 0; i < std::size(base); ++i) {
      ASSERT_TRUE(host->WaitConnections(i + 1 + (maxJitter ? 9 : 0)));
      // The jitter adds up to half of the base: 3 s stays 3 s (3 * 2 / 2) or becomes 4.5 s (3 * 3
      // / 2), and the capped 120 s becomes 180 s at most. The cap applies before the jitter.
      base::Duration want = base::Duration(std::chrono::seconds(base[i])) * (maxJitter ? 3 : 2) / 2;
      EXPECT_EQ(NextWait(), want) << i;
      clock.Advance(want);
    }
    ASSERT_TRUE(host->WaitConnections(9 + (maxJitter ? 9 : 0)));
    Stop();
    cancel_ = nullptr;
  }
  std::lock_guard lock(host->mu);
  EXPECT_EQ(host->logs.front(), "push stream ended: network down");
  EXPECT_EQ(host->links.front(), "connecting");
  EXPECT_EQ(host->links[1], "offline");
}

TEST_F(Listening, EventsResetTheBackoffAndIdleReconnectsAtOnce) {
  host->scripts.push_back(Fail("down"));
  host->scripts.push_back(Fail("down"));
  // An "open" before the failure is enough to count as a working connection, so the following wait
  // falls back to 3 s where a third plain failure would have given 12 s.
  host->scripts.push_back(Fail("reset", {{"open", ""}}));
  host->scripts.push_back(Events({{"open", ""}, {"ping", ""}}, IdleError()));
  host->scripts.push_back(Events({}, IdleError()));  // idle without any event: still at once
  Start();
  ASSERT_TRUE(host->WaitConnections(1));
  EXPECT_EQ(NextWait(), 3s);
  clock.Advance(3s);
  ASSERT_TRUE(host->WaitConnections(2));
  EXPECT_EQ(NextWait(), 6s);
  clock.Advance(6s);
  ASSERT_TRUE(host->WaitConnections(3));
  EXPECT_EQ(NextWait(), 3s);  // the connection had an event
  {
    std::lock_guard lock(host->mu);
    // Cleared while the listener sleeps on its timer, so nothing of the next connections can be
    // lost; what is compared below belongs to connections four to six.
    host->links.clear();
    host->logs.clear();
  }
  clock.Advance(3s);
  ASSERT_TRUE(host->WaitConnections(6));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no wait before the reconnects
  std::lock_guard lock(host->mu);
  // The fourth connection gives the first two entries. The fifth had no event, so it never became
  // "connected", and the "connecting" of the sixth folds into that of the fifth.
  EXPECT_EQ(host->links, (std::vector<std::string>{"connecting", "connected", "connecting"}));
  EXPECT_TRUE(host->logs.empty());
}

// Every connection event is one debug line: the attempt and its revision, the first event, an
// idle reconnect, the wait after a failure (whose cause is the warning), the stop.
TEST_F(Listening, ConnectionEventsAreDebugLines) {
  store->Modify([](State& st) { st.LocalRev = 41; });
  host->scripts.push_back(Fail("down"));
  host->scripts.push_back(Events({{"open", ""}}, IdleError()));
  Start();
  ASSERT_TRUE(host->WaitConnections(1));
  EXPECT_EQ(NextWait(), 3s);
  clock.Advance(3s);
  ASSERT_TRUE(host->WaitConnections(3));
  // Joining before the comparison matters: the last debug line is written only as the listener
  // leaves.
  Stop();
  std::lock_guard lock(host->mu);
  EXPECT_EQ(host->debugs, (std::vector<std::string>{
                              "push stream: connecting from revision 41",
                              "push stream: reconnecting in 3s",
                              "push stream: connecting from revision 41",
                              "push stream: connected",
                              "push stream: idle time-out, reconnecting at once",
                              "push stream: connecting from revision 41",
                              "push stream: closed, the account stops",
                          }));
  EXPECT_EQ(host->logs, (std::vector<std::string>{"push stream ended: down"}));
  EXPECT_EQ(host->startRevs, (std::vector<int64_t>{41, 41, 41}));
}

TEST_F(Listening, StreamFailuresByKind) {
  // A logged-out exception ends the account without another connection.
  host->scripts.push_back(
      Events({{"open", ""},
              {"talkException",
               R"({"code":8,"name":"TalkException","reason":"V3_TOKEN_CLIENT_LOGGED_OUT"})"},
              {"ping", ""}},
             Error::New("never seen")));
  Start();
  // Nothing has been cancelled, so this returns only if the logged-out exception makes listen()
  // end by itself. After the join the host's fields can be read without the lock.
  th.join();
  EXPECT_TRUE(host->loggedOut);
  EXPECT_TRUE(line::IsLoggedOut(host->loggedOutErr));
  EXPECT_EQ(host->Connections(), 1u);
}

TEST_F(Listening, AuthFailuresRefreshOncePerConnection) {
  host->scripts.push_back(
      Events({{"talkException", R"({"code":119,"name":"TalkException","reason":"refresh"})"}},
             Error::New("canceled")));
  host->scripts.push_back(
      [](const base::Context&, int64_t, const line::SSEHandler&, const line::SSEOperationHandler&) {
        // Refused before any event, with the status carried in the error: the listener learns of
        // the expired token from how the stream ends, where the connection before learned it from
        // an event.
        return line::newHTTPError(401, "SSE error: 401");
      });
  Start();
  ASSERT_TRUE(host->WaitConnections(1));
  EXPECT_EQ(NextWait(), 3s);  // an exception event counts as an event
  clock.Advance(3s);
  ASSERT_TRUE(host->WaitConnections(2));
  EXPECT_EQ(NextWait(), 6s);  // no event on the refused connection: the back-off goes on
  clock.Advance(6s);
  ASSERT_TRUE(host->WaitConnections(3));
  std::lock_guard lock(host->mu);
  // One entry per connection, for both ways of reporting the failure. Neither counts as a log-out.
  EXPECT_EQ(host->refreshed, (std::vector<std::string>{"tok-1", "tok-1"}));
  EXPECT_FALSE(host->loggedOut);
  EXPECT_EQ(host->logs.size(), 2u);
  EXPECT_EQ(host->logs[1], "push stream ended: SSE error: 401");
}

// Builds the text with the real serializer, so it parses back into the same operation. The fixed
// parameters show up in the notifications and tell which one became which field. An empty msgId
// leaves the message out altogether.
std::string OpJSON(int64_t rev, int type, int reqSeq = 0, std::string msgId = "",
                   int contentType = 0) {
  line::Operation op;
  op.Revision = std::to_string(rev);
  op.Type = type;
  op.ReqSeq = reqSeq;
  op.Param1 = "c1";
  op.Param2 = "p2";
  op.Param3 = "p3";
  op.CreatedTime = "5";
  if (!msgId.empty()) {
    line::Message m;
    m.ID = msgId;
    m.From = "u2";
    m.To = "u1";
    m.CreatedTime = "1";
    m.ContentType = contentType;
    m.Text = "t" + msgId;
    op.Message = m;
  }
  std::string out;
  EXPECT_FALSE(line::AppendOperationJSON(out, op));
  return out;
}

// The same operations as text and handed over decoded give the same notifications.
class ListeningBothWays : public Listening, public ::testing::WithParamInterface<bool> {};

TEST_P(ListeningBothWays, OperationsBecomeNotifications) {
  // One send is outstanding under this number. The first operation that carries it uses it up, so
  // m1 is dropped as an echo while m2, with the same number, goes out.
  host->sent = {4242};
  host->scripts.push_back(Events(
      {
          {"open", ""},
          {"operation", OpJSON(11, 25, 4242, "m1")},  // own send's echo: dropped
          {"operation", OpJSON(12, 25, 4242, "m2")},  // same number again: delivered
          {"operation", OpJSON(13, 26, 0, "m3", 1)},  // an image
          {"operation", OpJSON(14, 26, 0, "m3", 1)},  // the same id again: dropped
          {"operation", OpJSON(15, 25, 0, "m4", 1)},  // own image from another device: later
          {"operation", OpJSON(16, 43, 0, "m4", 1)},  // ... as 43
          {"operation", OpJSON(17, 43, 0, "m5", 0)},  // 43 of a text: dropped
          {"operation", OpJSON(18, 26)},              // a message operation without message
          {"operation", OpJSON(19, 40)},
          {"operation", OpJSON(20, 55)},
          {"operation", OpJSON(21, 64)},
          {"operation", OpJSON(22, 65)},
          {"operation", OpJSON(23, 0)},
          {"operation", OpJSON(24, 133)},
          {"operation", "{not json"},
          {"fullSync", R"({"nextRevision":"5"})"},
      },
      IdleError(), GetParam()));
  Start();
  ASSERT_TRUE(host->WaitConnections(2));
  std::lock_guard lock(host->mu);
  auto msg = [](const char* id, const char* kind, const char* text) {
    return std::string("message {\"message\":{\"id\":\"") + id +
           R"(","chatId":"","from":"","fromMe":false,"at":0,"kind":")" + kind + "\"" +
           (*text ? std::string(",\"text\":\"") + text + "\"" : "") + R"(,"e2ee":false}})";
  };
  // Ten notifications from seventeen events. In the receipt the third parameter is the message and
  // the second the reader, unlike in the read. Types 64 and 65 both become "unsend", and types 0
  // and 133 pass their number on. The unparsable text and the operation without a message leave no
  // trace.
  EXPECT_EQ(host->notes, (std::vector<std::string>{
                             msg("m2", "text", "tm2"),
                             msg("m3", "image", "tm3"),
                             msg("m4", "image", "tm4"),
                             R"(read {"chatId":"c1","messageId":"p2"})",
                             R"(receipt {"chatId":"c1","messageId":"p3","reader":"p2"})",
                             R"(unsend {"chatId":"c1","messageId":"p2"})",
                             R"(unsend {"chatId":"c1","messageId":"p2"})",
                             R"(chats {"op":0})",
                             R"(chats {"op":133})",
                             R"(chats {"fullSync":true})",
                         }));
  // The highest revision stays; the second connection starts from it.
  EXPECT_EQ(host->startRevs.back(), 24);
  EXPECT_EQ(host->links, (std::vector<std::string>{"connecting", "connected", "connecting"}));
}

INSTANTIATE_TEST_SUITE_P(TextOrDecoded, ListeningBothWays, ::testing::Bool());

TEST_F(Listening, NothingGoesOutOnceTheAccountHasStopped) {
  // The account stops while the first message is being opened; the stream still hands over what
  // it had read.
  host->onWire = [this] { cancel_(); };
  // Ignores its context on purpose, unlike Events: after m1 has cancelled it, a read operation and
  // a full sync still arrive. Each would normally give a notification, and both must stay silent.
  host->scripts.push_back([](const base::Context&, int64_t, const line::SSEHandler& h,
                             const line::SSEOperationHandler& d) {
    h("operation", OpJSON(11, 26, 0, "m1"));
    base::Result<line::Operation> op = line::OperationFromJSON(OpJSON(12, 40));
    if (op.ok()) d(*op);
    h("fullSync", R"({"nextRevision":"20"})");
    return Error{};
  });
  Start();
  th.join();
  // A seed whose service call ends after the stop.
  host->lastOp = 30;
  // The hook cancels whatever cancel_ holds when it runs, which by then is the new context set
  // below, not the one that ended the listener.
  host->onRevCall = [this] { cancel_(); };
  auto [c, cancel] = base::WithCancel(base::Context::Background(clock));
  cancel_ = cancel;
  listener->seedRev(c);
  // The service was asked and did answer 30, so the revision still being 0 below shows that the
  // answer was dropped after the stop.
  EXPECT_EQ(host->revCalls, 1);
  std::lock_guard lock(host->mu);
  EXPECT_TRUE(host->notes.empty()) << host->notes.front();
  EXPECT_EQ(store->Get().LocalRev, 0);
  EXPECT_EQ(StoredRev(), -1);  // never written
  EXPECT_TRUE(host->events.empty()) << host->events.front();
}

// A message is recorded as delivered once its notification is out; the record empties each time
// the revision that covers it reaches the disk.
TEST_F(Listening, DeliveredMessagesAreRecordedAfterTheirNotification) {
  host->scripts.push_back(Events(
      {
          {"operation", OpJSON(11, 26, 0, "m1")},
          {"operation", OpJSON(12, 40)},
          {"operation", OpJSON(13, 26, 0, "m2")},
          {"operation", OpJSON(14, 26, 0, "m1")},  // seen already: not recorded again
      },
      IdleError(), true));
  Start();
  ASSERT_TRUE(host->WaitConnections(2));
  std::lock_guard lock(host->mu);
  // The read in between sends the second notification, hence "after 3" for m2. The clock stands
  // still, so revisions 12 to 14 stay in memory and 11 remains the only one stored.
  EXPECT_EQ(host->events, (std::vector<std::string>{
                              "recorded m1 after 1",
                              "stored 11",  // the first revision is written at once
                              "recorded m2 after 3",
                          }));
  EXPECT_EQ(StoredRev(), 11);
}

// Within the 30 s between writes, a record that has grown to its bound stores the revision at once.
TEST_F(Listening, AFullRecordStoresTheRevisionAtOnce) {
  std::vector<std::pair<std::string, std::string>> ops;
  // Makes kDeliveredStoreAbove + 2 messages. The first is stored at once and empties the record,
  // the next kDeliveredStoreAbove fill it and trigger the second store, and the last one starts
  // the new record, which leaves one entry.
  for (size_t i = 0; i <= kDeliveredStoreAbove + 1; ++i)
    ops.emplace_back("operation", OpJSON(1000 + i, 26, 0, "m" + std::to_string(i)));
  host->scripts.push_back(Events(ops, IdleError(), true));
  Start();
  ASSERT_TRUE(host->WaitConnections(2));
  std::lock_guard lock(host->mu);
  // The first at once; then the one that made the record full.
  EXPECT_EQ(StoredRev(), 1000 + static_cast<int64_t>(kDeliveredStoreAbove));
  EXPECT_EQ(host->recorded, 1u);
}

TEST_F(Listening, RevisionsReachTheDiskAtMostEvery30Seconds) {
  // The second argument forces the write. Without it the revision still changes in memory each
  // time, and only the disk lags behind.
  listener->setRev(10, false);  // the first write happens at once
  EXPECT_EQ(StoredRev(), 10);
  clock.Advance(10s);
  listener->setRev(11, false);
  EXPECT_EQ(StoredRev(), 10);
  EXPECT_EQ(store->Get().LocalRev, 11);
  clock.Advance(20s);
  listener->setRev(12, false);  // exactly 30 s: not yet
  EXPECT_EQ(StoredRev(), 10);
  // Now 31 s after the write of 10; the interval has to be exceeded, not just reached. Revision 12
  // is never written itself, since 13 covers it.
  clock.Advance(1s);
  listener->setRev(13, false);
  EXPECT_EQ(StoredRev(), 13);
  listener->setRev(5, true);  // forced: written, but a lower value does not replace it
  EXPECT_EQ(StoredRev(), 13);
  listener->setRev(14, true);
  EXPECT_EQ(StoredRev(), 14);
  // The time of the last revision is kept in whole seconds of the same clock; seedRev judges by
  // such an age whether the stored revision is still usable.
  EXPECT_EQ(
      store->Get().LastRevAt.sec,
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

// A revision that cannot be written is logged once for the streak and reaches the disk with the
// store's retry, once there is room, without waiting for the next operation.
TEST_F(Listening, ARevisionThatCannotBeWrittenIsLoggedOnceAndRetried) {
  StoreKeeping k;
  // The store's retry timer runs on the manual clock too, so advancing it below triggers the retry
  // without a real wait.
  k.clock = &clock;
  k.log = [this](const std::string& l) { host->log(l); };
  store->Keep(std::move(k));
  const std::string tmp = dir.path + "/state.json.tmp";
  // A directory where the temporary file should go makes every open for writing fail, whatever
  // rights the test runs with, and removing it makes room again.
  std::filesystem::create_directories(tmp);
  listener->setRev(10, true);
  listener->setRev(11, true);
  EXPECT_EQ(StoredRev(), -1);
  ASSERT_EQ(host->logs.size(), 1u);
  EXPECT_EQ(host->logs[0], "cannot save state.json (operation revision): open " + tmp +
                               ": is a directory; the change is kept in memory and the save "
                               "retried");
  std::filesystem::remove(tmp);
  // The first retry is due after this interval. It writes what the store holds by then, so the
  // disk goes straight to 11 and never sees 10.
  clock.Advance(kSaveRetryStart);
  EXPECT_EQ(StoredRev(), 11);
  EXPECT_FALSE(store->unsaved());
}

TEST_F(Listening, SeedKeepsAYoungRevisionAndReplacesAnOldOne) {
  // Forced, so that value and time are both set now; the ages below count from here.
  listener->setRev(500, true);
  base::Context bg = base::Context::Background(clock);
  clock.Advance(1h);
  listener->seedRev(bg);
  EXPECT_EQ(host->revCalls, 0);
  EXPECT_EQ(store->Get().LocalRev, 500);
  clock.Advance(1h);   // now 2 h old
  host->lastOp = 300;  // lower than the stored one: it replaces it all the same
  listener->seedRev(bg);
  EXPECT_EQ(host->revCalls, 1);
  EXPECT_EQ(store->Get().LocalRev, 300);
  EXPECT_EQ(StoredRev(), 300);
  clock.Advance(3h);
  // A failed service call keeps the old revision, even though it is 3 h old, and is only logged.
  host->lastOp = -1;
  listener->seedRev(bg);
  EXPECT_EQ(store->Get().LocalRev, 300);
  EXPECT_EQ(host->logs.back(), "getLastOpRevision: service down");
}

TEST_F(Listening, HealthChecksEveryTenMinutesUntilLoggedOut) {
  // An ordinary error: it is logged and the checks go on, as the second round of the loop shows.
  host->profileErr = Error::New("boom");
  base::Context bg = base::Context::Background(clock);
  std::thread t([&] { listener->health(bg); });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(clock.NextTimerIn(), 10min);
    clock.Advance(10min);
  }
  // Waits until the listener sleeps for the third time, so the log-out falls into that sleep and
  // not into a running check.
  ASSERT_TRUE(clock.WaitForTimers(1));
  host->markLoggedOut(Error::New("x"));
  clock.Advance(10min);
  t.join();
  // The third wake-up finds the account logged out and returns before asking for the profile, so
  // there are two calls for three intervals. The join above already proved that the loop ends
  // without a cancelled context.
  EXPECT_EQ(host->profileCalls, 2);
  EXPECT_EQ(host->logs.back(), "health check: boom");
}

}  // namespace
}  // namespace ferrovane::bridge
