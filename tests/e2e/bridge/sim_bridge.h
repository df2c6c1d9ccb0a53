// The real binary against the simulator: one simulator per test process, a bridge process per
// run with the simulator's endpoints, and the host's view of its output (lines collected, waited
// for by content). Everything a run wrote on standard error is kept, so that tests can scan it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "support/sim_control.h"
#include "support/sim_process.h"

namespace ferrovane::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

class Sim {
 public:
  static Sim& Get() {
    static std::unique_ptr<Sim> s = [] {
      auto sim = std::unique_ptr<Sim>(new Sim());
      testsupport::SimProcess::Options o;
      o.scenario = std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/line_client/scenario.json";
      if (!sim->p.Start(o, &sim->error)) sim->error = "simulator: " + sim->error;
      return sim;
    }();
    return *s;
  }
  const testsupport::SimInfo& info() const { return p.info(); }
  const std::string& startError() const { return error; }
  bool Stop() { return p.Stop(); }

  // A control operation's JSON answer; a failure is recorded in the test and gives null.
  json Control(const std::string& op, const json& args = json::object()) const {
    return testsupport::ControlJson(p, op, args);
  }
  int64_t LastRequest() const {
    json s = Control("state");
    return s.is_object() ? s.value("lastRequest", int64_t{0}) : 0;
  }
  json Requests(const json& filter) const { return Control("requests", filter); }
  size_t Count(const std::string& method, int64_t since) const {
    json r = Requests({{"method", method}, {"since", since}});
    return r.is_array() ? r.size() : 0;
  }
  std::string Mid(const std::string& alias) const {
    json u = Control("user", {{"account", alias}});
    return u.is_object() ? u.value("mid", "") : "";
  }

 private:
  Sim() = default;
  testsupport::SimProcess p;
  std::string error;
};

// Every line a bridge wrote on standard error in this test process, for the scan for secrets.
inline std::vector<std::string>& AllStderr() {
  static std::vector<std::string> all;
  return all;
}

// Every line a bridge wrote on standard output in this test process, likewise.
inline std::vector<std::string>& AllStdout() {
  static std::vector<std::string> all;
  return all;
}

// One bridge process with the simulator's endpoints and the host's view of its output.
class Bridge {
 public:
  Bridge(const std::string& data, std::vector<std::string> extra = {},
         const testsupport::SimInfo* sim = &Sim::Get().info()) {
    std::vector<std::string> args = {"--data", data};
    if (sim) {
      std::vector<std::string> endpoints = {
          "--gateway",      sim->gateway,    "--obs",          sim->obs,    "--profile-cdn",
          sim->profile_cdn, "--sticker-cdn", sim->sticker_cdn, "--ca-file", sim->ca_file};
      args.insert(args.end(), endpoints.begin(), endpoints.end());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    p = std::make_unique<Process>(args);
  }
  ~Bridge() { Finish(); }

  void Send(const json& request) { EXPECT_TRUE(p->SendLine(request.dump())); }
  // Sends a request and waits for its answer (notifications on the way are kept in lines).
  json Ask(const json& request, std::chrono::milliseconds limit = 10s) {
    Send(request);
    return WaitFor([&](const json& l) { return l.contains("id") && l["id"] == request["id"]; },
                   limit);
  }

  // The first line not matched before that matches, reading more as needed; null after the
  // limit. Lines may come in any order between tasks, so earlier unmatched lines count too.
  template <class Pred>
  json WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0;;) {
      for (; i < lines.size(); ++i) {
        if (!used[i] && pred(lines[i])) {
          used[i] = true;
          return lines[i];
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto l = p->ReadLine(left);
      if (!l) return nullptr;
      json j = json::parse(*l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << *l;
      raw.push_back(*l);
      lines.push_back(j);
      used.push_back(false);
    }
  }
  // Counts every line read so far as matched, so that later waits see only what comes next.
  void Forget() { used.assign(used.size(), true); }
  json WaitLogin(const std::string& phase, std::chrono::milliseconds limit = 10s) {
    return WaitFor(
        [&](const json& l) {
          return l.value("method", "") == "login" && l["params"].value("phase", "") == phase;
        },
        limit);
  }
  json WaitStage(const std::string& stage, std::chrono::milliseconds limit = 10s) {
    return WaitFor(
        [&](const json& l) {
          return l.value("method", "") == "state" && l["params"].value("stage", "") == stage;
        },
        limit);
  }
  // The "login" notifications' phases seen so far.
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const json& l : lines) {
      if (l.value("method", "") == "login") out.push_back(l["params"].value("phase", ""));
    }
    return out;
  }

  // Ends the input and waits for the exit; returns the status (or -100 when it did not end).
  int Finish() {
    if (!p) return status;
    p->CloseInput();
    status = p->Wait(15s).value_or(-100);
    Collect();
    return status;
  }
  // Kills the process at once, as a crash would.
  void Kill() {
    if (!p) return;
    ::kill(p->pid(), SIGKILL);
    status = p->Wait(15s).value_or(-100);
    Collect();
  }
  const std::string& Errors() const { return err; }
  // The running process, or -1 once it ended.
  pid_t pid() const { return p ? p->pid() : -1; }

  std::vector<json> lines;
  std::vector<std::string> raw;

 private:
  void Collect() {
    err = p->Errors();
    AllStderr().push_back(err);
    AllStdout().insert(AllStdout().end(), raw.begin(), raw.end());
    p.reset();
  }
  std::unique_ptr<Process> p;
  std::vector<bool> used;
  int status = -100;
  std::string err;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline json ReadState(const std::string& data) {
  return json::parse(ReadText(data + "/state.json"), nullptr, false);
}

class TempFolder {
 public:
  TempFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "fvlogin.XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ferrovane::e2e
