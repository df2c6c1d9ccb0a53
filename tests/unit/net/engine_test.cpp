/*
 * Drives the HTTP engine and its client end to end, mostly against one local test server that
 * outlives the single test. A typical test builds a request, passes it through the client with a
 * context, then compares the response or error with what the server logged or echoed and with the
 * engine's own counters. The fixture gives its tests a fresh engine, so handle reuse, connection
 * counts and transfer counts start from nothing, while the server's totals carry over and are
 * compared as differences. Time limits run on a manual clock where exact moments matter and on the
 * system clock where the engine loop has to keep them.
 */
#include "net/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "net/engine_internal.h"
#include "test_env.h"

namespace ferrovane::net {
namespace {

using nettest::TestServer;
using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
 protected:
  // Reading the log here discards entries that earlier tests left on the shared server. Tests that
  // expect an exact log size, such as 1 after one request, depend on it.
  void SetUp() override {
    server_ = &TestServer::Get();
    server_->Log();
    engine_ = nettest::NewTestEngine();
    client_ = Client(engine_);
  }

  // Takes a path on the shared server, not a full URL. Tests that talk to another port overwrite
  // r.url afterwards.
  Request Post(const std::string& path, std::string body, Headers headers = {}) {
    Request r;
    r.method = "POST";
    r.url = server_->URL(path);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }

  // Not owned: it points at the object behind TestServer::Get(), which other tests use too.
  TestServer* server_ = nullptr;
  std::shared_ptr<Engine> engine_;
  Client client_;
};

TEST_F(EngineTest, SendsExactlyTheGivenHeadersAndBodyOverHTTP2) {
  Context ctx;
  // The literal becomes a std::string through const char*, so it ends at the embedded NUL and the
  // body is just "abc". That is why content-length is 3 below and the expected body is built with
  // an explicit length of 3.
  auto resp =
      client_.Do(ctx, Post("/echo", "abc\0def",
                           {{"User-Agent", "Line/1"}, {"x-empty", ""}, {"X-Mixed-Case", "v"}}));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("X-ECHO"), "yes");
  auto seen = nlohmann::json::parse(resp->body);
  EXPECT_EQ(seen["httpVersion"], "2.0");
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/echo");
  EXPECT_EQ(nettest::FromBase64(seen["body"]), std::string("abc\0def", 3));
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& h : seen["headers"]) {
    std::string name = h[0];
    // Names that start with a colon are HTTP/2 pseudo-headers such as :method. They are part of
    // the protocol, not headers the caller gave.
    if (name[0] == ':') continue;
    headers.emplace_back(name, h[1]);
  }
  // No Accept, Content-Type or Expect of libcurl's own; an empty value travels as such.
  std::vector<std::pair<std::string, std::string>> want = {
      {"user-agent", "Line/1"}, {"x-empty", ""}, {"x-mixed-case", "v"}, {"content-length", "3"}};
  // Comparing the whole vector checks order and absence as well as values: one extra header added
  // along the way would fail it.
  EXPECT_EQ(headers, want);
}

TEST_F(EngineTest, FallsBackToHTTP1WithoutALPNh2) {
  int port = server_->Cmd({{"cmd", "http1Server"}})["port"];
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  Context ctx;
  // The second round shows that the fallback also works once the engine has already talked
  // HTTP/1.1 to this host.
  for (int i = 0; i < 2; i++) {
    Request r = Post("/x", "b");
    r.url = base + "/x";
    auto resp = client_.Do(ctx, r);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->body, "http 1.1");
  }
  // The path passed to Post doesn't matter, since the URL is replaced on the next line.
  Request r = Post("", "");
  r.url = base + "/x";
  auto stream = client_.OpenDuplex(ctx, r);
  ASSERT_FALSE(stream.ok());
  // The stream offers "h2" alone: the server refuses the TLS handshake, or the stream refuses a
  // server that picked no protocol.
  EXPECT_TRUE(IsTransportError(stream.error()));
  const std::string& text = stream.error().Text();
  EXPECT_TRUE(text.find("no application protocol") != std::string::npos ||
              text.find("did not negotiate HTTP/2") != std::string::npos)
      << text;
}

