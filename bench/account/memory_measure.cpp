// Memory of the real binary against the simulator, idle and after a burst of incoming messages:
//
//   memory_measure [--bridge PATH] [--messages N] [--senders K] [--idle S] [--settle S] [--maps]
//
// It starts the simulator, starts the bridge on an empty data folder, logs in by QR (the simulated
// phone scans and enters the PIN), lets the account sit idle with the push stream open for --idle
// seconds (default 20), and reads /proc/PID/status and smaps_rollup. Then peers send --messages
// sealed texts (default 10000, from K threads, default 4); it reads again once every one has
// arrived as a "message" line, and once more after --settle seconds (default 60). --maps adds the
// mappings with the most resident memory at each reading. --bridge runs another build of the
// binary, so that two builds can be compared with the same work on both sides.
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

ferrovane::testsupport::SimProcess sim;

json Control(const std::string& op, const json& args = json::object()) {
  return ferrovane::measure::TryControl(sim, op, args);
}

// "Key:   123 kB" lines of a /proc file, in kB (Threads: as a plain count).
std::map<std::string, long> ReadFields(const std::string& path) {
  std::map<std::string, long> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream v(line.substr(colon + 1));
    long n = 0;
    if (v >> n) out[line.substr(0, colon)] = n;
  }
  return out;
}

struct Mapping {
  std::string name;  // path, [heap], [stack], or "anon"
  std::string perms;
  unsigned long lo = 0;
  unsigned long sizeKB = 0;
  long rssKB = 0;
  long anonKB = 0;
};

// What holds a mapping's pages. glibc's thread arenas are heaps aligned to their 64 MiB maximum;
// thread stacks are glibc's default 8 MiB.
std::string Kind(const Mapping& m) {
  if (m.name[0] == '/')
    return m.anonKB > 0 ? "library data (written pages)" : "library text, read-only data";
  if (m.name == "[heap]") return "main malloc arena ([heap])";
  if (m.name == "[stack]") return "main thread's stack";
  if (m.name != "anon") return "kernel ([vdso] ...)";
  if (m.perms == "rw-p" && m.lo % (64ul << 20) == 0) return "thread malloc arenas";
  if (m.perms == "rw-p" && m.sizeKB == 8192) return "thread stacks";
  return "other anonymous (mmap'd blocks, TLS, library bss)";
}

std::vector<Mapping> ReadMaps(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(f, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int used = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &used) >= 3 &&
        line.find(':') > line.find(' ')) {
      Mapping m;
      m.sizeKB = (hi - lo) / 1024;
      std::string rest = used > 0 ? line.substr(static_cast<size_t>(used)) : "";
      m.name = rest.empty() ? "anon" : rest;
      m.perms = perms;
      m.lo = lo;
      out.push_back(m);
      continue;
    }
    if (out.empty()) continue;
    long n = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &n) == 1) out.back().rssKB = n;
    if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &n) == 1) out.back().anonKB = n;
  }
  return out;
}

struct Reading {
  std::string when;
  std::map<std::string, long> status, rollup;
};

Reading Read(pid_t pid, const std::string& when, bool maps) {
  std::string base = "/proc/" + std::to_string(pid);
  Reading r{when, ReadFields(base + "/status"), ReadFields(base + "/smaps_rollup")};
  if (maps) {
    std::vector<Mapping> m = ReadMaps(pid);
    std::map<std::string, std::pair<long, long>> kinds;  // rss, anonymous
    std::map<std::string, int> counts;
    for (const Mapping& x : m) {
      if (x.rssKB == 0) continue;
      auto& k = kinds[Kind(x)];
      k.first += x.rssKB;
      k.second += x.anonKB;
      ++counts[Kind(x)];
    }
    std::printf("  %s: resident memory by kind (kB: rss anon, mappings)\n", when.c_str());
    for (const auto& [kind, v] : kinds)
      std::printf("    %6ld %6ld %4d  %s\n", v.first, v.second, counts[kind], kind.c_str());
    std::sort(m.begin(), m.end(),
              [](const Mapping& a, const Mapping& b) { return a.rssKB > b.rssKB; });
    std::printf("  %s: largest mappings (kB: size rss anon)\n", when.c_str());
    for (size_t i = 0; i < m.size() && m[i].rssKB > 0 && i < 12; ++i)
      std::printf("    %8lu %6ld %6ld  %s %s\n", m[i].sizeKB, m[i].rssKB, m[i].anonKB,
                  m[i].name.c_str(), m[i].perms.c_str());
  }
  return r;
}

void PrintTable(const std::vector<Reading>& rs) {
  std::printf("%-24s %9s %9s %9s %9s %9s %9s %7s\n", "reading (kB)", "VmRSS", "RssAnon", "RssFile",
              "Pss", "Anon", "PrivDirty", "Threads");
  for (const Reading& r : rs) {
    auto s = [&](const char* k) { return r.status.count(k) ? r.status.at(k) : -1; };
    auto u = [&](const char* k) { return r.rollup.count(k) ? r.rollup.at(k) : -1; };
    std::printf("%-24s %9ld %9ld %9ld %9ld %9ld %9ld %7ld\n", r.when.c_str(), s("VmRSS"),
                s("RssAnon"), s("RssFile"), u("Pss"), u("Anonymous"), u("Private_Dirty"),
                s("Threads"));
  }
}

