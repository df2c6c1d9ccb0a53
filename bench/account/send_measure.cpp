// "send.text" of a sealed one-to-one text through the real binary against the simulator:
// requests per second and latency (p50, p99) with 1 and with 16 requests in flight, and the
// bridge's CPU per send against the floor of the work alone in this process (negotiating the
// peer's key, sealing, and the one "sendMessage" call, on the same HTTP engine and manager).
// The binary is measured twice: as it runs, and with the service holding the push stream quiet,
// which shows what handling the echo of each send costs.
//
// The machine's load drifts between runs and within one, so the bridge and the floor are measured
// in pairs of phases taken one right after the other (the order alternating from pair to pair),
// and the ratio reported is the median of the pairs' ratios. The floor sends as another account,
// so that the bridge's push stream, open all along, does not carry the floor's sends.
//   account_send_measure [sends per phase, default 400] [pairs, default 7]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/account/send.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/line/talk.h"
#include "measure.h"
#include "net/engine.h"
#include "process.h"
#include "support/sim_process.h"

namespace {

using namespace ferrovane;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "account_send_measure";

[[noreturn]] void Die(const std::string& why) {
  measure::Die(kProgram, why);
}

using measure::ProcessCPU;
using measure::SelfCPU;

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Phase {
  int inFlight = 0;
  int sends = 0;
  double seconds = 0, cpu = 0;
  int threads = 0;  // the bridge's, halfway through
  std::vector<double> latencyMs;
  double cpuPerSend() const { return cpu / sends; }
};

int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The pairs of one setting: bridge and floor phases, pair by pair.
struct Pairs {
  std::vector<Phase> bridge, floor;
};

// One line for a side of the pairs: throughput and CPU per send as medians over the phases,
// latency over all sends.
void PrintSide(const char* what, const std::vector<Phase>& phases, bool threads) {
  std::vector<double> rate, cpu, lat;
  int fewest = phases[0].threads, most = phases[0].threads;
  for (const Phase& p : phases) {
    rate.push_back(p.sends / p.seconds);
    cpu.push_back(p.cpuPerSend() * 1e6);
    lat.insert(lat.end(), p.latencyMs.begin(), p.latencyMs.end());
    fewest = std::min(fewest, p.threads);
    most = std::max(most, p.threads);
  }
  std::printf("%-34s in flight %2d: %7.0f sends/s, p50 %6.2f ms, p99 %6.2f ms, CPU %6.1f us/send",
              what, phases[0].inFlight, Median(rate), Percentile(lat, 0.50), Percentile(lat, 0.99),
              Median(cpu));
  if (threads) std::printf(", %d to %d threads", fewest, most);
  std::printf("\n");
}

void PrintPairs(const char* what, const Pairs& p) {
  std::vector<double> ratios;
  for (size_t i = 0; i < p.bridge.size(); ++i) {
    ratios.push_back(p.bridge[i].cpuPerSend() / p.floor[i].cpuPerSend());
  }
  PrintSide(what, p.bridge, true);
  PrintSide("  floor: negotiate + seal + send", p.floor, false);
  std::printf("  %-32s in flight %2d: %.2fx the floor (median of %zu pairs; %.2f to %.2f)\n",
              "bridge CPU per send", p.bridge[0].inFlight, Median(ratios), ratios.size(),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
}

class Bridge {
 public:
  explicit Bridge(const std::vector<std::string>& args) : p_(args) {}
  e2e::Process& proc() { return p_; }

  // Waits for the account to be ready with its push stream connected.
  void WaitReady() {
    if (!measure::WaitConnected(p_)) Die("the bridge did not become ready: " + p_.Errors());
  }

  // `sends` requests, keeping `inFlight` outstanding.
  Phase Run(const std::string& chat, int sends, int inFlight) {
    Phase ph;
    ph.inFlight = inFlight;
    ph.sends = sends;
    std::map<int64_t, Clock::time_point> started;
    int sent = 0, done = 0;
    double cpu0 = ProcessCPU(p_.pid());
    auto t0 = Clock::now();
    auto sendOne = [&] {
      int64_t id = ++nextID_;
      std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                         R"(,"method":"send.text","params":{"chatId":")" + chat +
                         R"(","text":"a sealed text of about sixty bytes, number )" +
                         std::to_string(id) + R"("}})";
      started[id] = Clock::now();
      if (!p_.SendLine(line)) Die("write failed");
      ++sent;
    };
    while (sent < sends && sent - done < inFlight) sendOne();
    while (done < sends) {
      auto line = p_.ReadLine(std::chrono::seconds(20));
      if (!line) Die("no answer: " + p_.Errors());
      json j = json::parse(*line, nullptr, false);
      if (!j.contains("id")) continue;  // notifications
      if (!j.contains("result") || !j["result"].value("e2ee", false)) Die("send failed: " + *line);
      auto it = started.find(j["id"].get<int64_t>());
      ph.latencyMs.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
      started.erase(it);
      ++done;
      if (done == sends / 2) ph.threads = Threads(p_.pid());
      if (sent < sends) sendOne();
    }
    ph.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The echoes of the last sends arrive on the push stream after their answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ph.cpu = ProcessCPU(p_.pid()) - cpu0;
    return ph;
  }

 private:
  e2e::Process p_;
  int64_t nextID_ = 0;
};