TEST_F(EngineTest, GetAndErrorStatusesAreResponsesNotErrors) {
  Context ctx;
  Request r;
  r.url = server_->URL("/nowhere");
  auto resp = client_.Do(ctx, r);
  // An HTTP error status still counts as a completed exchange, so ok() is true for the 404 and the
  // status and body stay readable. Errors are left for exchanges that gave no usable response.
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "no such path: /nowhere");
  auto log = server_->Log();
  ASSERT_EQ(log.size(), 1u);
  // The request above set no method, so this also pins GET as the default.
  EXPECT_EQ(log[0]["method"], "GET");
}

// Posts straight to the engine's mailbox, without a server or a client. The first operation blocks
// the loop thread on a future, which keeps the loop awake while the test thread queues more work.
TEST(EngineLoop, WorkQueuedWhileTheLoopRunsNeedsNoWakeUp) {
  std::shared_ptr<Engine> engine = nettest::NewTestEngine();
  detail::Mailbox& mb = *engine->impl().mb;
  // Hold the loop inside a queued operation, as while it handles a transfer.
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(mb.Post([&](Engine::Impl&) {
    inside.set_value();
    released.wait();
  }));
  // Waits until the loop is really inside the first operation. Without this the loop could still
  // be asleep when the counter is read, and its own wake-up would be counted against the later
  // posts.
  inside.get_future().wait();
  uint64_t before = engine->GetStats().loop_wakeups;
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(mb.Post([&](Engine::Impl&) {
      // The promise may be set once, so just the operation that brings the count to 100 does it.
      if (++ran == 100) all.set_value();
    }));
  }
  // Must be read before the release below: once the loop is let go it may sleep again, and a later
  // wake-up would be legitimate.
  EXPECT_EQ(engine->GetStats().loop_wakeups, before) << "a loop that is awake was woken";
  release.set_value();
  EXPECT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(EngineTest, SequentialCallsShareOneConnection) {
  Context ctx;
  int before = server_->Connections();
  for (int i = 0; i < 20; i++) {
    auto resp = client_.Do(ctx, Post("/echo", "x"));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
  }
  // The server's count includes connections from other tests, hence the difference. The engine is
  // new, so its own count can be checked as an absolute 1.
  EXPECT_EQ(server_->Connections() - before, 1);
  EXPECT_EQ(engine_->GetStats().connections_opened, 1u);
}

TEST_F(EngineTest, ConcurrentCallsMultiplexOnOneConnection) {
  Context ctx;
  // Opens the connection in advance. Otherwise the eight calls could start while none exists yet,
  // and the test would depend on how they race.
  ASSERT_TRUE(client_.Do(ctx, Post("/echo", "warm")).ok());
  int before = server_->Connections();
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; i++) {
    // std::launch::async forces separate threads. The default policy may defer a call until get(),
    // which would run them one after another.
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = client_.Do(ctx, Post("/echo", "x"));
      return r.ok() && r->status == 200;
    }));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get());
  EXPECT_EQ(server_->Connections(), before);
}

TEST_F(EngineTest, LargeBodiesGoOverHTTP1) {
  // The sizes straddle the switch: a body of 4096 bytes still goes over HTTP/2, and one byte more
  // moves the upload to HTTP/1.1.
  struct Case {
    size_t size;
    const char* version;
  } cases[] = {{10, "2.0"}, {4096, "2.0"}, {4097, "1.1"}, {1 << 20, "1.1"}};
  Context ctx;
  for (const Case& c : cases) {
    auto resp = client_.Do(ctx, Post("/upload", std::string(c.size, 'u')));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    auto got = nlohmann::json::parse(resp->body);
    EXPECT_EQ(got["len"], c.size);
    EXPECT_EQ(got["httpVersion"], c.version) << c.size;
  }
}

