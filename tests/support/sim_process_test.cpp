/*
 * Checks the simulator's process wrapper against a real child process and its line parser against
 * fixed text. The first test goes through a whole life: start, compare the reported addresses with
 * the ports, make control calls, stop, and see that process and certificate are gone. The others
 * cover starts that fail and lines that must be refused. The real starts need node and the
 * simulator's packages.
 */
#include "support/sim_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace ferrovane::testsupport {
namespace {

// A file that cannot be opened reads as empty, so the certificate check fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(SimProcess, StartsWithTheDemoScenarioReportsItsPortsAndStops) {
  SimProcess sim;
  SimProcess::Options opts;
  opts.scenario = std::string(FERROVANE_SOURCE_DIR) + "/tests/sim/scenarios/demo.json";
  std::string error;
  ASSERT_TRUE(sim.Start(opts, &error)) << error;
  const SimInfo& info = sim.info();
  for (const auto& [name, url] : {std::pair<std::string, std::string>{"gateway", info.gateway},
                                  {"obs", info.obs},
                                  {"profileCdn", info.profile_cdn},
                                  {"stickerCdn", info.sticker_cdn}}) {
    // An ASSERT, because at() below would throw for a missing name.
    ASSERT_GT(info.ports.count(name), 0u) << name;
    EXPECT_EQ(url, "https://127.0.0.1:" + std::to_string(info.ports.at(name))) << name;
  }
  EXPECT_EQ(info.control, "http://127.0.0.1:" + std::to_string(info.ports.at("control")));
  EXPECT_EQ(ReadFile(info.ca_file).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(info.phone_account.size(), 33u);
  EXPECT_EQ(info.phone_account[0], 'u');

  auto state = sim.Control("state");
  ASSERT_TRUE(state.ok()) << state.status << " " << state.error << " " << state.body;
  EXPECT_NE(state.body.find(info.phone_account), std::string::npos);
  // A refused operation is still a completed call: the status is 400 and the reason is in the
  // body.
  auto bad = sim.Control("user", R"({"account":"nobody"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("unknown user"), std::string::npos);

  std::string ca = info.ca_file;
  pid_t pid = sim.pid();
  EXPECT_TRUE(sim.Stop());
  EXPECT_FALSE(sim.running());
  // Signal 0 only asks whether the process exists. This works because Stop has reaped the child; a
  // zombie would still be found.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone";
  EXPECT_FALSE(Exists(ca)) << "the simulator removes its CA folder";
}

TEST(SimProcess, ReportsAFailedStart) {
  SimProcess sim;
  SimProcess::Options opts;
  // Node itself starts here, then ends without printing its line, so the error comes from end of
  // file on the pipe.
  opts.scenario = "/nonexistent/scenario.json";
  std::string error;
  EXPECT_FALSE(sim.Start(opts, &error));
  EXPECT_NE(error.find("exited before reporting"), std::string::npos) << error;
  EXPECT_FALSE(sim.running());

  // The same object is used again, since a failed start leaves it stopped. This time Start fails
  // before it forks.
  opts = {};
  opts.sim_dir = "/nonexistent";
  EXPECT_FALSE(sim.Start(opts, &error));
  EXPECT_NE(error.find("no simulator"), std::string::npos) << error;
}

TEST(SimProcess, ParsesTheJsonLine) {
  SimInfo info;
  std::string error;
  // Covers the value forms the reader knows: a bare word, an integer, a fraction, null, an escaped
  // quote and the nested object.
  ASSERT_TRUE(SimProcess::ParseInfo(
      R"({"ready":true,"pid":7,"gateway":"https://127.0.0.1:1","obs":"https://127.0.0.1:2",)"
      R"("profileCdn":"x","stickerCdn":"y","control":null,"caFile":"/t/c\"a.pem",)"
      R"("ports":{"gateway":1,"obs":2},"phoneAccount":null,"startupMs":12.5})",
      &info, &error))
      << error;
  EXPECT_EQ(info.ca_file, "/t/c\"a.pem");
  EXPECT_EQ(info.control, "");
  EXPECT_EQ(info.phone_account, "");
  EXPECT_EQ(info.ports.at("obs"), 2);
  // In turn: no object, an object cut after its brace, required members missing, a cut after the
  // comma, and an array.
  for (const char* bad : {"", "{", R"({"ready":true})", R"({"gateway":"x",)", "[1]"}) {
    EXPECT_FALSE(SimProcess::ParseInfo(bad, &info, &error)) << bad;
  }
}

}  // namespace
}  // namespace ferrovane::testsupport
