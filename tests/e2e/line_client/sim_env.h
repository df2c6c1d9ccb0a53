// One simulator per test process, seeded with scenario.json, reached over real TLS and HTTP/2
// through the HTTP engine with the simulator's CA as trust anchor; plus the control calls the
// tests use to act as the phone, inject faults and read what the client sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "lineproto/line/client.h"
#include "net/engine.h"
#include "support/sim_control.h"
#include "support/sim_process.h"

// Test programs with a scenario of their own define this before including the header.
#ifndef FERROVANE_SIM_SCENARIO
#define FERROVANE_SIM_SCENARIO FERROVANE_SOURCE_DIR "/tests/e2e/line_client/scenario.json"
#endif

namespace ferrovane::line::e2e {

using json = nlohmann::json;

class SimEnv {
 public:
  // Started on first use; a failure to start fails the calling test.
  static SimEnv& Get() {
    static std::unique_ptr<SimEnv> env = [] {
      auto e = std::unique_ptr<SimEnv>(new SimEnv());
      testsupport::SimProcess::Options o;
      o.scenario = FERROVANE_SIM_SCENARIO;
      std::string err;
      if (!e->sim_.Start(o, &err)) {
        e->error_ = "simulator: " + err;
        return e;
      }
      net::EngineOptions eo;
      eo.ca_file = e->sim_.info().ca_file;
      auto engine = net::Engine::New(eo);
      if (!engine.ok()) {
        e->error_ = "engine: " + engine.error().Text();
        return e;
      }
      e->engine_ = *engine;
      return e;
    }();
    return *env;
  }

  const std::string& error() const { return error_; }
  const testsupport::SimInfo& info() const { return sim_.info(); }
  const std::shared_ptr<net::Engine>& engine() const { return engine_; }

  // A client of the simulator's gateway with the default device.
  Client NewClient(const std::string& token = "") const {
    Client c;
    c.Device = DefaultDeviceProfile();
    c.BaseURL = sim_.info().gateway;
    c.HTTPClient = net::Client(engine_, std::chrono::seconds(30));
    c.OBSClient = net::Client(engine_);
    c.AccessToken = token;
    c.OBSTokenCache = std::make_shared<line::OBSTokenCache>();
    return c;
  }

  // A control operation; its JSON answer, or null after a failure recorded in the test.
  json Control(const std::string& op, const json& args = json::object()) const {
    return testsupport::ControlJson(sim_, op, args);
  }

  std::string Mid(const std::string& alias) const {
    json u = Control("user", {{"account", alias}});
    return u.is_object() ? u.value("mid", "") : "";
  }

  // The number of the last request the simulator recorded: pass it as "since".
  int64_t LastRequest() const {
    json s = Control("state");
    return s.is_object() ? s.value("lastRequest", int64_t{0}) : 0;
  }

  // Requests recorded after `since` for a Thrift method, finished or not.
  json Requests(const std::string& method, int64_t since) const {
    return Control("requests", {{"method", method}, {"since", since}});
  }

  // The single request of a method after `since`; fails the test when there is not exactly one.
  json OnlyRequest(const std::string& method, int64_t since) const {
    json r = Requests(method, since);
    if (!r.is_array() || r.size() != 1) {
      ADD_FAILURE() << "expected one " << method << " request, got " << r.dump();
      return json::object();
    }
    return r[0];
  }

  // Waits (real time, at most `limit`) until a request of the method has arrived after `since`.
  bool WaitForRequestStart(const std::string& method, int64_t since,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      json r = Requests(method, since);
      if (r.is_array() && !r.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  SimEnv() = default;
  testsupport::SimProcess sim_;
  std::shared_ptr<net::Engine> engine_;
  std::string error_;
};

// Changes simulator settings for one test and puts the previous values back.
class ScopedSettings {
 public:
  explicit ScopedSettings(const json& patch) {
    json before = SimEnv::Get().Control("settings");
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      old_[it.key()] = before.is_object() && before.contains(it.key()) ? before[it.key()] : json();
    }
    SimEnv::Get().Control("settings", patch);
  }
  ~ScopedSettings() { SimEnv::Get().Control("settings", old_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  json old_ = json::object();
};

// Removes every fault rule when the test ends.
struct ScopedFaults {
  ~ScopedFaults() { SimEnv::Get().Control("clearFaults"); }
};

// Base fixture: skips nothing, fails when the simulator did not start.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SimEnv::Get().error(), "");
    ASSERT_NE(SimEnv::Get().engine(), nullptr);
  }
  SimEnv& sim() { return SimEnv::Get(); }
};

// A test with fresh tokens of the scenario's account "me", and bob's mid at hand.
class SignedInTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    if (HasFatalFailure()) return;
    json tok = sim().Control("issueTokens", {{"account", "me"}});
    ASSERT_TRUE(tok.is_object());
    token = tok["accessToken"];
    me = tok["mid"];
    bob = sim().Mid("bob");
  }
  std::string token, me, bob;
};

}  // namespace ferrovane::line::e2e
