// Restarts of the real binary while peers keep writing: half the runs end with the input closed,
// half with SIGKILL at a random moment. Across all runs every message arrives; after a clean stop
// nothing arrives twice, and after a kill only what was being written at that instant may.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>

#include "harness.h"

// bench/account builds the same test larger, as a measurement.
#ifndef FV_RESTART_MESSAGES
#define FV_RESTART_MESSAGES 600
#define FV_RESTART_RUNS 24
#endif

namespace ferrovane::incoming {
namespace {

// One run of the binary: the message ids it delivered, in order, and whether it was killed.
struct Outcome {
  std::vector<std::string> ids;
  bool killed = false;
};

class Restarts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim().error, ""); }
  Sim& sim() { return Sim::Get(); }

  // Runs the binary for about `forMs` (or until it has delivered `until` ids in all), then ends
  // it; the rest of its output is read after the end, as a host reads its pipe.
  Outcome RunOnce(const Account& a, bool kill, int forMs,
                  const std::set<std::string>* until = nullptr,
                  const std::set<std::string>* before = nullptr) {
    Outcome r;
    r.killed = kill;
    e2e::Process p(EndpointArgs(a.dir.path));
    auto take = [&](const std::string& line) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "message")
        r.ids.push_back(j["params"]["message"]["id"]);
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    auto complete = [&] {
      if (!until) return false;
      std::set<std::string> all(before->begin(), before->end());
      all.insert(r.ids.begin(), r.ids.end());
      return std::includes(all.begin(), all.end(), until->begin(), until->end());
    };
    while (std::chrono::steady_clock::now() < end && !complete()) {
      if (auto l = p.ReadLine(5ms)) take(*l);
    }
    if (kill) {
      ::kill(p.pid(), SIGKILL);
      EXPECT_EQ(p.Wait(10s), -SIGKILL);
    } else {
      p.CloseInput();
      EXPECT_EQ(p.Wait(10s), 0) << p.Errors();
    }
    std::string rest = p.RestOfOutput();
    for (size_t start = 0, nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1)
      take(rest.substr(start, nl - start));
    return r;
  }
};

TEST_F(Restarts, EveryMessageArrivesAndOnlyAKillRepeatsWhatWasBeingWritten) {
  constexpr int kMessages = FV_RESTART_MESSAGES;
  constexpr int kRuns = FV_RESTART_RUNS;
  constexpr int kPaceUs = kRuns * 250000 / kMessages;
  auto a = Account::Make();
  {
    // A first run stores a recent revision, so that each later one resumes from the disk.
    (void)RunOnce(*a, false, 800);
    ASSERT_GT(a->State().value("localRev", int64_t{0}), 0);
  }
  std::vector<std::string> sent;
  std::mutex sentMu;
  std::thread peer([&] {
    std::mt19937 rng(2201);
    for (int i = 0; i < kMessages; ++i) {
      json args = {{"from", i % 2 ? "alice" : "bob"},
                   {"to", a->alias},
                   {"text", "load " + std::to_string(i)}};
      if (i % 3 != 0) args["e2ee"] = false;  // a third sealed, opened on the way
      json r = sim().Control("peerText", args);
      std::lock_guard lock(sentMu);
      if (r.is_object()) sent.push_back(r.value("id", ""));
      // Paced to go on through the runs, so that kills meet messages on the way.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (2 * kPaceUs)));
    }
  });

  std::mt19937 rng(2202);
  std::vector<Outcome> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(RunOnce(*a, i % 2 == 1, 50 + rng() % 400));
  peer.join();
  std::set<std::string> want(sent.begin(), sent.end());
  ASSERT_EQ(want.size(), static_cast<size_t>(kMessages));
  // The last runs end cleanly once everything has arrived: the next start delivers nothing.
  std::set<std::string> before;
  for (const Outcome& r : runs) before.insert(r.ids.begin(), r.ids.end());
  runs.push_back(RunOnce(*a, false, 30000, &want, &before));
  runs.push_back(RunOnce(*a, false, 1500));
  EXPECT_EQ(runs.back().ids, std::vector<std::string>{});

  // A repeat belongs to the run that first delivered the message: only a killed run may leave
  // one, the message whose line was out but not yet recorded at the kill (it comes again in a
  // later run, not always the next: a short run may stop before it gets that far).
  std::map<std::string, size_t> firstRun;
  std::map<size_t, std::set<std::string>> repeatedOf;  // by the run that first delivered them
  int repeatsAfterKills = 0, kills = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    std::set<std::string> mine;
    kills += runs[i].killed;
    for (const std::string& id : runs[i].ids) {
      EXPECT_TRUE(mine.insert(id).second) << "twice in one run: " << id;
      auto [it, fresh] = firstRun.emplace(id, i);
      if (fresh) continue;
      ++repeatsAfterKills;
      EXPECT_TRUE(runs[it->second].killed)
          << id << " of run " << it->second << " again in run " << i << " after a clean stop";
      repeatedOf[it->second].insert(id);
    }
  }
  for (const auto& [run, ids] : repeatedOf) EXPECT_LE(ids.size(), 1u) << "run " << run;
  std::set<std::string> got;
  for (const auto& [id, run] : firstRun) got.insert(id);
  EXPECT_EQ(got, want);
  std::cout << kMessages << " messages, " << runs.size() << " runs, " << kills << " kills, "
            << repeatsAfterKills << " repeated after a kill\n";
  // The revision on disk is the service's last: every operation was delivered and recorded.
  json user = sim().Control("user", {{"account", a->alias}});
  EXPECT_EQ(std::to_string(a->State().value("localRev", int64_t{0})), user.value("revision", ""));
  struct stat sb {};
  ASSERT_EQ(::stat((a->dir.path + "/delivered").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_size, 0) << "a clean stop stores the revision and empties the record";
}

}  // namespace
}  // namespace ferrovane::incoming
