// The account's per-message bookkeeping, which the push listener and every send go through:
// request numbers with the echo tracking, and the de-duplication of delivered message ids.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge/account/account.h"

namespace ferrovane::bridge {
namespace {

// An account over a stored session without keys; no call reaches the network.
struct Fixture {
  Fixture() {
    std::string t = (std::filesystem::temp_directory_path() / "fvbench.XXXXXX").string();
    dir = ::mkdtemp(t.data());
    st = *openStore(dir + "/data");
    (void)st->Update([](State& s) {
      s.Mid = "u0123456789abcdef0123456789abcdef";
      s.AccessToken = "bench";
    });
    AccountHost h;
    h.st = st;
    h.logger = std::make_shared<base::Logger>([](std::string_view) {}, base::SystemClock());
    h.clock = &base::SystemClock();
    a = *LineAccount::newAccount(h);
  }
  ~Fixture() {
    a.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::shared_ptr<Store> st;
  std::shared_ptr<LineAccount> a;
};

void BM_NextReqSeqTracked(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.a->nextReqSeq(true));
}
BENCHMARK(BM_NextReqSeqTracked);

void BM_NextReqSeqUntracked(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.a->nextReqSeq(false));
}
BENCHMARK(BM_NextReqSeqUntracked);

// New ids into a map already holding `range(0)` recent ones. Above 5000 entries every new id
// sweeps the whole map (entries younger than an hour stay), so the iterations are bounded.
void BM_FirstSeenNewID(benchmark::State& state) {
  Fixture f;
  for (int64_t i = 0; i < state.range(0); ++i) f.a->firstSeen("seed" + std::to_string(i));
  int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.a->firstSeen("m" + std::to_string(n++)));
}
BENCHMARK(BM_FirstSeenNewID)->Arg(0)->Iterations(4000);
BENCHMARK(BM_FirstSeenNewID)->Arg(5000)->Iterations(2000);

void BM_FirstSeenRepeat(benchmark::State& state) {
  Fixture f;
  f.a->firstSeen("600000000000001");
  for (auto _ : state) benchmark::DoNotOptimize(f.a->firstSeen("600000000000001"));
}
BENCHMARK(BM_FirstSeenRepeat);

}  // namespace
}  // namespace ferrovane::bridge

BENCHMARK_MAIN();
