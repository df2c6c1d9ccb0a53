// Figures of the incoming road through the real binary and the simulator:
//   incoming_measure throughput [N] [SENDERS]  sealed one-to-one texts from peers: messages per
//                                              second, p50/p99 from the peer's send to the line
//                                              read, and the CPU each side used;
//   incoming_measure idle [SECONDS]            CPU, memory and threads of the bridge with the
//                                              stream open and nothing happening.
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "process.h"
#include "support/sim_process.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One simulator for the whole run, at namespace scope so that Control can reach it from main and
// from the sender threads alike.
ferrovane::testsupport::SimProcess sim;

// A failed call is reported on stderr and gives null instead of ending the run. Reading a number
// out of that null with get, as MakeSession does, throws.
json Control(const std::string& op, const json& args = json::object()) {
  return ferrovane::measure::TryControl(sim, op, args);
}

// One reading of a process. Everything stays 0 when /proc has no usable entry for it, so CPU time
// is meaningful only as the difference of two good readings.
struct ProcStat {
  double cpuSec = 0;
  long rssKB = 0;
  int threads = 0;
};

ProcStat Stat(pid_t pid) {
  ProcStat s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or a ")", so the split
  // starts after the last one: "12 (a b) S 1" leaves "S 1".
  size_t rp = all.rfind(')');
  if (rp == std::string::npos) return s;
  std::istringstream in(all.substr(rp + 2));
  std::vector<std::string> v;
  std::string x;
  while (in >> x) v.push_back(x);
  // Fields after the name: state(0) ... utime(11) stime(12) ... num_threads(17) ... rss(21).
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // A line that is too short leaves the zeros in place instead of indexing past the end.
  if (v.size() > 21) {
    // User and system time are both in ticks: at 100 ticks a second, 150 and 50 make 2.00 s.
    s.cpuSec = (std::stod(v[11]) + std::stod(v[12])) / tick;
    s.threads = std::stoi(v[17]);
    // The kernel gives resident memory in pages. With pages of 4096 bytes each counts 4 kB, so
    // 5,000 pages are 20,000 kB.
    s.rssKB = std::stol(v[21]) * (sysconf(_SC_PAGESIZE) / 1024);
  }
  return s;
}

