// Request-line handling: framing, request parsing, parameter decoding, the method table's answers
// with a stand-in account, response encoding, and state.json reading. Every output line must be
// valid JSON, the account only ever gets parameters that passed the checks, and nothing may
// crash, hang or leak.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "bridge/account.h"
#include "bridge/bridge.h"
#include "bridge/methods.h"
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

// Answers every account method at once, after checking that the bridge let through only what its
// checks allow.
class CheckedAccount final : public bridge::Account {
 public:
  base::Result<bridge::AccountInfo> Profile(const base::Context&) override {
    return bridge::AccountInfo{"u0123456789abcdef0123456789abcdef", "me", "", "", "", ""};
  }
  bool isLoggedOut() const override { return false; }
  void close() override {}
  void seedRev(const base::Context&) override {}
  void refreshLoop(const base::Context&) override {}
  void health(const base::Context&) override {}
  void listen(const base::Context&) override {}
  base::Result<bridge::Json> ListChats() override { return bridge::Json::array(); }
  base::Result<bridge::Json> Messages(const base::Context&, const std::string& chatId,
                                      const std::string&, int64_t, int64_t limit) override {
    Chat(chatId);
    if (limit == 0) std::abort();
    return bridge::Json::array();
  }
  base::Result<bridge::Json> SendText(const std::string& chatId, const std::string& text,
                                      const std::string&) override {
    Chat(chatId);
    if (bridge::trimSpace(text).empty() || text.size() > 10000) std::abort();
    return bridge::Json::object();
  }
  base::Result<bridge::Json> SendImage(const std::string& chatId,
                                       const std::string& path) override {
    Chat(chatId);
    Absolute(path);
    return bridge::Json::object();
  }
  base::Result<bridge::Json> SendFile(const std::string& chatId, const std::string& path,
                                      const std::string&) override {
    Chat(chatId);
    Absolute(path);
    return bridge::Json::object();
  }
  base::Error MarkRead(const std::string& chatId, const std::string& messageId) override {
    Chat(chatId);
    if (messageId.empty()) std::abort();
    return {};
  }
  base::Result<bridge::MediaFile> FetchMedia(const base::Context&, const std::string& chatId,
                                             const std::string&) override {
    Chat(chatId);
    return bridge::MediaFile{"image/jpeg", "/tmp/m"};
  }
  base::Result<std::string> Avatar(const base::Context&, const std::string&) override {
    return std::string("/tmp/a");
  }
  base::Result<std::string> Sticker(const base::Context&, const std::string&) override {
    return std::string("/tmp/s");
  }
  base::Result<bridge::Json> lookupContacts(const std::vector<std::string>& mids) override {
    if (mids.size() > 500) std::abort();
    return bridge::Json::object();
  }
  base::Error refreshNow(const std::string&) override { return {}; }
  base::Error Logout(const base::Context&) override { return {}; }

 private:
  static void Chat(const std::string& id) {
    if (!bridge::validChatID(id)) std::abort();
  }
  static void Absolute(const std::string& path) {
    if (path.empty() || path[0] != '/') std::abort();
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
    // A manual clock: the account methods' time limits end with their request instead of
    // lingering in the system clock's queue, which reads as a leak after every run.
    static base::ManualClock clock;
    deps.ctx = base::Context::Background(clock);
    deps.newAccount = [](bridge::Bridge&) -> base::Result<std::shared_ptr<bridge::Account>> {
      return std::shared_ptr<bridge::Account>(std::make_shared<CheckedAccount>());
    };
    auto bridge = bridge::Bridge::Create(std::move(deps));
    bridge->startAccount();
    // The start-up task makes it ready; every input then meets the same bridge.
    for (int i = 0; i < 5000 && bridge->stateInfo().Stage != "ready"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (bridge->stateInfo().Stage != "ready") std::abort();
    return bridge;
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
