// Sequential small gateway calls over a warm HTTP/2 connection to the loopback test server.
// Counters: calls per second, and process CPU (all threads, engine included) per call in
// microseconds. RawCurl is the same request made by a minimal libcurl program (one easy handle,
// curl_easy_perform), the baseline for the engine's CPU per call.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>

#include "lineproto/line/client.h"
#include "lineproto/thrift/compact.h"
#include "net/engine.h"
#include "test_env.h"

namespace {

using namespace ferrovane;

const std::string& Body() {
  static const std::string body = *thrift::WriteCompactCall(
      "getLastOpRevision", {thrift::Field{1, thrift::Type::kString, std::string("u0123456789")}});
  return body;
}

net::Headers GatewayHeaders() {
  return {{"User-Agent", "Line/26.6.2"},
          {"x-line-application", "ANDROIDSECONDARY\t26.6.2\tAndroid OS\t16"},
          {"Content-Type", "application/x-thrift"},
          {"Accept", "application/x-thrift"},
          {"x-lal", "en_US"},
          {"x-lpv", "1"},
          {"x-lhm", "POST"},
          {"x-line-access", "benchmark-token"}};
}

// Runs fn once per iteration and reports calls/s and process CPU per call.
template <class Fn>
void Measure(benchmark::State& state, Fn&& fn) {
  for (int i = 0; i < 20; i++) fn();  // warm: connection, TLS, HTTP/2 settings
  double cpu0 = nettest::ProcessCPUSeconds();
  auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    if (!fn()) {
      std::fprintf(stderr, "failed after %lld calls\n", static_cast<long long>(n));
      state.SkipWithError("call failed");
      return;
    }
    n++;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = nettest::ProcessCPUSeconds() - cpu0;
  state.counters["calls_per_s"] = static_cast<double>(n) / wall;
  state.counters["cpu_us_per_call"] = cpu * 1e6 / static_cast<double>(n);
}

void BM_EngineCall(benchmark::State& state) {
  auto& server = nettest::TestServer::Get();
  net::Client client(nettest::NewTestEngine(), std::chrono::seconds(30));
  base::Context ctx;
  net::Request req;
  req.method = "POST";
  req.url = server.URL("/small");
  req.headers = GatewayHeaders();
  req.body = Body();
  Measure(state, [&] {
    auto r = client.Do(ctx, req);
    if (!r.ok()) std::fprintf(stderr, "engine call: %s\n", r.error().Text().c_str());
    return r.ok() && r->status == 200 && r->body.size() == 32;
  });
}

void BM_CallThriftRequestPath(benchmark::State& state) {
  // The whole gateway call minus the reply decoding (the test server's reply is no Thrift).
  auto& server = nettest::TestServer::Get();
  line::Client c;
  c.BaseURL = "https://127.0.0.1:" + std::to_string(server.port());
  c.HTTPClient = net::Client(nettest::NewTestEngine(), std::chrono::seconds(30));
  c.AccessToken = "benchmark-token";
  base::Context ctx;
  thrift::FieldList args{thrift::Field{1, thrift::Type::kString, std::string("u0123456789")}};
  Measure(state, [&] {
    auto r = c.callThrift(ctx, "/small", 4, "getLastOpRevision", args, {}, base::Duration::zero());
    // 32 bytes of 0x07 do not decode: the failure proves the whole path ran.
    return !r.ok() && r.error().Text().rfind("decode getLastOpRevision response (len=32)", 0) == 0;
  });
}

struct RawCurl {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  size_t received = 0;
  ~RawCurl() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
};

void BM_RawCurl(benchmark::State& state) {
  auto& server = nettest::TestServer::Get();
  RawCurl c;
  std::string url = server.URL("/small");
  for (const auto& h : GatewayHeaders())
    c.headers = curl_slist_append(c.headers, (h.name + ": " + h.value).c_str());
  c.headers = curl_slist_append(c.headers, "Expect:");
  curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c.easy, CURLOPT_CAINFO, nettest::TestCerts().ca.c_str());
  curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.easy, CURLOPT_POSTFIELDS, Body().data());
  curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body().size()));
  curl_easy_setopt(
      c.easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) {
        *static_cast<size_t*>(user) += size * n;
        return size * n;
      });
  curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &c.received);
  curl_easy_setopt(c.easy, CURLOPT_PROXY, "");
  Measure(state, [&] {
    c.received = 0;
    long code = 0;
    CURLcode rc = curl_easy_perform(c.easy);
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &code);
    bool ok = rc == CURLE_OK;
    if (!ok || code != 200 || c.received != 32)
      std::fprintf(stderr, "raw call: %s, status %ld, %zu bytes\n", curl_easy_strerror(rc), code,
                   c.received);
    return ok && code == 200 && c.received == 32;
  });
}

// Node's HTTP/2 server ends a session after a burst of about 1000 stream resets (libcurl resets
// each finished stream), so every run uses a fresh connection for 900 calls.
BENCHMARK(BM_RawCurl)->UseRealTime()->Iterations(900)->Repetitions(5);
BENCHMARK(BM_EngineCall)->UseRealTime()->Iterations(900)->Repetitions(5);
BENCHMARK(BM_CallThriftRequestPath)->UseRealTime()->Iterations(900)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
