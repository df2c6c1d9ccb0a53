// What the incoming-road tests share: one simulator for the test process (with peers that seal
// with their own implementation), fresh accounts with a stored session, and the bridge as a host
// sees it, either the real binary or the same Run in this process on a manual clock (for exact
// waits).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bridge/rpc.h"
#include "bridge/run.h"
#include "process.h"
#include "support/sim_control.h"
#include "support/sim_process.h"
#include "support/wire_record.h"

namespace ferrovane::incoming {

using json = nlohmann::json;
using namespace std::chrono_literals;

class Sim {
 public:
  static Sim& Get() {
    static std::unique_ptr<Sim> s = [] {
      auto x = std::unique_ptr<Sim>(new Sim());
      testsupport::SimProcess::Options o;
      o.scenario = std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/incoming/scenario.json";
      std::string err;
      if (!x->p.Start(o, &err)) x->error = err;
      return x;
    }();
    return *s;
  }
  json Control(const std::string& op, const json& args = json::object()) {
    return testsupport::ControlJson(p, op, args);
  }
  std::string Mid(const std::string& alias) {
    json u = Control("user", {{"account", alias}});
    return u.is_object() ? u.value("mid", "") : "";
  }
  std::string ChatID(const std::string& alias) {
    json st = Control("state");
    for (const json& c : st["chats"])
      if (c.value("alias", "") == alias) return c["id"];
    return "";
  }
  const testsupport::SimInfo& info() const { return p.info(); }

  testsupport::SimProcess p;
  std::string error;
};

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "fvin.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// A fresh account of the simulator with a stored session in its own data folder.
struct Account {
  std::string alias, mid, token, session;
  TempDir dir;

  // revision: the account's operation revision at the service (0: the simulator picks one).
  static std::unique_ptr<Account> Make(int64_t revision = 0) {
    static std::atomic<int> n{0};
    auto a = std::make_unique<Account>();
    a->alias = "me" + std::to_string(::getpid()) + "x" + std::to_string(++n);
    Sim& s = Sim::Get();
    json spec = {{"alias", a->alias}, {"name", "Mia " + a->alias}, {"keys", 1}};
    if (revision != 0) spec["revision"] = std::to_string(revision);
    s.Control("addUser", spec);
    json tok = s.Control("issueTokens", {{"account", a->alias}});
    json user = s.Control("user", {{"account", a->alias}});
    a->mid = tok["mid"];
    a->token = tok["accessToken"];
    a->session = tok["session"];
    json keys = json::object();
    for (const json& k : user["keys"])
      keys[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"];
    json state = {
        {"mid", a->mid},
        {"accessToken", a->token},
        {"refreshToken", tok["refreshToken"]},
        {"certificate", tok["certificate"]},
        {"durationUntilRefreshSec", std::to_string(tok["durationUntilRefreshSec"].get<int64_t>())},
        {"tokenIssueTimeEpochSec", std::to_string(tok["tokenIssueTimeEpochSec"].get<int64_t>())},
        {"exportedKeyMap", keys},
        {"loginMethod", "qr"}};
    a->WriteState(state);
    return a;
  }
  void WriteState(const json& state) {
    std::string p = dir.path + "/state.json";
    std::ofstream(p) << state.dump(2);
    ::chmod(p.c_str(), 0600);
    ::chmod(dir.path.c_str(), 0700);
  }
  json State() const {
    std::ifstream in(dir.path + "/state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::parse(text, nullptr, false);
  }
};

inline std::vector<std::string> EndpointArgs(const std::string& data) {
  const auto& i = Sim::Get().info();
  return {"--data",        data,          "--gateway",     i.gateway,     "--obs",     i.obs,
          "--profile-cdn", i.profile_cdn, "--sticker-cdn", i.sticker_cdn, "--ca-file", i.ca_file};
}

// The host's end of the channel: lines read, notifications looked for in order.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::optional<std::string> ReadLine(std::chrono::milliseconds limit) = 0;
  virtual bool Send(const std::string& line) = 0;
  virtual std::string Log() = 0;

  // The next notification of method (skipping and keeping others) for which pred holds.
  template <class Pred>
  std::optional<json> Next(const std::string& method, Pred pred,
                           std::chrono::milliseconds limit = 10s) {
    auto line = Read(
        [&](const json& j) { return j.value("method", "") == method && pred(j["params"]); }, limit);
    if (!line) return std::nullopt;
    return (*line)["params"];
  }
  // Sends a request and returns its response (notifications on the way are kept in lines).
  std::optional<json> Ask(const json& request, std::chrono::milliseconds limit = 10s) {
    if (!Send(request.dump())) return std::nullopt;
    return Read([&](const json& j) { return j.contains("id") && j["id"] == request["id"]; }, limit);
  }
  // Every line until the output ends (after the input was closed).
  void Drain() {
    Read([](const json&) { return false; }, 10s);
  }
  std::optional<json> Next(const std::string& method, std::chrono::milliseconds limit = 10s) {
    return Next(
        method, [](const json&) { return true; }, limit);
  }
  // Waits for a state with that stage and link.
  bool WaitState(const std::string& stage, const std::string& link,
                 std::chrono::milliseconds limit = 10s) {
    if (lastState.is_object() && lastState.value("stage", "") == stage &&
        lastState.value("link", "") == link)
      return true;
    return Next(
               "state",
               [&](const json& p) {
                 return p.value("stage", "") == stage && p.value("link", "") == link;
               },
               limit)
        .has_value();
  }
  // The "message" notification of a message id.
  std::optional<json> Message(const std::string& id, std::chrono::milliseconds limit = 10s) {
    auto p = Next(
        "message", [&](const json& p) { return p["message"]["id"] == id; }, limit);
    if (!p) return std::nullopt;
    return (*p)["message"];
  }

  std::string Link() {
    std::lock_guard lock(linkMu);
    return link;
  }

 private:
  // Reads lines until one matches, keeping each and the link of each state.
  template <class Pred>
  std::optional<json> Read(Pred match, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      json j = json::parse(*line, nullptr, false);
      lines.push_back(j);
      if (j.is_object() && j.value("method", "") == "state") {
        lastState = j["params"];
        std::lock_guard lock(linkMu);
        link = lastState.value("link", "");
        links.push_back(link);
      }
      if (j.is_object() && match(j)) return j;
    }
  }

