// examples/ping_host.py against the simulator's demo scenario: it logs in by QR, answers pings
// in every kind of chat and stops on the terminal's Ctrl-C with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sim_bridge.h"
#include "support/sim_control.h"
#include "support/sim_process.h"

namespace ferrovane::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ExampleHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SimProcess::Options o;
    o.scenario = std::string(FERROVANE_SOURCE_DIR) + "/tests/sim/scenarios/demo.json";
    std::string error;
    ASSERT_TRUE(sim_.Start(o, &error)) << error;
  }

  json Control(const std::string& op, const json& args) {
    return testsupport::ControlJson(sim_, op, args);
  }

  // The host's next line that holds `needle`, collecting every line on the way.
  std::optional<std::string> WaitFor(Process& host, const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = host.ReadLine(1s);
      if (!line) continue;
      lines_.push_back(*line);
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // Alice's (or whoever's) view of what the account sent in answer to `id`, waited for.
  json AnswerTo(const std::string& viewer, const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
      json inbox = Control("peerInbox", {{"viewer", viewer}, {"from", "me"}});
      for (const auto& e : inbox)
        if (e.value("replyTo", "") == id) return e;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
  }

  std::string Lines() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  testsupport::SimProcess sim_;
  std::vector<std::string> lines_;
};

TEST_F(ExampleHostTest, AnswersPingWithPongAndStopsOnCtrlC) {
  TempFolder data;
  const auto& s = sim_.info();
  // setsid puts the host in a process group of its own, so that the signal below reaches the
  // whole group as a terminal's Ctrl-C does; the bridge must not be part of it. The host starts
  // with SIGINT ignored, as a shell starts a background job: it must still stop on Ctrl-C.
  auto* previous = ::signal(SIGINT, SIG_IGN);
  Process host({FERROVANE_PYTHON, std::string(FERROVANE_SOURCE_DIR) + "/examples/ping_host.py",
                "--bridge", BinaryPath(), "--data", data.path() + "/session", "--gateway",
                s.gateway, "--obs", s.obs, "--profile-cdn", s.profile_cdn, "--sticker-cdn",
                s.sticker_cdn, "--", "--ca-file", s.ca_file},
               FERROVANE_SETSID, Process::Speaks::kOther);
  ::signal(SIGINT, previous);

  auto qr = WaitFor(host, "QR code URL: ");
  ASSERT_TRUE(qr) << Lines() << host.Errors();
  std::string url = qr->substr(qr->find("QR code URL: ") + 13);
  ASSERT_TRUE(Control("phoneScan", {{"url", url}}).is_object());
  // A fresh session starts at the revision LINE reports as its stream starts: what peers send
  // before the link is up may never arrive.
  ASSERT_TRUE(WaitFor(host, "state: ready, connected")) << Lines() << host.Errors();

  struct Case {
    const char* from;
    const char* to;
    const char* text;
    bool answered;
  };
  const Case cases[] = {
      // The ones not to answer come first: the host handles messages in order, so an answer
      // to them would go out before the pongs waited for below.
      {"bob", "me", "ping me later", false}, {"bob", "me", "pong", false},
      {"alice", "me", "ping", true},      // one-to-one, sealed
      {"carol", "trip", "Ping", true},    // group, sealed
      {"dave", "lunch", " ping ", true},  // plain room
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    json sent = Control("peerText", {{"from", c.from}, {"to", c.to}, {"text", c.text}});
    ASSERT_TRUE(sent.is_object());
    ids.push_back(sent.value("id", ""));
    // Each message is printed before the next one is sent, so all were seen before the stop.
    std::string mid = Control("user", {{"account", c.from}}).value("mid", "");
    ASSERT_TRUE(WaitFor(host, mid + ": " + c.text)) << c.text << "\n" << Lines();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].answered) continue;
    json answer = AnswerTo(cases[i].from, ids[i]);
    ASSERT_TRUE(answer.is_object()) << cases[i].text << "\n" << Lines() << host.Errors();
    EXPECT_EQ(answer.value("text", ""), "pong") << cases[i].text;
  }

  ASSERT_EQ(::kill(-host.pid(), SIGINT), 0);
  EXPECT_EQ(host.Wait(20s), 0) << Lines() << host.RestOfOutput() << host.Errors();
  std::string rest = host.RestOfOutput();
  EXPECT_NE(rest.find("bridge exited with status 0"), std::string::npos) << rest;

  // An answer to a message that is not a ping would have been sent before the last pong.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].answered) continue;
    json inbox = Control("peerInbox", {{"viewer", cases[i].from}, {"from", "me"}});
    for (const auto& e : inbox) EXPECT_NE(e.value("replyTo", ""), ids[i]) << cases[i].text;
  }
}

}  // namespace
}  // namespace ferrovane::e2e
