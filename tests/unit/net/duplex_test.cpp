// The full-duplex HTTP/2 stream against the node:http2 server, directly and through real proxies.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/context.h"
#include "net/engine.h"
#include "test_env.h"

namespace ferrovane::net {
namespace {

using nettest::TestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `first` is the body the stream is opened with; later bytes go through Write. The mode in the
// URL's query selects how the test server answers.
Request DuplexRequest(const std::string& url, std::string first = "") {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/octet-stream"}, {"x-line-access", "token"}};
  r.body = std::move(first);
  return r;
}

// Reads exactly n bytes (or fails the test).
std::string ReadExactly(DuplexStream& s, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // The cap at n - out.size() leaves bytes beyond n in the stream for the next read, so tests
    // can go through a reply frame by frame.
    auto k = s.Read(buf, std::min(sizeof buf, n - out.size()));
    // A read of 0 bytes is the regular end of the stream. ADD_FAILURE does not stop the test, so
    // the caller goes on with the shorter string and its comparison fails as well.
    if (!k.ok() || *k == 0) {
      ADD_FAILURE() << "stream ended after " << out.size() << " of " << n << " bytes"
                    << (k.ok() ? "" : ": " + k.error().Text());
      break;
    }
    out.append(buf, *k);
  }
  return out;
}

enum class Route { kDirect, kSocks5, kHTTPConnect };

// Members are destroyed in reverse order, so this reference to the engine is given up before the
// proxy that its connections run through.
struct RouteEnv {
  std::unique_ptr<nettest::Proxy> proxy;
  std::shared_ptr<Engine> engine;
};

// When a proxy doesn't start, its pointer stays null and opt.proxy stays unset, so the engine
// would connect directly. Callers must check the pointer, as RouteTest::SetUp does.
RouteEnv MakeRoute(Route r) {
  RouteEnv env;
  EngineOptions opt;
  if (r == Route::kSocks5) {
    env.proxy = nettest::StartSocks5("fv-user", "fv-pass");
    if (env.proxy)
      opt.proxy = ProxyConfig{ProxyScheme::kSOCKS5, "127.0.0.1",
                              static_cast<uint16_t>(env.proxy->port), "fv-user", "fv-pass"};
  } else if (r == Route::kHTTPConnect) {
    env.proxy = nettest::StartHTTPProxy("fv-user", "fv-pass");
    if (env.proxy)
      opt.proxy = ProxyConfig{ProxyScheme::kHTTP, "127.0.0.1",
                              static_cast<uint16_t>(env.proxy->port), "fv-user", "fv-pass"};
  }
  env.engine = nettest::NewTestEngine(opt);
  return env;
}

class RouteTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    server_ = &TestServer::Get();
    env_ = MakeRoute(GetParam());
    // Without this check a route whose proxy failed to start would run directly and pass without
    // having tested any proxy.
    if (GetParam() != Route::kDirect) {
      ASSERT_NE(env_.proxy, nullptr) << "proxy did not start";
    }
    client_ = Client(env_.engine);
  }
  TestServer* server_ = nullptr;
  RouteEnv env_;
  Client client_;
};

TEST_P(RouteTest, GatewayCall) {
  Context ctx;
  Request r = DuplexRequest(server_->URL("/echo"), "call");
  auto resp = client_.Do(ctx, r);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // The version is the one the server saw, so it shows that HTTP/2 is spoken end to end, also
  // inside a proxy's tunnel.
  EXPECT_EQ(nlohmann::json::parse(resp->body)["httpVersion"], "2.0");
}