// A shared body is sent as it is; the caller gets its last reference back by the time the call
// returns (a large upload is then freed on the caller's thread, not later on the engine's), and
// http1 forces HTTP/1.1 whatever the size.
TEST_F(EngineTest, SharedBodiesAndForcedHTTP1) {
  struct Case {
    size_t size;
    bool http1;
    const char* version;
  } cases[] = {{10, false, "2.0"}, {10, true, "1.1"}, {1 << 20, false, "1.1"}};
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto body = std::make_shared<const std::string>(c.size, 's');
    // This text is 33 bytes long, so the length of 10 expected in the first two cases would not
    // match if it were sent in place of the shared body.
    Request req = Post("/upload", "ignored when a shared body is set");
    req.shared_body = body;
    req.http1 = c.http1;
    // The move hands over the request's reference to the body. If req kept its copy, the count
    // checked below would be 2 even after the engine had let go.
    auto resp = client_.Do(ctx, std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    auto got = nlohmann::json::parse(resp->body);
    EXPECT_EQ(got["len"], c.size);
    EXPECT_EQ(got["httpVersion"], c.version);
    EXPECT_EQ(body.use_count(), 1);
  }
}

// Send returns once the headers are in, so status and headers can be read while the server still
// holds back the rest of the body. Closing early then has to end the transfer.
TEST_F(EngineTest, HeadersArriveBeforeTheBody) {
  Context ctx;
  auto resp = client_.Send(ctx, Post("/slowbody", ""));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->Header("x-early"), "yes");
  char buf[16];
  auto n = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first");
  (*resp)->Close();
  resp->reset();
  // The transfer may leave the engine's count a little after the close, so this polls for up to
  // about one second before the check.
  for (int i = 0; i < 100 && engine_->GetStats().active_transfers != 0; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine_->GetStats().active_transfers, 0u);
}

TEST_F(EngineTest, StreamsLargeBodiesToASlowReader) {
  Context ctx;
  const size_t n = 8 << 20;
  Request r;
  r.url = server_->URL("/big?n=" + std::to_string(n));
  auto resp = client_.Send(ctx, r);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  size_t total = 0;
  bool pattern_ok = true;
  std::vector<char> buf(100000);
  while (true) {
    auto k = (*resp)->Read(buf.data(), buf.size());
    ASSERT_TRUE(k.ok()) << k.error().Text();
    // A successful read of zero bytes marks the end of the body.
    if (*k == 0) break;
    // The server fills the body with its offset modulo 251, and total + i is the offset in the
    // whole body. If the first read returns 100000 bytes, the next one must start with 100000 %
    // 251 = 102. As 251 is prime, losing or repeating a power-of-two block shifts the pattern:
    // 16384 bytes would move it by 69.
    for (size_t i = 0; i < *k; i++)
      pattern_ok &= static_cast<unsigned char>(buf[i]) == (total + i) % 251;
    total += *k;
    if (total < (2u << 20)) std::this_thread::sleep_for(1ms);  // slow at first: pauses kick in
  }
  EXPECT_EQ(total, n);
  EXPECT_TRUE(pattern_ok);
}

// A caller that comes late finds the transfer held back with a full buffer; taking the whole
// body at once must let the transfer go on.
TEST_F(EngineTest, ReadAllAfterTheTransferWasHeldBack) {
  Context ctx;
  const size_t n = 4 << 20;
  Request r;
  r.url = server_->URL("/big?n=" + std::to_string(n));
  // The limit turns a transfer that stays held back into an error from ReadAll instead of a test
  // that hangs.
  auto resp = client_.WithTimeout(10s).Send(ctx, r);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // Nothing is read yet, so the 4 MiB body fills the buffer and the engine pauses the transfer.
  // The loop gives this up to about 10 seconds.
  for (int i = 0; i < 5000 && engine_->GetStats().paused_transfers == 0; i++)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(engine_->GetStats().paused_transfers, 1u);
  auto body = (*resp)->ReadAll();
  ASSERT_TRUE(body.ok()) << body.error().Text();
  ASSERT_EQ(body->size(), n);
  bool pattern_ok = true;
  for (size_t i = 0; i < n; i++) pattern_ok &= static_cast<unsigned char>((*body)[i]) == i % 251;
  EXPECT_TRUE(pattern_ok);
  EXPECT_EQ(engine_->GetStats().paused_transfers, 0u);
}