 public:
  std::vector<json> lines;  // every line read, in order
  json lastState;
  std::mutex linkMu;
  std::string link;                // the link of the last state seen
  std::vector<std::string> links;  // every state's link, in order
};

// The real binary.
class BinaryHost final : public Host {
 public:
  explicit BinaryHost(const Account& a) : p_(EndpointArgs(a.dir.path)) {}
  ~BinaryHost() override {
    p_.CloseInput();
    p_.Wait(10s);
  }
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) override {
    return p_.ReadLine(limit);
  }
  bool Send(const std::string& line) override { return p_.Send(line + "\n"); }
  std::string Log() override { return p_.Errors(); }
  // Ends the input and waits for the exit status.
  std::optional<int> Stop() {
    p_.CloseInput();
    return p_.Wait(10s);
  }
  e2e::Process& process() { return p_; }

 private:
  e2e::Process p_;
};

// The real binary on a's folder, once its stream is connected and the service sees it.
inline std::unique_ptr<BinaryHost> StartConnected(const Account& a) {
  auto h = std::make_unique<BinaryHost>(a);
  EXPECT_TRUE(h->WaitState("ready", "connected")) << h->Log();
  EXPECT_TRUE(
      Sim::Get().Control("waitForPush", {{"account", a.alias}, {"timeoutMs", 5000}}).is_object());
  return h;
}

// The real binary for fixtures that ask one request at a time and read each answer by its id;
// the fixture keeps p to send raw lines or to kill the process.
class AskingBinary {
 public:
  explicit AskingBinary(std::chrono::milliseconds askLimit) : askLimit_(askLimit) {}

  void Start(const Account& a) {
    p = std::make_unique<e2e::Process>(EndpointArgs(a.dir.path));
    ASSERT_TRUE(WaitReady()) << p->Errors();
  }
  void Stop() {
    p->CloseInput();
    p->Wait(10s);
    p.reset();
  }
  bool WaitReady() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = p->ReadLine(10s);
      if (!line) return false;
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "state" &&
          j["params"].value("stage", "") == "ready")
        return true;
    }
    return false;
  }
  // One request and its answer line; an empty object (and a failure) when none came in time.
  json Ask(const std::string& method, const json& params) { return Ask(method, params, askLimit_); }
  json Ask(const std::string& method, const json& params, std::chrono::milliseconds limit) {
    static int id = 0;
    int mine = ++id;
    EXPECT_TRUE(p->SendLine(
        json{{"jsonrpc", "2.0"}, {"id", mine}, {"method", method}, {"params", params}}.dump()));
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = p->ReadLine(limit);
      if (!line) break;
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == mine) return j;
    }
    ADD_FAILURE() << "no answer to " << method << " " << params.dump();
    return json::object();
  }

  std::unique_ptr<e2e::Process> p;

 private:
  std::chrono::milliseconds askLimit_;
};

// Run in this process with a manual clock, over pipes.
class InProcessHost final : public Host {
 public:
  InProcessHost(const Account& a, base::ManualClock& clock) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    inWrite_ = in[1];
    outRead_ = out[0];
    int inRead = in[0], outWrite = out[1];
    auto opt = bridge::parseCommandLine(EndpointArgs(a.dir.path));
    th_ = std::thread([this, inRead, outWrite, opt, &clock] {
      bridge::FdSource src(inRead);
      auto sink = std::make_shared<bridge::FdSink>(outWrite);
      bridge::Runtime rt = bridge::defaultRuntime();
      rt.clock = &clock;
      base::Error e = bridge::Run(
          opt.opt, src, sink,
          [this](std::string_view s) {
            std::lock_guard lock(mu_);
            log_ += s;
          },
          std::move(rt));
      if (e) ADD_FAILURE() << "Run: " << e.Text();
      ::close(inRead);
      ::close(outWrite);
    });
  }
  ~InProcessHost() override {
    if (inWrite_ >= 0) ::close(inWrite_);
    if (th_.joinable()) th_.join();
    if (outRead_ >= 0) ::close(outRead_);
  }
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) override {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{outRead_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::read(outRead_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
      record_.Received(std::string_view(b, static_cast<size_t>(n)));
    }
  }
  bool Send(const std::string& line) override {
    std::string l = line + "\n";
    record_.Sent(l);
    return ::write(inWrite_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  std::string Log() override {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  int inWrite_ = -1, outRead_ = -1;
  std::thread th_;
  std::string buf_;
  std::mutex mu_;
  std::string log_;
  testsupport::WireRecord record_;
};

}  // namespace ferrovane::incoming