// Creates the account before asking for its tokens and keys, then writes the session into `dir`.
// This has to happen before the bridge is started on that directory. The alias "meter" is the one
// the later control calls use.
std::string MakeSession(const std::string& dir) {
  Control("addUser", {{"alias", "meter"}, {"name", "Meter"}, {"keys", 1}});
  json tok = Control("issueTokens", {{"account", "meter"}});
  // Held in a variable because the loop below refers into it.
  json user = Control("user", {{"account", "meter"}});
  json keys = json::object();
  for (const json& k : user["keys"])
    keys[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"];
  json state = {
      {"mid", tok["mid"]},
      {"accessToken", tok["accessToken"]},
      {"refreshToken", tok["refreshToken"]},
      {"durationUntilRefreshSec", std::to_string(tok["durationUntilRefreshSec"].get<int64_t>())},
      {"tokenIssueTimeEpochSec", std::to_string(tok["tokenIssueTimeEpochSec"].get<int64_t>())},
      {"exportedKeyMap", keys}};
  std::ofstream(dir + "/state.json") << state.dump(2);
  ::chmod((dir + "/state.json").c_str(), 0600);
  return tok["mid"];
}

// A second without a line does not end the wait; only the 15 s limit does, and then the answer is
// false.
bool WaitConnected(ferrovane::e2e::Process& p) {
  auto end = Clock::now() + 15s;
  while (Clock::now() < end) {
    auto line = p.ReadLine(1s);
    if (!line) continue;
    json j = json::parse(*line, nullptr, false);
    if (j.value("method", "") == "state" && j["params"].value("stage", "") == "ready" &&
        j["params"].value("link", "") == "connected")
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "throughput";
  ferrovane::testsupport::SimProcess::Options o;
  o.sim_dir = std::string(FERROVANE_SOURCE_DIR) + "/tests/sim";
  o.scenario = std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/incoming/scenario.json";
  std::string err;
  if (!sim.Start(o, &err)) {
    std::fprintf(stderr, "simulator: %s\n", err.c_str());
    return 1;
  }
  // The service's pings as the real one sends them (every 30 s), so an idle stream is realistic.
  if (mode == "idle") Control("settings", {{"pushPingIntervalMs", 30000}});
  std::string dir = (std::filesystem::temp_directory_path() / "fvmeasure.XXXXXX").string();
  dir = ::mkdtemp(dir.data());
  ::chmod(dir.c_str(), 0700);
  MakeSession(dir);
  const auto& i = sim.info();
  ferrovane::e2e::Process p({"--data", dir, "--gateway", i.gateway, "--obs", i.obs, "--profile-cdn",
                             i.profile_cdn, "--sticker-cdn", i.sticker_cdn, "--ca-file",
                             i.ca_file});
  if (!WaitConnected(p)) {
    std::fprintf(stderr, "bridge did not connect: %s\n", p.Errors().c_str());
    return 1;
  }
  Control("waitForPush", {{"account", "meter"}});
  // One message first so that the peer key is fetched before timing starts.
  Control("peerText", {{"from", "alice"}, {"to", "meter"}, {"text", "warm up"}});
  // Takes whichever line comes first. Should the warm-up text arrive later, the throughput loop
  // passes over it, because it is not among the pending texts.
  p.ReadLine(5s);

  if (mode == "idle") {
    int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    // Only the difference between the two readings counts, so the start-up and the warm-up message
    // are left out. With ticks of 10 ms, one tick over 60 s is about 0.017 % of a core, the finest
    // step an idle run of that length can show.
    ProcStat a = Stat(p.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcStat b = Stat(p.pid());
    std::printf(
        "idle %d s: cpu %.3f s (%.4f %% of one core), rss %ld -> %ld kB, threads %d -> %d\n",
        seconds, b.cpuSec - a.cpuSec, 100.0 * (b.cpuSec - a.cpuSec) / seconds, a.rssKB, b.rssKB,
        a.threads, b.threads);
  } else {
    int n = argc > 2 ? std::atoi(argv[2]) : 2000;
    int senders = argc > 3 ? std::atoi(argv[3]) : 4;
    // Guards `pendingText`, which the senders fill while the main thread looks up and erases
    // entries.
    std::mutex mu;
    std::map<std::string, Clock::time_point> sentAt;
    std::map<std::string, Clock::time_point> pendingText;  // text -> send start
    // Hands each message number to exactly one sender. Each sender stops on the first number at or
    // past `n`, so with 2,000 messages and 4 senders the counter ends at 2,004.
    std::atomic<int> next{0};
    json simBefore = Control("stats");
    ProcStat bBefore = Stat(p.pid());
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int s = 0; s < senders; ++s) {
      th.emplace_back([&] {
        for (int k; (k = next++) < n;) {
          std::string text = "m" + std::to_string(k);
          {
            // The entry is made before the send, since the bridge may print the message before
            // Control returns, and the reader would drop a text it does not find. The lock ends
            // before the call, so senders do not wait for each other's requests.
            std::lock_guard lock(mu);
            pendingText[text] = Clock::now();
          }
          Control("peerText", {{"from", "alice"}, {"to", "meter"}, {"text", text}});
        }
      });
    }
    std::vector<double> lat;
    // Ends when every message has been matched or when 10 s pass without a line, so lost messages
    // show as a lower count in the report and not as a hang.
    while (static_cast<int>(lat.size()) < n) {
      auto line = p.ReadLine(10s);
      if (!line) break;
      // Taken before the line is parsed, so the parsing done here does not count as latency.
      auto t = Clock::now();
      json j = json::parse(*line, nullptr, false);
      if (j.value("method", "") != "message") continue;
      std::string text = j["params"]["message"].value("text", "");
      std::lock_guard lock(mu);
      auto it = pendingText.find(text);
      if (it == pendingText.end()) continue;
      lat.push_back(std::chrono::duration<double, std::milli>(t - it->second).count());
      // Removing the entry means that a text delivered twice is counted once.
      pendingText.erase(it);
    }
    // Taken before the join, so the time the senders still need to finish is not in the rate.
    auto t1 = Clock::now();
    // The threads use locals of this block by reference and must end before it does. Joining first
    // also keeps their control calls out of the way of the closing statistics.
    for (auto& x : th) x.join();
    json simAfter = Control("stats");
    ProcStat bAfter = Stat(p.pid());
    std::sort(lat.begin(), lat.end());
    double secs = std::chrono::duration<double>(t1 - t0).count();
    // Picks a sample by rank from the sorted latencies: of 2,000, q = 0.5 takes index 1000 and q =
    // 0.99 index 1980. The std::min keeps the index inside the vector, and with no samples the
    // result is 0.
    auto pct = [&](double q) {
      return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
    };
    double simCpu = (simAfter["cpuMs"].get<double>() - simBefore["cpuMs"].get<double>()) / 1000;
    // The share of time the simulator's event loop was active. Close to 100 %, it is likely the
    // simulator and not the bridge that limits the rate.
    double simBusy = (simAfter["eventLoop"]["activeMs"].get<double>() -
                      simBefore["eventLoop"]["activeMs"].get<double>()) /
                     1000;
    std::printf("%zu of %d messages in %.2f s: %.0f msg/s, latency p50 %.2f ms, p99 %.2f ms\n",
                lat.size(), n, secs, lat.size() / secs, pct(0.5), pct(0.99));
    std::printf(
        "bridge cpu %.2f s (%.0f %% of one core); simulator cpu %.2f s (%.0f %%), event loop busy "
        "%.0f %%\n",
        bAfter.cpuSec - bBefore.cpuSec, 100 * (bAfter.cpuSec - bBefore.cpuSec) / secs, simCpu,
        100 * simCpu / secs, 100 * simBusy / secs);
  }
  // The bridge gets the end of its input and up to 10 s to leave before its data directory is
  // removed.
  p.CloseInput();
  p.Wait(10s);
  std::filesystem::remove_all(dir);
  sim.Stop();
  return 0;
}