TEST_F(EngineTest, MalformedStatusLinesFailClearly) {
  struct Case {
    std::string status_line;
    int status;        // of the response when it is accepted
    std::string text;  // the error after `Get "url": ` when ours; empty: libcurl's own refusal
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, ""},
      {"HTTP/1.1 404", 404, ""},
      {"HTTP/2 99999999999999999999 OK", 0, R"(malformed HTTP status code "99999999999999999999")"},
      {"HTTP/2 2000 OK", 0, R"(malformed HTTP status code "2000")"},
      {"HTTP/2 20 OK", 0, R"(malformed HTTP status code "20")"},
      {"HTTP/1.1 200x OK", 0, R"(malformed HTTP status code "200x")"},
      {"HTTP/1.1 2000 OK", 0, ""},
      {"HTTP/1.1 abc", 0, ""},
      {"HTTP/1.1", 0, ""},
  };
  Context ctx;
  for (const Case& c : cases) {
    // A new server for this case answers with the status line under test. The two-byte body
    // matches Content-Length, so an accepted response is complete and a failure comes from the
    // status line.
    nettest::RawHTTPServer raw(c.status_line +
                               "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    Request r;
    r.url = raw.URL("/s");
    auto resp = client_.Do(ctx, r);
    if (c.status != 0) {
      ASSERT_TRUE(resp.ok()) << c.status_line << ": " << resp.error().Text();
      EXPECT_EQ(resp->status, c.status) << c.status_line;
      EXPECT_EQ(resp->body, "ok");
      continue;
    }
    // Records the failure and moves on, so the remaining cases still run and error() isn't asked
    // of a successful result.
    if (resp.ok()) {
      ADD_FAILURE() << c.status_line << " gave status " << resp->status;
      continue;
    }
    EXPECT_TRUE(IsTransportError(resp.error())) << resp.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(resp.error().Text(), "Get \"" + r.url + "\": " + c.text) << c.status_line;
    }
  }
}

TEST_F(EngineTest, ByteCapEndsOversizedBodies) {
  Context ctx;
  Request r;
  r.url = server_->URL("/big?n=100000");
  r.max_body_bytes = 1000;
  auto resp = client_.Do(ctx, r);
  ASSERT_FALSE(resp.ok());
  // The whole text is compared, so the cap's error is expected without the method and URL that
  // transport errors carry in front.
  EXPECT_EQ(resp.error().Text(), "response body exceeds 1000 bytes");
  // The cap is inclusive: a body of exactly 100000 bytes passes a cap of 100000.
  r.max_body_bytes = 100000;
  auto exact = client_.Do(ctx, r);
  ASSERT_TRUE(exact.ok()) << exact.error().Text();
  EXPECT_EQ(exact->body.size(), 100000u);
}