// Timing: a frame written while the response streams comes back within 50 ms.
TEST_P(RouteTest, TimingDuplexEchoesWhileStreaming) {
  Context ctx;
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=echo"), "hello"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DuplexStream& st = **s;
  EXPECT_EQ(st.status(), 200);
  EXPECT_EQ(st.Header("x-mode"), "echo");
  // The opening body has to be read first; otherwise "hello" would be taken for the start of the
  // first frame's echo.
  EXPECT_EQ(ReadExactly(st, 5), "hello");
  // A scheduling hiccup on a loaded machine may delay one echo; a stuck or spinning stream
  // delays them all, or for seconds.
  int fast = 0;
  auto slowest = Clock::duration::zero();
  const int rounds = 20;
  for (int i = 0; i < rounds; i++) {
    std::string frame = "frame-" + std::to_string(i);
    auto t0 = Clock::now();
    ASSERT_TRUE(st.Write(ctx, frame).ok());
    EXPECT_EQ(ReadExactly(st, frame.size()), frame);
    auto took = Clock::now() - t0;
    // The comparison counts as 0 or 1.
    fast += took < 50ms;
    slowest = std::max(slowest, took);
  }
  // 20 * 9 / 10 is 18, so up to two echoes may be slow, as long as each stays under the one-second
  // limit below.
  EXPECT_GE(fast, rounds * 9 / 10) << "echoes under 50 ms";
  EXPECT_LT(slowest, 1s);
  RecordProperty(
      "slowest_echo_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
  // Closing the request side lets the echo server finish its reply, which the client must see as a
  // read of 0 and not as an error.
  st.CloseWrite();
  char c;
  auto end = st.Read(&c, 1);
  ASSERT_TRUE(end.ok()) << end.error().Text();
  EXPECT_EQ(*end, 0u);
}

TEST_P(RouteTest, DuplexLargeReplyWithFlowControl) {
  Context ctx;
  const size_t n = 6 << 20;
  auto s = client_.OpenDuplex(
      ctx, DuplexRequest(server_->URL("/duplex?mode=big&n=" + std::to_string(n)), "go"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  size_t total = 0;
  bool ok = true;
  char buf[40000];
  while (true) {
    auto k = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(k.ok()) << k.error().Text();
    if (*k == 0) break;
    // The server's byte at position p is p % 251. As 251 is prime, the pattern does not line up
    // with buffers of a power of two: a lost 16384-byte block would shift it by 69, since 16384 =
    // 65 * 251 + 69.
    for (size_t i = 0; i < *k; i++) ok &= static_cast<unsigned char>(buf[i]) == (total + i) % 251;
    total += *k;
    // The pauses for the first 3 MiB let the reply run into the receive window. After that the
    // reader goes at full speed, so the window also has to open again without losing or repeating
    // a byte.
    if (total < (3u << 20)) std::this_thread::sleep_for(200us);  // a slow reader at first
  }
  EXPECT_EQ(total, n);
  EXPECT_TRUE(ok);
}

// Runs the three TEST_P bodies once for each route, nine tests in all. The names replace the
// default numbers in the test names, where googletest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Routes, RouteTest,
                         ::testing::Values(Route::kDirect, Route::kSocks5, Route::kHTTPConnect),
                         [](const auto& info) {
                           switch (info.param) {
                             case Route::kDirect:
                               return "Direct";
                             case Route::kSocks5:
                               return "Socks5";
                             default:
                               return "HTTPConnect";
                           }
                         });

class DuplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &TestServer::Get();
    engine_ = nettest::NewTestEngine();
    client_ = Client(engine_);
  }
  // Closing a stream is finished on the engine's thread, so its count may still be above 0 when
  // the closing call returns. Polls for up to 200 * 5 ms, one second, before the check. Streams
  // the test still holds open would keep it from reaching 0.
  void WaitNoStreams() {
    for (int i = 0; i < 200 && engine_->GetStats().active_streams != 0; i++)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(engine_->GetStats().active_streams, 0u);
  }
  TestServer* server_ = nullptr;
  std::shared_ptr<Engine> engine_;
  Client client_;
};

// Timing: an open, idle stream costs (next to) no CPU. FERROVANE_IDLE_SECONDS=60 runs the long
// form.
TEST_F(DuplexTest, TimingIdleStreamDoesNotSpin) {
  Context ctx;
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=echo"), "x"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Waiting for the first echo puts connection set-up and the TLS handshake before the
  // measurement.
  EXPECT_EQ(ReadExactly(**s, 1), "x");
  double seconds = 2;
  if (const char* env = std::getenv("FERROVANE_IDLE_SECONDS")) seconds = std::atof(env);
  // This is the CPU time of the whole process, so the engine's thread is counted along with the
  // test's own.
  double cpu0 = nettest::ProcessCPUSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // A sleep may last longer than asked, so the share is taken over the time that really passed.
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double share = (nettest::ProcessCPUSeconds() - cpu0) / wall;
  // Over the default two seconds, 1 % allows 20 ms of CPU time, multiplied by the slowdown factor
  // for sanitizer builds.
  EXPECT_LT(share, 0.01 * nettest::kSanitizerSlowdown) << "CPU share of one core while idle";
  RecordProperty("idle_cpu_permille", static_cast<int>(share * 1000));
  // Still alive afterwards.
  ASSERT_TRUE((*s)->Write(ctx, "y").ok());
  EXPECT_EQ(ReadExactly(**s, 1), "y");
}