// The floor: per send, "negotiateE2EEPublicKey", the one-to-one sealing and one "sendMessage",
// with `threads` sends at a time; this process's CPU per send.
Phase Floor(const testsupport::SimProcess& sim, const std::shared_ptr<net::Engine>& engine,
            e2ee::Manager& mgr, const std::string& token, const std::string& me,
            const std::string& peer, int sends, int threads) {
  Phase ph;
  ph.inFlight = threads;
  ph.sends = sends;
  std::atomic<int> next{0};
  std::atomic<int64_t> seq{1};
  std::vector<std::vector<double>> lat(threads);
  double cpu0 = SelfCPU();
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      line::Client c;
      c.Device = line::DefaultDeviceProfile();
      c.BaseURL = sim.info().gateway;
      c.HTTPClient = net::Client(engine, std::chrono::seconds(40));
      c.OBSClient = net::Client(engine);
      c.AccessToken = token;
      while (next.fetch_add(1) < sends) {
        auto s0 = Clock::now();
        auto key = line::NegotiateE2EEPublicKey(c, peer);
        if (!key.ok()) Die("negotiate: " + key.error().Text());
        int64_t keyID = std::stoll(key->KeyID);
        mgr.RegisterPeerPublicKey(keyID, key->PublicKey);
        auto own = mgr.MyKeyIDs();
        auto chunks =
            mgr.EncryptMessageV2Raw(peer, me, own->KeyID, key->PublicKey, own->RawKeyID, keyID, 0,
                                    R"({"text":"a sealed text of about sixty bytes"})");
        if (!chunks.ok()) Die("seal: " + chunks.error().Text());
        line::Message m = bridge::baseMessage(peer, 0, me, 1766210000000);
        m.ContentMetadata["e2eeVersion"] = "2";
        m.Chunks = std::move(*chunks);
        auto r = line::SendMessage(c, seq.fetch_add(1), m);
        if (!r.ok()) Die("sendMessage: " + r.error().Text());
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  ph.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ph.cpu = SelfCPU() - cpu0;
  for (auto& l : lat) ph.latencyMs.insert(ph.latencyMs.end(), l.begin(), l.end());
  return ph;
}

}  // namespace

int main(int argc, char** argv) {
  int sends = argc > 1 ? std::atoi(argv[1]) : 400;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
  if (sends <= 0 || pairs <= 0) Die("usage: account_send_measure [sends per phase] [pairs]");

  testsupport::SimProcess sim;
  measure::StartSim(kProgram, sim,
                    std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/account_send/scenario.json");
  auto control = [&](const std::string& op, const json& args) {
    return measure::MustControl(kProgram, sim, op, args);
  };
  auto exportedKeys = [](const json& user) {
    std::map<std::string, std::string> exported;
    for (const json& k : user["keys"])
      exported[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"];
    return exported;
  };
  json tok = control("issueTokens", {{"account", "me"}});
  std::map<std::string, std::string> exported = exportedKeys(control("user", {{"account", "me"}}));
  std::string peer = control("user", {{"account", "bob"}})["mid"];
  // The floor's sender: an account of its own, with the same kind of key.
  json floorTok = control("issueTokens", {{"account", "carol"}});
  std::map<std::string, std::string> floorKeys =
      exportedKeys(control("user", {{"account", "carol"}}));

  std::string dir = (std::filesystem::temp_directory_path() / "fvsend.XXXXXX").string();
  if (!::mkdtemp(dir.data())) Die("mkdtemp");
  measure::WriteSession(dir + "/state.json", tok, exported);
  const auto& i = sim.info();

  net::EngineOptions eo;
  eo.ca_file = i.ca_file;
  auto engine = net::Engine::New(eo);
  if (!engine.ok()) Die("engine: " + engine.error().Text());
  auto mgr = e2ee::NewManager();
  if (base::Error e = mgr->LoadMyKeyFromExportedMap(floorKeys)) Die("keys: " + e.Text());
  auto floor = [&](int n, int inFlight) {
    return Floor(sim, *engine, *mgr, floorTok["accessToken"], floorTok["mid"], peer, n, inFlight);
  };

  Bridge b({"--data", dir, "--gateway", i.gateway, "--obs", i.obs, "--profile-cdn", i.profile_cdn,
            "--sticker-cdn", i.sticker_cdn, "--ca-file", i.ca_file});
  b.WaitReady();
  b.Run(peer, 200, 16);  // warm-up: connections, channel, caches
  floor(200, 16);
  auto measure = [&](int inFlight) {
    Pairs p;
    for (int k = 0; k < pairs; ++k) {
      if (k % 2 == 0) {
        p.floor.push_back(floor(sends, inFlight));
        p.bridge.push_back(b.Run(peer, sends, inFlight));
      } else {
        p.bridge.push_back(b.Run(peer, sends, inFlight));
        p.floor.push_back(floor(sends, inFlight));
      }
    }
    return p;
  };
  Pairs echoed1 = measure(1), echoed16 = measure(16);
  // The same with the push stream held quiet by the service, so that the echoes are not
  // handled: what the echo costs the bridge.
  control("pushIdle", {{"account", "me"}});
  Pairs quiet1 = measure(1), quiet16 = measure(16);
  b.proc().CloseInput();
  b.proc().Wait(std::chrono::seconds(10));

  std::printf("%d sealed one-to-one sends per phase, %d pairs of phases (simulator on loopback)\n",
              sends, pairs);
  PrintPairs("send.text through the binary", echoed1);
  PrintPairs("send.text through the binary", echoed16);
  PrintPairs("  the same, echoes not pushed", quiet1);
  PrintPairs("  the same, echoes not pushed", quiet16);
  std::filesystem::remove_all(dir);
  sim.Stop();
  return 0;
}
