// Request-line handling: framing, request parsing, parameter decoding, the method table's answers
// without an account, response encoding, and state.json reading. Every output line must be valid
// JSON and nothing may crash, hang or leak.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "bridge/bridge.h"
#include "bridge/record.h"
#include "bridge/rpc.h"
#include "bridge/store.h"
#include "json_oracle.h"

using namespace ferrovane;
using fuzz::AcceptJson;

namespace {

class NullSink final : public bridge::Sink {
 public:
  bool Write(std::string_view data) override {
    if (!data.empty() && !AcceptJson(data.substr(0, data.size() - 1))) std::abort();
    return true;
  }
};

std::shared_ptr<bridge::Bridge> TheBridge() {
  static std::shared_ptr<bridge::Bridge> b = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "rpc_fuzz_data").string();
    auto st = bridge::openStore(dir);
    if (!st.ok()) std::abort();
    bridge::Bridge::Deps deps;
    deps.opt.DataDir = dir;
    deps.out = std::make_shared<bridge::writer>(std::make_shared<NullSink>());
    deps.st = *st;
    deps.logger = std::make_shared<base::Logger>([](std::string_view) {}, base::SystemClock());
    return bridge::Bridge::Create(std::move(deps));
  }();
  return b;
}

void CheckLine(const std::string& line) {
  if (!AcceptJson(line)) std::abort();
}

void HandleOne(std::string_view line) {
  std::optional<bridge::rpcRequest> req = bridge::parseRequest(line);
  if (!req) return;
  if (!req->ID.empty() && !AcceptJson(req->ID)) std::abort();
  if (!req->Params.empty() && base::ValidateJson(req->Params)) std::abort();

  // Every kind of record member.
  std::string s;
  int64_t i = 0;
  bool b = false;
  std::optional<bool> ob;
  std::vector<std::string> list;
  std::map<std::string, std::string> m;
  bridge::RecordDecoder dec("params");
  dec.Str("chatId", &s)
      .Int64("limit", &i)
      .Bool("b", &b)
      .OptBool("remote", &ob)
      .StrList("mids", &list)
      .StrMap("map", &m);
  bridge::HandlerResult outcome = bridge::NoResult();
  if (!req->Params.empty()) {
    if (base::Error err = dec.Decode(req->Params))
      outcome = bridge::NewError("BAD_PARAMS", err.Text());
  }
  CheckLine(bridge::responseLine(req->ID.empty() ? "null" : req->ID, outcome));

  // The method table, for methods that touch neither files nor tasks.
  const std::string& method = req->Method;
  if (method != "logout" && method.rfind("login.", 0) != 0) {
    bridge::HandlerResult r = TheBridge()->handle(method, req->Params);
    CheckLine(bridge::responseLine(req->ID.empty() ? "null" : req->ID, r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? in.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) HandleOne(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  // The same bytes as a state.json: a state that reads back must write and read back the same.
  base::Result<bridge::State> st = bridge::decodeState(in);
  if (st.ok()) {
    std::string again = bridge::encodeState(*st);
    base::Result<bridge::State> back = bridge::decodeState(again);
    if (!back.ok() || !(*back == *st)) std::abort();
  }

  // Compacting valid JSON keeps it valid.
  if (!base::ValidateJson(in) && base::ValidateJson(base::CompactJson(in))) std::abort();
  return 0;
}