// Timing: a server that stops reading exhausts the send window; the writer blocks without
// spinning, and every queued byte arrives once the server reads again.
TEST_F(DuplexTest, TimingBlockedWindowNeitherSpinsNorLosesBytes) {
  Context ctx;
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=stall")));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DuplexStream& st = **s;
  // Both values are written by the writer thread and read by the test's thread while it runs,
  // hence the atomics.
  std::atomic<size_t> written{0};
  std::atomic<bool> writing{true};
  const std::string chunk(16 << 10, 'w');
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; i++) {  // 1 MiB, far beyond the windows and the queue
      // A failed write leaves `writing` true, which looks like a blocked writer at first; the
      // check of writer.get() further down tells the two apart.
      if (!st.Write(ctx, chunk).ok()) return false;
      written += chunk.size();
    }
    writing = false;
    st.CloseWrite();
    return true;
  });
  // Wait for the writer to block.
  size_t last = 0;
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(20ms);
    // No progress within 20 ms counts as blocked. `i > 5` puts the earliest exit at the seventh
    // round, about 140 ms in, because a writer that has not begun yet also shows an unchanged 0.
    if (written == last && i > 5) break;
    last = written;
  }
  ASSERT_TRUE(writing) << "the writer never blocked";
  double cpu0 = nettest::ProcessCPUSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(1500ms);
  double share = (nettest::ProcessCPUSeconds() - cpu0) /
                 std::chrono::duration<double>(Clock::now() - t0).count();
  // Over 1.5 seconds, 5 % is 75 ms of CPU time; a thread polling for window space would use up far
  // more.
  EXPECT_LT(share, 0.05 * nettest::kSanitizerSlowdown)
      << "CPU share while the send window is exhausted";
  RecordProperty("blocked_cpu_permille", static_cast<int>(share * 1000));
  server_->Cmd({{"cmd", "resume"}});
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(ReadExactly(st, 4), "done");
  auto state = server_->Cmd({{"cmd", "stall"}});
  // 64 * 16384 = 1048576 bytes: what was queued while the window was shut has to arrive once, with
  // no byte missing or doubled.
  EXPECT_EQ(state["bytes"].get<size_t>(), 64 * chunk.size());
  // The server also saw the request end, so CloseWrite took effect behind the queued data and did
  // not cut it off.
  EXPECT_TRUE(state["ended"].get<bool>());
}

// A write that needs no wait goes out at once; one that would wait is refused whole, and what was
// taken arrives once the server reads again.
TEST_F(DuplexTest, TryWriteTakesWhatNeedsNoWaitAndNothingElse) {
  Context ctx;
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=stall")));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DuplexStream& st = **s;
  const std::string chunk(16 << 10, 't');
  size_t taken = 0;
  bool refused = false;
  for (int i = 0; i < 1024 && !refused; i++) {  // 16 MiB, far beyond the windows and the queue
    if (st.TryWrite(chunk)) {
      // Only accepted chunks are counted. The server's total is compared with this sum, so a
      // refused chunk that had gone out in part would show up as extra bytes.
      taken += chunk.size();
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "a stalled peer never made a write wait";
  server_->Cmd({{"cmd", "resume"}});
  st.CloseWrite();
  // Here false has another reason than a full queue: after CloseWrite no write can succeed any
  // more, so repeating the call would not help.
  EXPECT_FALSE(st.TryWrite("x")) << "the request body is closed";
  EXPECT_EQ(ReadExactly(st, 4), "done");
  auto state = server_->Cmd({{"cmd", "stall"}});
  EXPECT_EQ(state["bytes"].get<size_t>(), taken);
}

// Timing: cancelling the context ends both directions at once.
TEST_F(DuplexTest, TimingCancelEndsBothDirections) {
  auto [ctx, cancel] = base::WithCancel(Context());
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=echo"), "a"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DuplexStream& st = **s;
  EXPECT_EQ(ReadExactly(st, 1), "a");
  // The echo of "a" has been read and nothing else was sent, so this read has no data and has to
  // wait until the cancellation ends it.
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return st.Read(buf, sizeof buf);
  });
  // Gives the other thread time to get into Read, so that the cancellation meets a waiting reader.
  std::this_thread::sleep_for(50ms);
  auto t0 = Clock::now();
  cancel();
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 100ms);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  // The error answers to both questions: callers can recognise their own cancellation, and code
  // that only sorts out transport errors still catches it.
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_TRUE(IsTransportError(r.error()));
  // A fresh context that was not cancelled shows that the write fails because the stream is
  // closed, not because of the context passed to it.
  Context other;
  EXPECT_TRUE(base::Is(st.Write(other, "b"), kErrClosedPipe));
  WaitNoStreams();
}