TEST_F(EngineTest, ClientTimeLimitOnTheContextClock) {
  base::ManualClock clock;
  Context root = Context::Background(clock);
  Client limited = client_.WithTimeout(30s);
  auto call = std::async(std::launch::async, [&] { return limited.Do(root, Post("/hang", "")); });
  // The call must have set its timer before the clock moves. If the clock advanced 29 s first, the
  // limit would start there and end at 59 s, while this test stops at 30 s.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  // This waits in real time: at 29 s on the manual clock the call must still be pending. The next
  // second reaches the limit exactly.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto resp = call.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kDeadlineExceeded));
  EXPECT_TRUE(IsTransportError(resp.error()));
  EXPECT_EQ(resp.error().Text(),
            "Post \"" + server_->URL("/hang") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// The client's limit covers the body as well as the headers. Here it runs out after Send has
// returned, so the error surfaces in ReadAll, with wording of its own for this phase.
TEST_F(EngineTest, ClientTimeLimitWhileReadingTheBody) {
  base::ManualClock clock;
  Context root = Context::Background(clock);
  auto resp = client_.WithTimeout(30s).Send(root, Post("/slowbody", ""));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  clock.Advance(30s);
  auto body = (*resp)->ReadAll();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(base::Is(body.error(), base::kDeadlineExceeded));
  EXPECT_TRUE(IsTransportError(body.error()));
  EXPECT_EQ(body.error().Text(), "Post \"" + server_->URL("/slowbody") +
                                     "\": context deadline exceeded (Client.Timeout or context "
                                     "cancellation while reading body)");
}

// Timing: on the system clock the engine loop keeps the client's time limit itself.
TEST_F(EngineTest, TimingClientTimeLimitOnTheSystemClock) {
  Context ctx;
  auto t0 = std::chrono::steady_clock::now();
  auto resp = client_.WithTimeout(300ms).Do(ctx, Post("/hang", ""));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kDeadlineExceeded));
  EXPECT_NE(resp.error().Text().find("Client.Timeout exceeded"), std::string::npos);
  // The lower bound leaves 10 ms of tolerance below the 300 ms limit; the upper one is wide, so a
  // busy machine doesn't fail the test.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(engine_->GetStats().active_transfers, 0u);
  // The headers came in time, the body did not.
  auto slow = client_.WithTimeout(500ms).Send(ctx, Post("/slowbody", ""));
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  auto body = (*slow)->ReadAll();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(base::Is(body.error(), base::kDeadlineExceeded));
  EXPECT_NE(body.error().Text().find("(Client.Timeout or context cancellation while reading body)"),
            std::string::npos)
      << body.error().Text();
  // A call that finishes in time is unaffected, also when the handle is reused.
  EXPECT_TRUE(client_.WithTimeout(5s).Do(ctx, Post("/echo", "")).ok());
}

// The four requests differ in method, body and headers, so something left on a reused handle would
// show up in the next one: a body on the GET, x-first after the POST, or x-third after the PUT.
TEST_F(EngineTest, ReusedHandlesForgetThePreviousRequest) {
  Context ctx;
  ASSERT_TRUE(client_.Do(ctx, Post("/echo", "body", {{"X-First", "1"}})).ok());
  Request get;
  get.url = server_->URL("/echo");
  ASSERT_TRUE(client_.Do(ctx, get).ok());
  Request put = Post("/echo", "", {{"X-Third", "3"}});
  put.method = "PUT";
  ASSERT_TRUE(client_.Do(ctx, put).ok());
  ASSERT_TRUE(client_.Do(ctx, Post("/echo", "again")).ok());
  auto log = server_->Log();
  ASSERT_EQ(log.size(), 4u);
  // Joins the header names into one string for a substring search. The searches use lower case
  // because HTTP/2 carries names that way.
  auto names = [](const nlohmann::json& req) {
    std::string all;
    for (auto& h : req["headers"]) all += std::string(h[0]) + ",";
    return all;
  };
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["body"], "");
  EXPECT_EQ(names(log[1]).find("x-first"), std::string::npos);
  EXPECT_EQ(log[2]["method"], "PUT");
  EXPECT_NE(names(log[2]).find("x-third"), std::string::npos);
  EXPECT_EQ(log[3]["method"], "POST");
  EXPECT_EQ(nettest::FromBase64(log[3]["body"]), "again");
  EXPECT_EQ(names(log[3]).find("x-third"), std::string::npos);
}

