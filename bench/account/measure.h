// Helpers the measurement tools of the account share: CPU time of the bridge and of the tool
// itself, and the ways out when a step fails.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_process.h"

namespace ferrovane::measure {

// Ends the run; `program` names the tool in the message.
[[noreturn]] inline void Die(const char* program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::exit(1);
}

// CPU time (user + system) of a process, from /proc, in seconds.
inline double ProcessCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  std::istringstream in(s.substr(p + 2));
  std::string field;
  std::vector<std::string> v;
  while (in >> field) v.push_back(field);
  // Fields after the command: state is index 0, utime is 11, stime 12.
  return (std::stod(v.at(11)) + std::stod(v.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time (user + system) of this process, in seconds.
inline double SelfCPU() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Reads the bridge's lines until its account is ready with the push stream connected; false when
// its output ends or 20 s pass first. Proc is the tests' e2e::Process (ReadLine with a limit).
template <class Proc>
bool WaitConnected(Proc& p) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    auto line = p.ReadLine(std::chrono::seconds(20));
    if (!line) break;
    nlohmann::json j = nlohmann::json::parse(*line, nullptr, false);
    if (j.value("method", "") == "state" && j["params"].value("stage", "") == "ready" &&
        j["params"].value("link", "") == "connected")
      return true;
  }
  return false;
}

// Writes the stored session of a QR-logged-in account, owner-only, from the simulator's
// issueTokens answer (a copy, so that a missing field reads as null) and the exported keys.
inline void WriteSession(const std::string& path, nlohmann::json tok,
                         const std::map<std::string, std::string>& exported) {
  nlohmann::json state = {
      {"mid", tok["mid"]},
      {"accessToken", tok["accessToken"]},
      {"refreshToken", tok["refreshToken"]},
      {"durationUntilRefreshSec", std::to_string(tok["durationUntilRefreshSec"].get<int64_t>())},
      {"tokenIssueTimeEpochSec", std::to_string(tok["tokenIssueTimeEpochSec"].get<int64_t>())},
      {"exportedKeyMap", exported},
      {"loginMethod", "qr"}};
  std::ofstream(path) << state.dump(2);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Starts the simulator with a scenario file; ends the run when it cannot.
inline void StartSim(const char* program, testsupport::SimProcess& sim,
                     const std::string& scenario) {
  testsupport::SimProcess::Options o;
  o.scenario = scenario;
  std::string err;
  if (!sim.Start(o, &err)) Die(program, "simulator: " + err);
}

// A control call to the simulator that the run cannot do without: a failure ends it.
inline nlohmann::json MustControl(const char* program, testsupport::SimProcess& sim,
                                  const std::string& op, const nlohmann::json& args) {
  auto r = sim.Control(op, args.dump());
  if (!r.ok()) Die(program, "control " + op + ": " + r.body + r.error);
  return nlohmann::json::parse(r.body);
}

// A control call to the simulator that may fail without ending the run: the failure is said on
// stderr and the answer is null.
inline nlohmann::json TryControl(testsupport::SimProcess& sim, const std::string& op,
                                 const nlohmann::json& args) {
  auto r = sim.Control(op, args.dump());
  if (!r.ok()) {
    std::fprintf(stderr, "control %s: %d %s\n", op.c_str(), r.status, r.body.c_str());
    return nullptr;
  }
  return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace ferrovane::measure
