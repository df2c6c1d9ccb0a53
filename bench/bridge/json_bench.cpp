// Encoding of the host channel's output lines.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "bridge/bridge.h"
#include "bridge/rpc.h"

using namespace ferrovane;

namespace {

// The outcome is built once before the loop, so the timing covers just the turning of a finished
// result into a line. A handler result made from an optional JSON value stands for success.
void BM_PingResponse(benchmark::State& state) {
  bridge::Json result = bridge::Json::object();
  result["ok"] = true;
  result["version"] = bridge::kVersion;
  bridge::HandlerResult outcome = std::optional<bridge::Json>(result);
  for (auto _ : state) benchmark::DoNotOptimize(bridge::responseLine("12345", outcome));
}
BENCHMARK(BM_PingResponse);

void BM_ErrorResponse(benchmark::State& state) {
  // The error outcome goes through the same responseLine call as the success above. The id is
  // passed as JSON text: with its quotes here for a string id, bare digits there for a number.
  bridge::HandlerResult outcome = bridge::NewError("BAD_PARAMS", "chatId and text are required");
  for (auto _ : state) benchmark::DoNotOptimize(bridge::responseLine("\"req-77\"", outcome));
}
BENCHMARK(BM_ErrorResponse);

bridge::StateInfo ReadyState() {
  bridge::StateInfo s;
  s.Stage = "ready";
  s.Link = "connected";
  bridge::AccountInfo a;
  a.Mid = "u0123456789abcdef0123456789abcdef";
  // The angle brackets and ampersand here, and the UTF-8 bytes e2 80 a8 (U+2028) in the status
  // message, give the string writer characters beyond plain letters to deal with.
  a.Name = "Alice <Wonderland> & co";
  a.UserID = "alice";
  a.StatusMessage = "out for lunch \xe2\x80\xa8 back soon";
  a.Picture = "/0h1234abcd";
  a.Email = "alice@example.com";
  s.Account = a;
  s.E2EE = true;
  s.TokenExpiresAt = 1766210000000;
  s.HasCertificate = true;
  s.Email = a.Email;
  s.LoginMethod = "qr";
  s.Version = bridge::kVersion;
  return s;
}

// Building the record and writing the whole notification line, as pushState does.
void BM_StateNotification(benchmark::State& state) {
  bridge::StateInfo s = ReadyState();
  for (auto _ : state) {
    std::string line = R"({"jsonrpc":"2.0","method":"state","params":)";
    base::AppendJson(line, s.toJson(), base::JsonStyle::kChannel);
    line += '}';
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_StateNotification);

// A message-sized notification with a long text, the common case on a busy account.
void BM_MessageNotification(benchmark::State& state) {
  bridge::Json msg = bridge::Json::object();
  msg["id"] = "612345678901234567";
  msg["chatId"] = "c0123456789abcdef0123456789abcdef";
  msg["from"] = "u0123456789abcdef0123456789abcdef";
  msg["createdAt"] = 1766210000000;
  msg["type"] = "text";
  // The tail adds 22 bytes with quotes, angle brackets and an ampersand, so the long plain run
  // still ends in characters an encoder may have to escape.
  msg["text"] = std::string(static_cast<size_t>(state.range(0)), 'x') + " <a href=\"x\">&amp;</a>";
  msg["e2ee"] = true;
  bridge::Json params = bridge::Json::object();
  params["message"] = msg;
  for (auto _ : state) {
    std::string line = R"({"jsonrpc":"2.0","method":"message","params":)";
    base::AppendJson(line, params, base::JsonStyle::kChannel);
    line += '}';
    benchmark::DoNotOptimize(line);
  }
  // The rate counts the x's alone: with Arg(100) each iteration adds 100 bytes, although the line
  // written is longer.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MessageNotification)->Arg(100)->Arg(10000);

void BM_ParseRequest(benchmark::State& state) {
  std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"send.text","params":{"chatId":"u0123456789abcdef0123456789abcdef","text":"hello there"}})";
  for (auto _ : state) benchmark::DoNotOptimize(bridge::parseRequest(line));
}
BENCHMARK(BM_ParseRequest);

}  // namespace

BENCHMARK_MAIN();