TEST_F(EngineTest, ContextDeadlineEndsTheRequest) {
  base::ManualClock clock;
  Context root = Context::Background(clock);
  auto [ctx, cancel] = base::WithTimeout(root, 5s);
  base::ScopedCancel release(cancel);
  auto call =
      std::async(std::launch::async, [&, c = ctx] { return client_.Do(c, Post("/hang", "")); });
  // The deadline was fixed at 5 s when the context was made, so the clock may move before or after
  // the request gets going. The error lacks the Client.Timeout note, since the client has no limit
  // of its own here.
  clock.Advance(5s);
  auto resp = call.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kDeadlineExceeded));
  EXPECT_EQ(resp.error().Text(),
            "Post \"" + server_->URL("/hang") + "\": context deadline exceeded");
}

// Timing: cancellation must end a request under way within 100 ms and leave no transfer or
// connection behind.
TEST_F(EngineTest, TimingCancelMidRequestReturnsPromptlyAndLeaksNothing) {
  Context ctx;
  ASSERT_TRUE(client_.Do(ctx, Post("/echo", "warm")).ok());
  // Taken after the warm-up call, so the connection it opened is part of the baseline.
  int conns = server_->Connections();
  for (int round = 0; round < 3; round++) {
    auto [rctx, cancel] = base::WithCancel(ctx);
    auto call =
        std::async(std::launch::async, [&, c = rctx] { return client_.Do(c, Post("/hang", "")); });
    // Wait until the server holds the request.
    for (int i = 0; i < 500 && server_->Log().empty(); i++) std::this_thread::sleep_for(2ms);
    auto t0 = std::chrono::steady_clock::now();
    cancel();
    auto resp = call.get();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), base::kCanceled));
    EXPECT_TRUE(IsTransportError(resp.error()));
    EXPECT_LT(took, 100ms);
    EXPECT_EQ(engine_->GetStats().active_transfers, 0u);
  }
  ASSERT_TRUE(client_.Do(ctx, Post("/echo", "after")).ok());
  // The call after the cancelled rounds must find the old connection usable. Ending a request by
  // dropping its connection would raise this count.
  EXPECT_EQ(server_->Connections(), conns);
}

// The context is cancelled before the call starts, and the result must have the same error kind
// and transport marker as a cancellation under way.
TEST_F(EngineTest, CancelledContextFailsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(Context());
  cancel();
  auto resp = client_.Do(ctx, Post("/echo", ""));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kCanceled));
  EXPECT_TRUE(IsTransportError(resp.error()));
}

TEST_F(EngineTest, TransportFailuresCarryTheMarker) {
  // Built from default options, this engine doesn't accept the test server's certificate, which
  // the fixture's engine does.
  auto untrusting = Engine::New({});
  ASSERT_TRUE(untrusting.ok());
  Context ctx;
  struct Case {
    std::shared_ptr<Engine> engine;
    std::string url;
    const char* needle;
  } cases[] = {
      {*untrusting, server_->URL("/echo"), "certificate"},
      {engine_, "https://127.0.0.1:" + std::to_string(nettest::FreePort()) + "/",
       "Failed to connect"},
      {engine_, "https://name.that.does.not.resolve.invalid/", "resolve"},
  };
  // The three cases fail at different stages: certificate check, TCP connect and name lookup. The
  // .invalid domain is reserved, so it cannot resolve.
  for (const Case& c : cases) {
    Request r;
    r.url = c.url;
    auto resp = Client(c.engine).Do(ctx, r);
    ASSERT_FALSE(resp.ok()) << c.url;
    EXPECT_TRUE(IsTransportError(resp.error())) << resp.error().Text();
    EXPECT_NE(resp.error().Text().find(c.needle), std::string::npos) << resp.error().Text();
    // rfind with position 0 can match just at the start, which makes this a prefix test for the
    // method and URL.
    EXPECT_EQ(resp.error().Text().rfind("Get \"" + c.url + "\": ", 0), 0u) << resp.error().Text();
  }
}

