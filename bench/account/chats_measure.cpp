// "chats.list" through the real binary against the simulator, for an account with 1,000 chats
// (700 one-to-one, 250 groups, 50 rooms, each with a last message) and 3,000 contacts: the
// service calls the list made against the fewest its batching allows, and the bridge's own CPU
// time for the whole list (the simulator's excluded), first with the names fetched and then
// from the cache, against the floor of the same calls made alone in this process. Rounds are
// interleaved: a fresh bridge lists twice, then the floor runs the same calls.
// Process CPU comes from /proc in clock ticks, so the figures are means over the rounds (and the
// cached list over ten lists a round).
//   account_chats_measure [rounds, default 10]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lineproto/line/talk.h"
#include "measure.h"
#include "net/engine.h"
#include "process.h"
#include "support/sim_process.h"

namespace {

using namespace ferrovane;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "account_chats_measure";

[[noreturn]] void Die(const std::string& why) {
  measure::Die(kProgram, why);
}

using measure::ProcessCPU;
using measure::SelfCPU;

// The bridge's CPU is counted in whole clock ticks. With ticks of 10 ms, one tick spread over ten
// lists is an error of 1 ms a list.
constexpr int kWarmLists = 10;

// Needs at least one sample, since an empty vector would give 0/0. The check on `rounds` in main
// sees to that.
double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

struct Env {
  testsupport::SimProcess sim;
  json Control(const std::string& op, const json& args = json::object()) {
    return measure::MustControl(kProgram, sim, op, args);
  }
  // Read just before a step and later handed to CallsSince, so that what the simulator logged
  // earlier stays out of the count.
  int64_t Last() { return Control("state")["lastRequest"].get<int64_t>(); }
  // Counts the account's gateway requests by method name. Entries without a "thrift" part are
  // passed over, and one that has the part but no method is counted under the empty name.
  std::map<std::string, size_t> CallsSince(const std::string& mid, int64_t since) {
    std::map<std::string, size_t> n;
    for (const json& r :
         Control("requests", {{"server", "gateway"}, {"account", mid}, {"since", since}})) {
      if (r.contains("thrift")) ++n[r["thrift"].value("method", "")];
    }
    return n;
  }
};

// Writes the counts in the map's order, by name: {a: 10, b: 7} becomes "a 10, b 7, total 17", and
// an empty map gives "total 0".
std::string Calls(const std::map<std::string, size_t>& n) {
  std::string s;
  size_t total = 0;
  for (const auto& [m, c] : n) {
    s += m + " " + std::to_string(c) + ", ";
    total += c;
  }
  return s + "total " + std::to_string(total);
}

// The floor: the same pages and name batches made alone, decoded and nothing more.
void Floor(Env& env, const std::shared_ptr<net::Engine>& engine, const std::string& token,
           bool names = true) {
  line::Client c;
  c.Device = line::DefaultDeviceProfile();
  c.BaseURL = env.sim.info().gateway;
  c.HTTPClient = net::Client(engine, std::chrono::seconds(40));
  c.OBSClient = net::Client(engine);
  c.AccessToken = token;
  std::vector<std::string> users, chats;
  std::string start;
  // Ten pages of 100 cover the 1,000 seeded chats, so the loop is bounded even if the service
  // keeps saying that more follow.
  for (int page = 0; page < 10; ++page) {
    auto r = line::GetMessageBoxes(c, start, true, false, 100, true, 1);
    if (!r.ok()) Die("getMessageBoxes: " + r.error().Text());
    // The first letter of the ID decides which call will fetch the name: "u" goes to
    // getContactsV2, and groups and rooms together go to getChats.
    for (const line::MessageBox& b : r->MessageBoxes)
      (b.ID[0] == 'u' ? users : chats).push_back(b.ID);
    if (!r->HasNext || r->MessageBoxes.empty()) break;
    // The last ID of this page is where the next request starts. The check above has already left
    // the loop on an empty page, where back() would be undefined.
    start = r->MessageBoxes.back().ID;
  }
  // With `names` false the run ends here, which makes it the counterpart of a list whose names
  // come from the bridge's cache.
  if (!names) return;
  // For 700 users `i` runs 0, 100, ... 600, which makes 7 calls. std::min cuts the last batch
  // short when the count is not a multiple of 100: 250 would give 100, 100 and 50.
  for (size_t i = 0; i < users.size(); i += 100) {
    std::vector<std::string> b(users.begin() + i, users.begin() + std::min(users.size(), i + 100));
    if (auto r = line::GetContactsV2(c, b); !r.ok()) Die("getContactsV2: " + r.error().Text());
  }
  for (size_t i = 0; i < chats.size(); i += 100) {
    std::vector<std::string> b(chats.begin() + i, chats.begin() + std::min(chats.size(), i + 100));
    if (auto r = line::GetChats(c, b, true, false); !r.ok()) Die("getChats: " + r.error().Text());
  }
}

// Sends one request and reads on until the answer with the same id. Notifications and lines that
// are not JSON are skipped on the way. An error answer is returned like a result, so the caller
// has to look for "result". `method` goes into the text unescaped and must need no JSON escaping.
json Ask(e2e::Process& p, int id, const std::string& method) {
  if (!p.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                  R"("})"))
    Die("write failed");
  for (;;) {
    // The 60 s apply to each line read, so notifications that keep coming extend the total wait.
    auto line = p.ReadLine(std::chrono::seconds(60));
    if (!line) Die("no answer to " + method + ": " + p.Errors());
    json j = json::parse(*line, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"] == id) return j;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  // atoi gives 0 for text that is not a number, so such an argument ends here too.
  if (rounds <= 0) Die("usage: account_chats_measure [rounds]");

  Env env;
  measure::StartSim(kProgram, env.sim,
                    std::string(FERROVANE_SOURCE_DIR) + "/tests/e2e/incoming/scenario.json");
  env.Control("addUser", {{"alias", "me"}, {"name", "Mia"}, {"keys", 1}});
  // The 700 peers and the 2,300 further contacts make the 3,000 of the report, and 700 + 250 + 50
  // chats fill exactly ten pages.
  env.Control("seedChats", {{"account", "me"},
                            {"users", 700},
                            {"groups", 250},
                            {"rooms", 50},
                            {"contacts", 2300},
                            {"prefix", "m"}});
  json tok = env.Control("issueTokens", {{"account", "me"}});
  // Kept in a variable because the loop below refers into it; a range taken from a member of a
  // temporary answer could outlive that answer.
  json user = env.Control("user", {{"account", "me"}});
  std::string mid = tok["mid"];
  json keys = json::object();
  for (const json& k : user["keys"])
    keys[std::to_string(k["rawKeyId"].get<int64_t>())] = k["exported"];

  std::string dir = (std::filesystem::temp_directory_path() / "fvchats.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the string's own buffer, so `dir` holds the
  // real path afterwards.
  if (!::mkdtemp(dir.data())) Die("mkdtemp");
  json state = {
      {"mid", mid},
      {"accessToken", tok["accessToken"]},
      {"refreshToken", tok["refreshToken"]},
      {"durationUntilRefreshSec", std::to_string(tok["durationUntilRefreshSec"].get<int64_t>())},
      {"tokenIssueTimeEpochSec", std::to_string(tok["tokenIssueTimeEpochSec"].get<int64_t>())},
      {"exportedKeyMap", keys},
      {"loginMethod", "qr"}};
  // The unnamed stream is destroyed at the end of the statement, so the file is complete and
  // closed before its mode is set and the bridge reads it.
  std::ofstream(dir + "/state.json") << state.dump(2);
  std::filesystem::permissions(dir + "/state.json", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  const auto& i = env.sim.info();
  net::EngineOptions eo;
  eo.ca_file = i.ca_file;
  auto engine = net::Engine::New(eo);
  if (!engine.ok()) Die("engine: " + engine.error().Text());
  Floor(env, *engine, tok["accessToken"]);  // warm-up: the connection

  std::vector<double> cold, warm, floor, floorPages, coldWall;
  std::map<std::string, size_t> coldCalls, warmCalls;
  size_t chats = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      e2e::Process p({"--data", dir, "--gateway", i.gateway, "--obs", i.obs, "--profile-cdn",
                      i.profile_cdn, "--sticker-cdn", i.sticker_cdn, "--ca-file", i.ca_file});
      // CPU spent on starting and connecting stays out of the figures, because the first reading
      // is taken only after this wait.
      for (;;) {
        auto line = p.ReadLine(std::chrono::seconds(20));
        if (!line) Die("not ready: " + p.Errors());
        json j = json::parse(*line, nullptr, false);
        if (j.value("method", "") == "state" && j["params"].value("stage", "") == "ready" &&
            j["params"].value("link", "") == "connected")
          break;
      }
      int64_t since = env.Last();
      double c0 = ProcessCPU(p.pid());
      auto t0 = Clock::now();
      json list = Ask(p, 1, "chats.list");
      coldWall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      double c1 = ProcessCPU(p.pid());
      // Overwritten in each round, as are `warmCalls` and `chats`, so the report shows the counts
      // of the last round beside CPU means over all of them.
      coldCalls = env.CallsSince(mid, since);
      // A second mark, which separates the requests of the first list from those of the cached
      // lists.
      int64_t mid1 = env.Last();
      for (int k = 0; k < kWarmLists; ++k) Ask(p, 2 + k, "chats.list");
      double c2 = ProcessCPU(p.pid());
      if (!list.contains("result")) Die("chats.list: " + list.dump());
      chats = list["result"].size();
      cold.push_back(c1 - c0);
      warm.push_back((c2 - c1) / kWarmLists);
      warmCalls = env.CallsSince(mid, mid1);
      // Whole-number division: 100 page calls over ten lists become 10, while a method called
      // fewer than ten times in all would show as 0.
      for (auto& [m, n] : warmCalls) n /= kWarmLists;
      p.CloseInput();
      p.Wait(std::chrono::seconds(10));
    }
    // SelfCPU covers all threads of this process, so work the engine does on another thread is
    // part of the floor.
    double f0 = SelfCPU();
    Floor(env, *engine, tok["accessToken"]);
    floor.push_back(SelfCPU() - f0);
    f0 = SelfCPU();
    for (int k = 0; k < kWarmLists; ++k) Floor(env, *engine, tok["accessToken"], false);
    floorPages.push_back((SelfCPU() - f0) / kWarmLists);
  }
  // 10 pages of 100 boxes; 700 user names and 300 group and room names in batches of 100.
  const size_t minimum = 10 + 7 + 3;
  std::printf(
      "chats.list, %zu chats listed of 1,000 (700 users, 250 groups, 50 rooms), 3,000 contacts, %d "
      "rounds\n",
      chats, rounds);
  std::printf("  calls, names fetched : %s (the fewest the batching allows: %zu)\n",
              Calls(coldCalls).c_str(), minimum);
  std::printf("  calls per list, names cached: %s (the fewest: 10)\n", Calls(warmCalls).c_str());
  // The CPU samples are in seconds and are scaled to milliseconds here; the wall times were
  // already stored in milliseconds.
  std::printf("  bridge CPU, names fetched: mean %.1f ms (wall %.1f ms)\n", Mean(cold) * 1e3,
              Mean(coldWall));
  std::printf("  bridge CPU, names cached : mean %.1f ms\n", Mean(warm) * 1e3);
  std::printf("  floor CPU, the same 20 calls alone in this process: mean %.1f ms\n",
              Mean(floor) * 1e3);
  std::printf("  floor CPU, the 10 pages alone: mean %.1f ms\n", Mean(floorPages) * 1e3);
  std::filesystem::remove_all(dir);
  env.sim.Stop();
  return 0;
}
