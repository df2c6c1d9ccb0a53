// "media.get" of an encrypted 25 MiB file through the real binary against the simulator: the
// bridge's CPU per MB against the floor of the same decryption alone in this process
// (decryptFileData of the same stored object), and the bridge's peak resident memory during the
// fetch against its resident memory just before it. A second floor adds what storing costs on
// its own: the same object decrypted in pieces into a file of the same folder.
//
// The machine's load drifts, so the bridge and the floor are measured in pairs of phases taken
// one right after the other (the order alternating from pair to pair); the ratio reported is the
// median of the pairs' ratios. The peak is the process's VmHWM after a reset of it (clear_refs 5)
// right before each fetch.
//   media_fetch_measure [pairs, default 5] [MiB, default 25]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "harness.h"
#include "lineproto/ltsm/file_encryption.h"
#include "measure.h"

namespace {

using namespace ferrovane;
using namespace ferrovane::incoming;

[[noreturn]] void Die(const std::string& why) {
  measure::Die("media_fetch_measure", why);
}

// A "Key:   123 kB" line of /proc/PID/status, in kB.
long StatusKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Bridge {
 public:
  explicit Bridge(const Account& a) : p_(EndpointArgs(a.dir.path)) {
    if (!measure::WaitConnected(p_)) Die("the bridge did not become ready: " + p_.Errors());
  }
  json Get(const std::string& chat, const std::string& id) {
    static int n = 0;
    int mine = ++n;
    p_.SendLine(json{{"jsonrpc", "2.0"},
                     {"id", mine},
                     {"method", "media.get"},
                     {"params", {{"chatId", chat}, {"messageId", id}}}}
                    .dump());
    for (;;) {
      auto line = p_.ReadLine(120s);
      if (!line) Die("no answer to media.get: " + p_.Errors());
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == mine) return j;
    }
  }
  pid_t pid() { return p_.pid(); }

 private:
  e2e::Process p_;
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 25;
  const size_t size = mib << 20;
  const double mb = static_cast<double>(size) / 1e6;
  Sim& sim = Sim::Get();
  if (!sim.error.empty()) Die(sim.error);
  auto acct = Account::Make();
  const std::string alice = sim.Mid("alice");
  Bridge bridge(*acct);
  std::this_thread::sleep_for(1s);  // let start-up settle before the idle reading
  const long idle = StatusKB(bridge.pid(), "VmRSS");

  std::vector<double> ratios, ratios2, bridgePerMB, floorPerMB, floor2PerMB, growthMiB;
  for (int i = 0; i < pairs; ++i) {
    json m = sim.Control("peerMedia", {{"from", "alice"},
                                       {"to", acct->alias},
                                       {"kind", "file"},
                                       {"name", "big.bin"},
                                       {"size", size}});
    const std::string id = m.value("id", "");
    std::string stored, km;
    for (const json& o : sim.Control("obsObjects", {{"sid", "emf"}, {"withData", true}})) {
      if (o.value("messageId", "") == id)
        stored = *base::Base64Decode(o["data"].get<std::string>());
    }
    for (const json& e : sim.Control("peerInbox", {{"viewer", acct->alias}, {"id", id}})) {
      km = e["payload"].value("keyMaterial", "");
    }
    if (stored.size() != size + 32 || km.empty()) Die("no stored object for " + id);

    double bridgeCPU = 0, floorCPU = 0, floor2CPU = 0;
    long before = 0, peak = 0;
    auto runBridge = [&] {
      before = StatusKB(bridge.pid(), "VmRSS");
      std::ofstream("/proc/" + std::to_string(bridge.pid()) + "/clear_refs") << "5";
      double c0 = measure::ProcessCPU(bridge.pid());
      json a = bridge.Get(alice, id);
      bridgeCPU = measure::ProcessCPU(bridge.pid()) - c0;
      peak = StatusKB(bridge.pid(), "VmHWM");
      if (!a.contains("result")) Die("media.get failed: " + a.dump());
      std::filesystem::remove(a["result"]["path"].get<std::string>());
    };
    auto runFloor = [&] {
      double c0 = measure::SelfCPU();
      auto d = ltsm::decryptFileData(stored, km);
      floorCPU = measure::SelfCPU() - c0;
      if (!d.ok() || !d->mac_ok) Die("floor decryption failed");
      const std::string out = acct->dir.path + "/media/floor.bin";
      c0 = measure::SelfCPU();
      {
        std::ofstream f(out, std::ios::binary);
        auto dec = ltsm::FileDecrypter::New(km);
        for (size_t at = 0; at < stored.size(); at += 256 * 1024) {
          base::Error e = dec->Update(
              std::string_view(stored).substr(at, 256 * 1024), [&](std::string_view piece) {
                f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                return base::Error{};
              });
          if (e) Die(e.Text());
        }
        if (!dec->Finish().ok()) Die("floor decryption failed");
      }
      floor2CPU = measure::SelfCPU() - c0;
      std::filesystem::remove(out);
    };
    if (i % 2 == 0) {
      runBridge();
      runFloor();
    } else {
      runFloor();
      runBridge();
    }
    bridgePerMB.push_back(bridgeCPU / mb * 1e3);
    floorPerMB.push_back(floorCPU / mb * 1e3);
    ratios.push_back(bridgeCPU / floorCPU);
    floor2PerMB.push_back(floor2CPU / mb * 1e3);
    ratios2.push_back(bridgeCPU / floor2CPU);
    growthMiB.push_back(static_cast<double>(peak - before) / 1024.0);
    std::printf(
        "pair %d: bridge %.2f ms/MB, floor %.2f ms/MB (%.2fx), with the file %.2f ms/MB "
        "(%.2fx); RSS before %ld kB, peak %ld kB (+%.1f MiB)\n",
        i + 1, bridgePerMB.back(), floorPerMB.back(), ratios.back(), floor2PerMB.back(),
        ratios2.back(), before, peak, growthMiB.back());
  }
  std::printf("encrypted %zu MiB file, %d pairs (medians):\n", mib, pairs);
  std::printf(
      "  bridge CPU %.2f ms/MB, floor (decryptFileData alone) %.2f ms/MB: %.2fx the floor "
      "(%.2f to %.2f)\n",
      Median(bridgePerMB), Median(floorPerMB), Median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  std::printf("  floor with the plaintext written to a file %.2f ms/MB: %.2fx (%.2f to %.2f)\n",
              Median(floor2PerMB), Median(ratios2),
              *std::min_element(ratios2.begin(), ratios2.end()),
              *std::max_element(ratios2.begin(), ratios2.end()));
  std::printf(
      "  idle RSS %ld kB; peak growth during a fetch %.1f MiB (%.2f copies of the file; "
      "largest %.1f MiB)\n",
      idle, Median(growthMiB), Median(growthMiB) / static_cast<double>(mib),
      *std::max_element(growthMiB.begin(), growthMiB.end()));
  return 0;
}