TEST_F(EngineTest, EnvironmentProxiesAreIgnored) {
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  // Set before the engine is created, so both its construction and its requests run with them
  // present. Going through this proxy address would make the calls fail.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  // An exemption list naming the local host would let the calls bypass the proxy and pass for the
  // wrong reason.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto engine = nettest::NewTestEngine();
  Context ctx;
  auto resp = Client(engine).Do(ctx, Post("/echo", "direct"));
  Request dr;
  dr.method = "POST";
  dr.url = server_->URL("/duplex?mode=end");
  dr.body = "ping";
  auto stream = Client(engine).OpenDuplex(ctx, dr);
  // Comes before the assertions: ASSERT_TRUE returns from the test on failure, and the variables
  // would then stay set for later tests in this process.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  EXPECT_EQ((*stream)->status(), 200);
}

TEST_F(EngineTest, BadCAFileIsRejected) {
  EngineOptions opt;
  opt.ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(Engine::New(opt).ok());
  // This file exists but holds no certificate, so it takes a different path from the missing file
  // above: reading succeeds and the search for PEM data fails.
  opt.ca_file = nettest::TestCerts().dir + "/ext.cnf";
  auto e = Engine::New(opt);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Text().find("no PEM certificate"), std::string::npos);
}

TEST_F(EngineTest, ValidateURL) {
  EXPECT_TRUE(ValidateURL("https://host/path").ok());
  EXPECT_TRUE(ValidateURL("http://127.0.0.1:8080/").ok());
  EXPECT_FALSE(ValidateURL("ftp://host/").ok());
  EXPECT_FALSE(ValidateURL("not a url").ok());
  EXPECT_FALSE(ValidateURL("").ok());
  // The port 8x makes the URL invalid, and the error text quotes the URL. The user name may appear
  // there, but the password must be replaced by xxxxx.
  Error withUser = ValidateURL("http://alice:hunter2@h:8x/");
  ASSERT_FALSE(withUser.ok());
  EXPECT_EQ(withUser.Text().find("hunter2"), std::string::npos) << withUser.Text();
  EXPECT_NE(withUser.Text().find("alice:xxxxx@h"), std::string::npos) << withUser.Text();
}

// Timing: 5 MB through a relay that adds 100 ms of round trip must cost little client CPU.
TEST_F(EngineTest, TimingUploadOverSlowLinkIsCheap) {
  // The relay's 50 ms delay applies in both directions, which gives the 100 ms round trip.
  int relay =
      server_->Cmd({{"cmd", "relay"}, {"target", server_->port()}, {"delayMs", 50}})["port"];
  Context ctx;
  Request r =
      Post("/upload", std::string(5 << 20, 'o'), {{"Content-Type", "application/octet-stream"}});
  r.url = "https://127.0.0.1:" + std::to_string(relay) + "/upload";
  // Measures processor time, not elapsed time: waiting for the link costs almost nothing here,
  // whereas a loop that spins while the socket is full would show.
  double cpu0 = nettest::ProcessCPUSeconds();
  auto resp = client_.Do(ctx, r);
  double cpu = nettest::ProcessCPUSeconds() - cpu0;
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto got = nlohmann::json::parse(resp->body);
  EXPECT_EQ(got["len"], 5 << 20);
  // 5 MiB is far above the 4096-byte limit for HTTP/2 uploads, so this transfer runs over
  // HTTP/1.1.
  EXPECT_EQ(got["httpVersion"], "1.1");
  // The budget is 0.2 CPU seconds, scaled up for builds that run slower under a sanitizer.
  EXPECT_LT(cpu, 0.2 * nettest::kSanitizerSlowdown) << "client CPU for the upload";
  RecordProperty("upload_cpu_ms", static_cast<int>(cpu * 1000));
}

}  // namespace
}  // namespace ferrovane::net