bool IsLine(const json& j, const char* method, const char* key, const char* value) {
  return j.is_object() && j.value("method", "") == method && j["params"].is_object() &&
         j["params"].value(key, "") == value;
}

// login.qr, the phone scans the URL (and enters the PIN by itself), until the account's stream
// is connected.
bool LogIn(ferrovane::e2e::Process& p) {
  if (!p.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"login.qr"})")) return false;
  auto end = Clock::now() + 30s;
  bool ready = false;
  while (Clock::now() < end) {
    auto line = p.ReadLine(1s);
    if (!line) continue;
    json j = json::parse(*line, nullptr, false);
    if (IsLine(j, "login", "phase", "qr")) {
      if (Control("phoneScan", {{"url", j["params"]["url"]}}).is_null()) return false;
    } else if (IsLine(j, "login", "phase", "failed")) {
      std::fprintf(stderr, "login failed: %s\n", line->c_str());
      return false;
    } else if (IsLine(j, "state", "stage", "ready")) {
      ready = true;
      if (j["params"].value("link", "") == "connected") return true;
    } else if (ready && IsLine(j, "state", "link", "connected")) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bridge = ferrovane::e2e::BinaryPath();
  int messages = 10000, senders = 4, idleSec = 20, settleSec = 60;
  bool maps = false;
  for (int a = 1; a < argc; ++a) {
    std::string k = argv[a];
    bool hasValue = a + 1 < argc;
    if (k == "--bridge" && hasValue) {
      bridge = argv[++a];
    } else if (k == "--messages" && hasValue) {
      messages = std::atoi(argv[++a]);
    } else if (k == "--senders" && hasValue) {
      senders = std::max(1, std::atoi(argv[++a]));
    } else if (k == "--idle" && hasValue) {
      idleSec = std::atoi(argv[++a]);
    } else if (k == "--settle" && hasValue) {
      settleSec = std::atoi(argv[++a]);
    } else if (k == "--maps") {
      maps = true;
    } else {
      std::fprintf(stderr,
                   "usage: memory_measure [--bridge PATH] [--messages N] [--senders K] "
                   "[--idle S] [--settle S] [--maps]\n");
      return 2;
    }
  }

  ferrovane::testsupport::SimProcess::Options o;
  o.sim_dir = std::string(FERROVANE_SOURCE_DIR) + "/tests/sim";
  o.scenario = std::string(FERROVANE_SOURCE_DIR) + "/bench/account/memory_scenario.json";
  std::string err;
  if (!sim.Start(o, &err)) {
    std::fprintf(stderr, "simulator: %s\n", err.c_str());
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "fvmemory.XXXXXX").string();
  dir = ::mkdtemp(dir.data());
  ::chmod(dir.c_str(), 0700);
  const auto& i = sim.info();
  int status = 1;
  {
    ferrovane::e2e::Process p(
        {"--data", dir + "/session", "--gateway", i.gateway, "--obs", i.obs, "--profile-cdn",
         i.profile_cdn, "--sticker-cdn", i.sticker_cdn, "--ca-file", i.ca_file},
        bridge);
    std::printf("bridge %s, pid %d\n", bridge.c_str(), static_cast<int>(p.pid()));
    std::fflush(stdout);
    if (!LogIn(p)) {
      std::fprintf(stderr, "the login did not finish: %s\n", p.Errors().c_str());
    } else {
      Control("waitForPush", {{"account", "me"}});
      // One message first, so that the peer's key is fetched before the idle reading.
      Control("peerText", {{"from", "alice"}, {"to", "me"}, {"text", "warm up"}});
      p.ReadLine(5s);
      std::vector<Reading> rs;
      std::this_thread::sleep_for(std::chrono::seconds(idleSec));
      rs.push_back(Read(p.pid(), "idle " + std::to_string(idleSec) + " s", maps));

      std::atomic<int> next{0};
      std::vector<std::thread> th;
      auto t0 = Clock::now();
      for (int s = 0; s < senders; ++s) {
        th.emplace_back([&] {
          for (int k; (k = next++) < messages;)
            Control("peerText",
                    {{"from", "alice"}, {"to", "me"}, {"text", "m" + std::to_string(k)}});
        });
      }
      int got = 0;
      while (got < messages) {
        auto line = p.ReadLine(20s);
        if (!line) break;
        if (line->find(R"("method":"message")") != std::string::npos) ++got;
      }
      for (auto& t : th) t.join();
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      rs.push_back(Read(p.pid(), std::to_string(got) + " delivered", maps));
      std::this_thread::sleep_for(std::chrono::seconds(settleSec));
      rs.push_back(Read(p.pid(), "settled " + std::to_string(settleSec) + " s", maps));
      std::printf("%d of %d messages in %.1f s\n", got, messages, secs);
      PrintTable(rs);
      long idleAnon = rs[0].status["RssAnon"], settledAnon = rs[2].status["RssAnon"];
      std::printf("anonymous growth after settling: %ld kB\n", settledAnon - idleAnon);
      status = got == messages ? 0 : 1;
    }
    p.CloseInput();
    p.Wait(10s);
  }
  std::filesystem::remove_all(dir);
  sim.Stop();
  return status;
}
