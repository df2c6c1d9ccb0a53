// "send.file" of an encrypted 25 MiB file through the real binary against the simulator: the
// bridge's CPU per MB against the floor of the same encryption alone in this process, and the
// bridge's peak resident memory during the send against its resident memory just before it.
//
// The bridge and the floor are measured in pairs taken one right after the other (the order
// alternating from pair to pair), and the ratio reported is the median of the pairs' ratios. The
// peak is the kernel's high-water mark, reset before each send (/proc/<pid>/clear_refs "5").
// Each phase sends (or encrypts) the file several times, so that the kernel's 10 ms ticks of CPU
// accounting stay small against what is measured.
//   media_measure [MiB, default 25] [pairs, default 7] [sends per phase, default 4]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineproto/line/obs.h"
#include "lineproto/ltsm/file_encryption.h"
#include "measure.h"
#include "net/engine.h"
#include "process.h"
#include "support/sim_process.h"

namespace {

using namespace ferrovane;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "media_measure";

[[noreturn]] void Die(const std::string& why) {
  measure::Die(kProgram, why);
}

// A field of /proc/<pid>/status in KiB.
int64_t StatusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    // The colon must follow the name directly, so a longer field with the same beginning does not
    // match. atoll skips the blanks and stops at the unit: "VmRSS:   20480 kB" gives 20480.
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::atoll(line.c_str() + n + 1);
  }
  // Reached when the process is gone or the field is absent.
  return -1;
}

// User and system CPU of a process, in seconds.
std::pair<double, double> UserSys(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Starts after the last ")", because the process name before it may contain spaces and
  // parentheses.
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::vector<std::string> v;
  for (std::string x; in >> x;) v.push_back(x);
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::stod(v.at(11)) / tick, std::stod(v.at(12)) / tick};
}

// Brings the high-water mark down to the memory resident now, so that the next VmHWM reading
// belongs to one send. The flush makes the write happen here; otherwise the kernel's refusal would
// come only in the destructor, after the result was returned. A file that cannot be opened gives
// false as well.
bool ResetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// Sorts its own copy, so the caller's order is kept. An even count takes the mean of the middle
// two: 1, 2, 3, 4 gives 2.5. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of one send. `sys` is the kernel's part of `cpu` and not an addition to it;
// `seconds` is wall time.
struct Send {
  double cpu = 0, seconds = 0, sys = 0;
  int64_t rssBeforeKiB = 0, peakKiB = 0, rssAfterKiB = 0;
};

// Owns the bridge process and sends it one request at a time. WaitReady has to come before the
// first File.
class Bridge {
 public:
  explicit Bridge(const std::vector<std::string>& args) : p_(args) {}
  e2e::Process& proc() { return p_; }
  // Called before the run ends on a failed send, while the simulator can still be asked what it
  // received. It may be left empty.
  std::function<void()> onFailure;

  void WaitReady() {
    if (!measure::WaitConnected(p_)) Die("the bridge did not become ready: " + p_.Errors());
  }

  // Measures one send from outside the process. The peak is reset first and the resident memory
  // read right after it, so that peak minus before is the growth caused by this send.
  Send File(const std::string& chat, const std::string& path) {
    Send s;
    if (!ResetPeak(p_.pid())) Die("cannot reset the peak of the bridge's memory");
    s.rssBeforeKiB = StatusKiB(p_.pid(), "VmRSS");
    double cpu0 = measure::ProcessCPU(p_.pid());
    double sys0 = UserSys(p_.pid()).second;
    auto t0 = Clock::now();
    int64_t id = ++nextID_;
    json req = {{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "send.file"},
                {"params", {{"chatId", chat}, {"path", path}, {"name", "big.bin"}}}};
    if (!p_.SendLine(req.dump())) Die("write failed");
    for (;;) {
      auto line = p_.ReadLine(std::chrono::seconds(60));
      if (!line) Die("no answer: " + p_.Errors());
      json j = json::parse(*line, nullptr, false);
      // Only one request is open at a time, so the first line that carries an id is its answer and
      // the id need not be compared.
      if (!j.contains("id")) continue;  // notifications
      // An answer that does not say "e2ee" is a failure too, since a send without encryption would
      // be compared with a floor that encrypts.
      if (!j.contains("result") || !j["result"].value("e2ee", false)) {
        if (onFailure) onFailure();
        Die("send failed: " + *line);
      }
      break;
    }
    // The wall time is fixed before the pause below, so the 300 ms are not part of it.
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Lets the last accounting of the engine's thread settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.cpu = measure::ProcessCPU(p_.pid()) - cpu0;
    s.sys = UserSys(p_.pid()).second - sys0;
    // Highest resident memory since the reset at the start of this call.
    s.peakKiB = StatusKiB(p_.pid(), "VmHWM");
    s.rssAfterKiB = StatusKiB(p_.pid(), "VmRSS");
    return s;
  }