TEST_F(DuplexTest, ServerEndingTheStreamIsSeenAtOnce) {
  Context ctx;
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=end"), "bye"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ReadExactly(**s, 3), "bye");
  auto t0 = Clock::now();
  char c;
  auto r = (*s)->Read(&c, 1);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The client has not closed its own side, yet the server's end alone is enough for a clean read
  // of 0.
  EXPECT_EQ(*r, 0u);
  EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST_F(DuplexTest, CloseFromAnotherThreadUnblocksTheReader) {
  Context ctx;
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=echo"), "a"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ReadExactly(**s, 1), "a");
  auto reader = std::async(std::launch::async, [&] {
    char buf[4];
    return (*s)->Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(20ms);
  (*s)->Close();
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  // A local Close gives the waiting reader an error, unlike the 0 it gets when the server ends the
  // stream.
  EXPECT_FALSE(reader.get().ok());
  // The stream may be destroyed only now: the reader's lambda uses it through a reference to s,
  // and the wait above shows that the lambda has finished.
  s->reset();
  WaitNoStreams();
}

// A stream whose context ends while its start is still queued for the engine's thread (as at
// shut-down) ends there, and the engine goes on serving.
TEST_F(DuplexTest, StreamsEndedWhileTheirStartIsQueuedEndCleanly) {
  // The delay before the cancellation runs from 0 to 59 microseconds, five times over, so that it
  // falls at different moments of the stream's start.
  for (int i = 0; i < 300; i++) {
    auto [ctx, cancel] = base::WithCancel(Context());
    // C++17 lambdas can't capture a structured binding by its plain name, so `cancel` is copied
    // into a capture of its own.
    std::thread canceller([cancel = cancel, i] {
      auto until = Clock::now() + std::chrono::microseconds(i % 60);
      // Spins on purpose, since a sleep would overshoot delays of a few microseconds.
      while (Clock::now() < until) {
      }
      cancel();
    });
    // The result is not checked: depending on the moment of the cancellation, the stream may open
    // or fail, and both are right. What counts is that no stream is left over and that the engine
    // still serves the one opened after the loop.
    auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=echo"), "a"));
    canceller.join();
  }
  WaitNoStreams();
  Context ctx;
  auto s =
      Client(engine_, 5s).OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=echo"), "b"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ReadExactly(**s, 1), "b");
}

TEST_F(DuplexTest, NonOKStatusAndFailuresBeforeTheResponse) {
  Context ctx;
  auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=deny")));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // An HTTP error status does not make OpenDuplex fail. The caller gets a stream and has to look
  // at status(), and the body stays readable with its spaces and newline intact.
  EXPECT_EQ((*s)->status(), 401);
  EXPECT_EQ(ReadExactly(**s, 15), "  not allowed \n");
  s->reset();

  // Default options do not include trust in the test server's certificate, so the TLS handshake
  // has to fail and the message has to say why.
  auto untrusting = Engine::New({});
  ASSERT_TRUE(untrusting.ok());
  auto bad = Client(*untrusting).OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex")));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsTransportError(bad.error()));
  EXPECT_NE(bad.error().Text().find("certificate"), std::string::npos) << bad.error().Text();

  // Nothing is expected to listen on a port from FreePort, so the connection is refused before TLS
  // begins.
  auto refused = client_.OpenDuplex(
      ctx, DuplexRequest("https://127.0.0.1:" + std::to_string(nettest::FreePort()) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsTransportError(refused.error()));

  auto plain = client_.OpenDuplex(ctx, DuplexRequest("http://127.0.0.1/"));
  EXPECT_FALSE(plain.ok());
  WaitNoStreams();
}

TEST_F(DuplexTest, ManyStreamsAtOnce) {
  Context ctx;
  std::vector<std::unique_ptr<DuplexStream>> streams;
  for (int i = 0; i < 6; i++) {
    auto s = client_.OpenDuplex(ctx, DuplexRequest(server_->URL("/duplex?mode=echo")));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    streams.push_back(std::move(*s));
  }
  // All writes go out before the first read, so the six streams are in use together. Each carries
  // its own number, and an echo delivered to the wrong stream would show the wrong digit.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(streams[i]->Write(ctx, "s" + std::to_string(i)).ok());
  for (int i = 0; i < 6; i++) EXPECT_EQ(ReadExactly(*streams[i], 2), "s" + std::to_string(i));
  streams.clear();
  WaitNoStreams();
}

// socks5h: the target name is resolved by the proxy alone (it runs with a private hosts file).
TEST(ProxyTest, Socks5PassesHostNamesUnresolved) {
  if (!nettest::CanOverrideHosts()) GTEST_SKIP() << "no mount namespaces for a private hosts file";
  std::string hosts = nettest::TestCerts().dir + "/hosts";
  {
    // The inner block closes the file, and so flushes it, before the proxy is started with it.
    std::ofstream f(hosts);
    f << "127.0.0.1 localhost\n127.0.0.1 " << nettest::kProxyOnlyHost << "\n";
  }
  auto proxy = nettest::StartSocks5("u", "p", hosts);
  ASSERT_NE(proxy, nullptr);
  TestServer& server = TestServer::Get();
  std::string url = server.URL("/echo", nettest::kProxyOnlyHost);
  Context ctx;
  // Both schemes have to work with a name that only the proxy can resolve, so kSOCKS5 passes the
  // name on just as kSOCKS5H does.
  for (ProxyScheme scheme : {ProxyScheme::kSOCKS5H, ProxyScheme::kSOCKS5}) {
    EngineOptions opt;
    opt.proxy = ProxyConfig{scheme, "127.0.0.1", static_cast<uint16_t>(proxy->port), "u", "p"};
    Client client(nettest::NewTestEngine(opt));
    auto resp = client.Do(ctx, DuplexRequest(url, "x"));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    // The server must see the original name and port as the authority, not the address the proxy
    // found for it.
    EXPECT_EQ(nlohmann::json::parse(resp->body)["authority"],
              std::string(nettest::kProxyOnlyHost) + ":" + std::to_string(server.port()));
    auto s = client.OpenDuplex(
        ctx, DuplexRequest(server.URL("/duplex?mode=echo", nettest::kProxyOnlyHost), "via"));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(ReadExactly(**s, 3), "via");
  }
  // Without the proxy the name does not resolve here.
  auto direct = Client(nettest::NewTestEngine()).Do(ctx, DuplexRequest(url));
  // The counter-check: if the name did resolve on this machine, the successes above would prove
  // nothing about the proxy.
  EXPECT_FALSE(direct.ok());
}

// TLS to the proxy itself: the stream's own TLS then runs inside the proxy's TLS.
TEST(ProxyTest, HTTPSProxyCarriesCallsAndTheStream) {
  TestServer& server = TestServer::Get();
  // The server starts the proxy on request and answers with its port. The password contains a
  // space, so it also has to reach the proxy unchanged.
  int port = server.Cmd({{"cmd", "httpsProxy"}, {"user", "u"}, {"pass", "p w"}})["port"];
  Context ctx;
  EngineOptions opt;
  opt.proxy =
      ProxyConfig{ProxyScheme::kHTTPS, "127.0.0.1", static_cast<uint16_t>(port), "u", "p w"};
  Client client(nettest::NewTestEngine(opt));
  auto resp = client.Do(ctx, DuplexRequest(server.URL("/echo"), "x"));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto s = client.OpenDuplex(ctx, DuplexRequest(server.URL("/duplex?mode=echo"), "tls in tls"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ReadExactly(**s, 10), "tls in tls");
  // 300000 bytes are more than one TLS record can hold (16384 bytes of content), so the data
  // crosses both TLS layers in at least 19 records each way.
  std::string big(300000, 'z');
  ASSERT_TRUE((*s)->Write(ctx, big).ok());
  EXPECT_EQ(ReadExactly(**s, big.size()), big);

  // The new password goes into a new engine, which has no pooled connection from the client that
  // was let in.
  opt.proxy->password = "wrong";
  Client denied(nettest::NewTestEngine(opt));
  auto no = denied.Do(ctx, DuplexRequest(server.URL("/echo")));
  ASSERT_FALSE(no.ok());
  EXPECT_TRUE(IsTransportError(no.error()));
  auto nos = denied.OpenDuplex(ctx, DuplexRequest(server.URL("/duplex")));
  ASSERT_FALSE(nos.ok());
  EXPECT_TRUE(IsTransportError(nos.error()));
}

TEST(ProxyTest, WrongCredentialsFail) {
  auto socks = nettest::StartSocks5("u", "p");
  auto http = nettest::StartHTTPProxy("u", "p");
  ASSERT_NE(socks, nullptr);
  ASSERT_NE(http, nullptr);
  Context ctx;
  TestServer& server = TestServer::Get();
  // Both proxies run correctly and differ from the engine's settings only in the password. Their
  // refusal must come out as a transport error for the plain call as well as for the stream, and
  // not as a response with a status.
  for (auto [scheme, port] :
       {std::pair{ProxyScheme::kSOCKS5, socks->port}, std::pair{ProxyScheme::kHTTP, http->port}}) {
    EngineOptions opt;
    opt.proxy = ProxyConfig{scheme, "127.0.0.1", static_cast<uint16_t>(port), "u", "wrong"};
    Client client(nettest::NewTestEngine(opt));
    auto resp = client.Do(ctx, DuplexRequest(server.URL("/echo")));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(IsTransportError(resp.error())) << resp.error().Text();
    auto s = client.OpenDuplex(ctx, DuplexRequest(server.URL("/duplex")));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(IsTransportError(s.error())) << s.error().Text();
  }
}

}  // namespace
}  // namespace ferrovane::net

namespace ferrovane::net {
namespace {

// Heap in use over every malloc arena, with the blocks mapped on their own.
size_t HeapInUse() {
  // mallinfo2 has size_t fields, where the older mallinfo counts in int and wraps on large heaps.
  // Blocks that malloc maps on their own appear only in hblkhd, so both fields have to be added.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// An engine with a gateway call over TLS (its connection stays in the pool) and an open stream,
// directly and through a proxy spoken to over TLS: the system's trust anchors must not be parsed
// whole into every TLS context, which cost close to 1 MB each.
TEST(TrustStoreTest, ConnectionsDoNotEachHoldTheSystemBundle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep the heap out of mallinfo2";
#endif
  TestServer& server = TestServer::Get();
  int proxyPort = server.Cmd({{"cmd", "httpsProxy"}, {"user", "u"}, {"pass", "p"}})["port"];
  // Returns the engine together with the stream so that the caller can keep the pooled connection
  // and the stream's connection alive. The checks inside are EXPECT ones because googletest's
  // ASSERT macros need a function that returns void.
  auto connect = [&](const EngineOptions& opt) {
    auto engine = nettest::NewTestEngine(opt);
    Context ctx;
    Client client(engine, 10s);
    auto resp = client.Do(ctx, DuplexRequest(server.URL("/echo"), "call"));
    EXPECT_TRUE(resp.ok()) << resp.error().Text();
    auto s = client.OpenDuplex(ctx, DuplexRequest(server.URL("/duplex?mode=echo"), "a"));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    // Both return statements must give the same pair type for the lambda's return type to be
    // deduced, hence an empty unique_ptr with its type spelled out.
    if (!s.ok()) return std::pair(engine, std::unique_ptr<DuplexStream>());
    EXPECT_EQ(ReadExactly(**s, 1), "a");
    return std::pair(engine, std::move(*s));
  };
  struct Case {
    const char* name;
    std::optional<ProxyConfig> proxy;
  } cases[] = {
      {"direct", std::nullopt},
      {"https proxy",
       ProxyConfig{ProxyScheme::kHTTPS, "127.0.0.1", static_cast<uint16_t>(proxyPort), "u", "p"}},
  };
  for (const Case& c : cases) {
    EngineOptions opt;
    opt.proxy = c.proxy;
    // A first engine sets up what TLS keeps once per process.
    connect(opt);
    size_t before = HeapInUse();
    // Has to stay in scope until the heap is read again; a discarded result would free the
    // connections that are to be measured.
    auto held = connect(opt);
    size_t grown = HeapInUse() - before;
    // 700 << 10 is 716800 bytes, less than the nearly 1 MB that one fully parsed set of trust
    // anchors takes, so a single such copy in either connection breaks the limit.
    EXPECT_LT(grown, 700u << 10) << c.name << ": " << grown << " bytes for one call and one stream";
  }
}

}  // namespace
}  // namespace ferrovane::net