 private:
  e2e::Process p_;
  int64_t nextID_ = 0;
};

// The encryption and the upload alone, as the bridge does them, in this process.
double UploadFloorCPU(const line::Client& c, const std::string& bytes) {
  // CPU of the whole process, so what the engine's threads spend on the upload is included.
  double cpu0 = measure::SelfCPU();
  auto enc = ltsm::encryptFileData(bytes);
  if (!enc.ok()) Die("encrypt: " + enc.error().Text());
  auto oid =
      line::UploadOBSWithSID(c, std::make_shared<const std::string>(std::move(enc->stored)), "emf");
  if (!oid.ok()) Die("upload: " + oid.error().Text());
  return measure::SelfCPU() - cpu0;
}

// Encryption alone. The CPU is read before the size check, so the check costs nothing in the
// figure.
double FloorCPU(const std::string& bytes) {
  double cpu0 = measure::SelfCPU();
  auto enc = ltsm::encryptFileData(bytes);
  if (!enc.ok()) Die("encrypt: " + enc.error().Text());
  double cpu = measure::SelfCPU() - cpu0;
  // The stored form must be 32 bytes longer than the input: 26,214,400 bytes become 26,214,432.
  if (enc->stored.size() != bytes.size() + 32) Die("encrypt: wrong size");
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 25;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
  int perPhase = argc > 3 ? std::atoi(argv[3]) : 4;
  if (mib <= 0 || mib > 50 || pairs <= 0 || perPhase <= 0) {
    Die("usage: media_measure [MiB, 1..50] [pairs] [sends per phase]");
  }
  // A shift by 20 multiplies by 1,048,576, so 25 MiB are 26,214,400 bytes.
  const size_t size = static_cast<size_t>(mib) << 20;

  testsupport::SimProcess sim;
  measure::StartSim(kProgram, sim,
                    std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/account_send/scenario.json");
  auto control = [&](const std::string& op, const json& args) {
    return measure::MustControl(kProgram, sim, op, args);
  };
  json tok = control("issueTokens", {{"account", "me"}});
  std::map<std::string, std::string> exported;
  // Kept in a variable because the loop below refers into it.
  json meUser = control("user", {{"account", "me"}});
  for (const json& k : meUser["keys"])
    exported[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"];
  std::string peer = control("user", {{"account", "bob"}})["mid"];

  std::string dir = (std::filesystem::temp_directory_path() / "fvmedia.XXXXXX").string();
  if (!::mkdtemp(dir.data())) Die("mkdtemp");
  // The session gets a directory of its own under `dir`, apart from the file to be sent, and one
  // remove_all at the end clears both.
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::permissions(dir + "/data", std::filesystem::perms::owner_all);
  measure::WriteSession(dir + "/data/state.json", tok, exported);
  std::string bytes(size, '\0');
  // A fixed seed gives the same file content in every run.
  std::mt19937_64 gen(7);
  // The size is a whole number of MiB and so divides by 8; the loop leaves no unfilled bytes at
  // the end.
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::string path = dir + "/big.bin";
  std::ofstream(path, std::ios::binary) << bytes;

  const auto& i = sim.info();
  Bridge b({"--data", dir + "/data", "--gateway", i.gateway, "--obs", i.obs, "--profile-cdn",
            i.profile_cdn, "--sticker-cdn", i.sticker_cdn, "--ca-file", i.ca_file});
  // Refers to `b` and `control`, which both last until main returns. The logged requests are cut
  // at 1,500 characters each to keep the output readable.
  b.onFailure = [&] {
    for (const char* m : {"determineMediaMessageFlow", "negotiateE2EEPublicKey", "sendMessage"})
      std::fprintf(stderr, "%s: %s\n", m,
                   control("requests", {{"method", m}}).dump().substr(0, 1500).c_str());
    std::fprintf(stderr, "%s\n", b.proc().Errors().c_str());
  };
  b.WaitReady();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The base for the "above the idle bridge" figures, taken after a short pause and before the
  // first send.
  int64_t idleKiB = StatusKiB(b.proc().pid(), "VmRSS");

  net::EngineOptions eo;
  eo.ca_file = i.ca_file;
  auto engine = net::Engine::New(eo);
  if (!engine.ok()) Die("engine: " + engine.error().Text());
  // The floor uploads under another account than the bridge, with tokens of its own.
  json upTok = control("issueTokens", {{"account", "carol"}});
  line::Client up;
  up.Device = line::DefaultDeviceProfile();
  up.BaseURL = i.gateway;
  up.OBSBaseURL = i.obs;
  up.HTTPClient = net::Client(*engine, std::chrono::seconds(40));
  up.OBSClient = net::Client(*engine);
  up.AccessToken = upTok["accessToken"];
  // One cache for all the floor's uploads, held by the client for the whole run.
  up.OBSTokenCache = std::make_shared<line::OBSTokenCache>();

  Send warm = b.File(peer, path);  // connections, token, keys
  // The results of these two runs are dropped, so that the costs of a first run stay out of the
  // samples.
  FloorCPU(bytes);
  UploadFloorCPU(up, bytes);
  std::vector<double> upRatios, upMB;
  std::vector<double> ratios, bridgeMB, floorMB, growthMiB, fromIdleMiB, seconds, afterMiB,
      sysShare;
  // Millions of bytes, as the CPU figures are per MB while the memory figures are in MiB: 25 MiB
  // are 26.2144 MB.
  const double mb = static_cast<double>(size) / 1e6;
  // Returns the CPU of the whole phase for the pair's ratio, and stores memory, wall time and
  // kernel share for each send. With the defaults that is 7 ratios but 28 samples of the others.
  auto bridgePhase = [&] {
    Send total;
    for (int n = 0; n < perPhase; ++n) {
      Send s = b.File(peer, path);
      total.cpu += s.cpu;
      sysShare.push_back(s.sys / s.cpu);
      total.seconds += s.seconds;
      growthMiB.push_back(static_cast<double>(s.peakKiB - s.rssBeforeKiB) / 1024);
      fromIdleMiB.push_back(static_cast<double>(s.peakKiB - idleKiB) / 1024);
      seconds.push_back(s.seconds);
      afterMiB.push_back(static_cast<double>(s.rssAfterKiB - idleKiB) / 1024);
    }
    return total.cpu;
  };
  // Second result of floorPhase, which sets it to 0 and fills it anew on each call. The loop below
  // has to read it before the next pair.
  double upCPU = 0;
  auto floorPhase = [&] {
    double cpu = 0;
    upCPU = 0;
    for (int n = 0; n < perPhase; ++n) cpu += FloorCPU(bytes);
    for (int n = 0; n < perPhase; ++n) upCPU += UploadFloorCPU(up, bytes);
    return cpu;
  };
  for (int k = 0; k < pairs; ++k) {
    double s, f;
    // Even pairs run the floor first and odd pairs the bridge, so a slow drift of the machine does
    // not always fall on the same side.
    if (k % 2 == 0) {
      f = floorPhase();
      s = bridgePhase();
    } else {
      s = bridgePhase();
      f = floorPhase();
    }
    ratios.push_back(s / f);
    upRatios.push_back(s / upCPU);
    // From seconds a phase to milliseconds per MB: 0.21 s over 4 uploads of 26.2144 MB is about
    // 2.0 ms/MB.
    upMB.push_back(upCPU / perPhase / mb * 1e3);
    bridgeMB.push_back(s / perPhase / mb * 1e3);
    floorMB.push_back(f / perPhase / mb * 1e3);
  }
  b.proc().CloseInput();
  b.proc().Wait(std::chrono::seconds(10));

  std::printf(
      "send.file of an encrypted %d MiB file to a sealed chat, %d pairs of phases of %d sends "
      "(simulator on loopback)\n",
      mib, pairs, perPhase);
  // The ratio is the median of the pairs' ratios, so it can differ from the quotient of the two
  // ms/MB medians printed beside it.
  std::printf(
      "  bridge CPU %.2f ms/MB, floor (encryption alone) %.2f ms/MB: %.2fx the floor "
      "(median of pairs; %.2f to %.2f)\n",
      Median(bridgeMB), Median(floorMB), Median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  std::printf("  of the bridge's CPU, %.0f%% in the kernel (median)\n", Median(sysShare) * 100);
  std::printf(
      "  floor of encryption and upload alone (this process, same engine) %.2f ms/MB: the "
      "bridge at %.2fx it (median of pairs; %.2f to %.2f)\n",
      Median(upMB), Median(upRatios), *std::min_element(upRatios.begin(), upRatios.end()),
      *std::max_element(upRatios.begin(), upRatios.end()));
  std::printf("  send took %.0f ms (median); first send %.0f ms\n", Median(seconds) * 1e3,
              warm.seconds * 1e3);
  // The number of copies is the peak above the idle bridge divided by the file's size: 50 MiB
  // above idle for a 25 MiB file would print 2.00.
  std::printf(
      "  idle bridge %.1f MiB resident; peak during a send %.1f MiB above the moment "
      "before it (median; %.1f to %.1f), %.1f MiB above the idle bridge; the file is "
      "%.1f MiB: %.2f copies\n",
      static_cast<double>(idleKiB) / 1024, Median(growthMiB),
      *std::min_element(growthMiB.begin(), growthMiB.end()),
      *std::max_element(growthMiB.begin(), growthMiB.end()), Median(fromIdleMiB),
      static_cast<double>(size) / (1 << 20),
      Median(fromIdleMiB) / (static_cast<double>(size) / (1 << 20)));
  std::printf("  resident after a send: %.1f MiB above the idle bridge (median)\n",
              Median(afterMiB));
  std::filesystem::remove_all(dir);
  sim.Stop();
  return 0;
}
