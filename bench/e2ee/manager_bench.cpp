// The manager's overhead on opening (key selection, chunk decoding and assembly) against the
// runner's ChannelDecryptV2Bytes alone on the same sealed bytes (the manager never hands the
// runner base64), one-to-one and for a group with a warm cache; and the cost of one eviction pass
// at the bound for different numbers of held keys. After the Google Benchmark runs, a paired table
// gives the ratios manager time / runner time (1.0: no overhead), and a breakdown of the one-to-one
// overhead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "lineproto/e2ee/internal.h"
#include "lineproto/e2ee/manager.h"
#include "manager_test_peer.h"

using namespace ferrovane;
using e2ee::Manager;

namespace {

const char kMe[] = "u8786985cde9049e099e9d8da98fd4743";
const char kPeer[] = "u16f79676c394e0a517df91d73831e673";
const char kChat[] = "c0000000000000000000000000000team";

struct OneToOne {
  e2ee::TestKey mine = e2ee::NewTestKey(10), theirs = e2ee::NewTestKey(9);
  Manager me, peer;
  line::Message msg;
  gen::Handle channel = 0;
  std::string sealed, sealed_b64;

  OneToOne() {
    (void)me.LoadMyKey(mine.exported);
    (void)peer.LoadMyKey(theirs.exported);
    me.RegisterPeerPublicKey(9, theirs.public_b64);
    peer.RegisterPeerPublicKey(10, mine.public_b64);
    auto chunks = peer.EncryptMessageV2Raw(kMe, kPeer, 0, "", 9, 10, 0, std::string(200, 't'));
    msg = e2ee::TestMessage(kPeer, kMe, *chunks);
    if (!me.DecryptMessageV2(msg).ok()) std::abort();  // establishes the channel
    channel = *me.runner().ChannelCreate(me.MyKeyIDs()->KeyID, theirs.public_b64);  // cached
    sealed = *e2ee::assembleCipher(msg.Chunks);
    sealed_b64 = base::Base64Encode(sealed);
  }
};

struct GroupChat {
  e2ee::TestKey mine = e2ee::NewTestKey(10), theirs = e2ee::NewTestKey(20);
  Manager me, bob;
  line::Message msg;
  gen::Handle channel = 0;
  std::string sealed, sealed_b64;

  GroupChat() {
    (void)me.LoadMyKey(mine.exported);
    (void)bob.LoadMyKey(theirs.exported);
    for (Manager* m : {&me, &bob}) {
      m->RegisterPeerPublicKey(10, mine.public_b64);
      m->RegisterPeerPublicKey(20, theirs.public_b64);
    }
    auto wrapped = bob.WrapRegistrationGroupKey({mine.public_b64, theirs.public_b64});
    line::E2EEGroupSharedKey k{1, 5, kPeer, 20, kMe, 10, (*wrapped)[0], {}, 2};
    (void)me.UnwrapGroupSharedKey(kChat, k);
    k.Receiver = kPeer;
    k.ReceiverKeyID = 20;
    k.EncryptedSharedKey = (*wrapped)[1];
    (void)bob.UnwrapGroupSharedKey(kChat, k);
    auto chunks = bob.EncryptGroupMessageRaw(kChat, kPeer, 0, std::string(200, 'g'));
    msg = e2ee::TestMessage(kPeer, kChat, *chunks);
    if (me.DecryptGroupMessage(msg, kChat).Err) std::abort();  // warms the channel
    channel = *e2ee::ManagerTestPeer(me).EnsureGroupChannel(kChat, 5, 20);
    sealed = *e2ee::assembleCipher(msg.Chunks);
    sealed_b64 = base::Base64Encode(sealed);
  }
};

OneToOne& O() {
  static OneToOne f;
  return f;
}
GroupChat& G() {
  static GroupChat f;
  return f;
}

void BM_DecryptMessageV2(benchmark::State& state) {
  OneToOne& f = O();
  for (auto _ : state) benchmark::DoNotOptimize(f.me.DecryptMessageV2(f.msg));
}
void BM_ChannelDecryptV2Bytes_OneToOne(benchmark::State& state) {
  OneToOne& f = O();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        f.me.runner().ChannelDecryptV2Bytes(f.channel, kMe, kPeer, 9, 10, 0, f.sealed));
  }
}
void BM_DecryptGroupMessage(benchmark::State& state) {
  GroupChat& f = G();
  for (auto _ : state) benchmark::DoNotOptimize(f.me.DecryptGroupMessage(f.msg, kChat));
}
void BM_ChannelDecryptV2Bytes_Group(benchmark::State& state) {
  GroupChat& f = G();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        f.me.runner().ChannelDecryptV2Bytes(f.channel, kChat, kPeer, 20, 5, 0, f.sealed));
  }
}
BENCHMARK(BM_DecryptMessageV2);
BENCHMARK(BM_ChannelDecryptV2Bytes_OneToOne);
BENCHMARK(BM_DecryptGroupMessage);
BENCHMARK(BM_ChannelDecryptV2Bytes_Group);

// A manager at the bound with `held` group keys: held - 1 keys without channels and one key
// (kept the most recently used) with the channels that fill the bound up to 4096 objects.
// Each iteration holds one more key (outside the timing) and times the pass that evicts the
// least recently used key.
void BM_EvictionPass(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  e2ee::TestKey mine = e2ee::NewTestKey(10), creator_key = e2ee::NewTestKey(20);
  Manager me, creator;
  (void)me.LoadMyKey(mine.exported);
  (void)creator.LoadMyKey(creator_key.exported);
  me.RegisterPeerPublicKey(20, creator_key.public_b64);
  std::string wrapped = (*creator.WrapRegistrationGroupKey({mine.public_b64}))[0];
  line::E2EEGroupSharedKey rec{1, 1, "ucreator", 20, "ume", 10, wrapped, {}, 2};
  e2ee::ManagerTestPeer inside(me);

  (void)me.UnwrapGroupSharedKey("cbig", rec);
  std::mt19937_64 rng(7);
  const int channels = static_cast<int>(e2ee::kMaxGroupNativeObjects) - held;
  for (int i = 0; i < channels; ++i) {
    std::string pub(32, '\0');
    for (char& b : pub) b = static_cast<char>(rng());
    me.RegisterPeerPublicKey(1000 + i, base::Base64Encode(pub));
    (void)inside.EnsureGroupChannel("cbig", 1, 1000 + i);
  }
  for (int i = 1; i < held; ++i) (void)me.UnwrapGroupSharedKey("c" + std::to_string(i), rec);
  inside.Touch("cbig", 1);
  if (me.GroupNativeObjects() != e2ee::kMaxGroupNativeObjects) {
    state.SkipWithError("not at the bound");
    return;
  }
  // A channel to unwrap fresh group keys with, outside the manager.
  gen::Handle unwrap_channel =
      *me.runner().ChannelCreate(me.MyKeyIDs()->KeyID, creator_key.public_b64);
  int next = 0;
  for (auto _ : state) {
    gen::Handle key = *me.runner().ChannelUnwrapGroupSharedKey(unwrap_channel, wrapped);
    inside.HoldWithoutEviction("cnew" + std::to_string(next++), 1, key);
    inside.Touch("cbig", 1);
    // Only the pass is timed (manual time: no pause and resume around it).
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(inside.Evict());
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (me.GroupNativeObjects() != e2ee::kMaxGroupNativeObjects) state.SkipWithError("bound lost");
  state.counters["held_keys"] = held;
}
BENCHMARK(BM_EvictionPass)
    ->Arg(64)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Iterations(20000)
    ->UseManualTime();

// Paired measurement: rounds of a batch of ours, then a batch of the reference, back to back,
// so both see the same load on a shared machine; the median over rounds of the two batch times'
// ratio.
template <class Ours, class Ref>
double PairedRatio(Ours ours, Ref ref, int batch, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (int r = 0; r < rounds + 2; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) ref();
    auto t2 = Clock::now();
    if (r < 2) continue;
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                     std::chrono::duration<double>(t2 - t1).count());
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

void PairedTable() {
  OneToOne& o = O();
  GroupChat& g = G();
  std::printf("\npaired ratios, manager time / ChannelDecryptV2Bytes time on the same bytes:\n");
  double one = PairedRatio([&] { benchmark::DoNotOptimize(o.me.DecryptMessageV2(o.msg)); },
                           [&] {
                             benchmark::DoNotOptimize(o.me.runner().ChannelDecryptV2Bytes(
                                 o.channel, kMe, kPeer, 9, 10, 0, o.sealed));
                           },
                           64, 400);
  std::printf("  DecryptMessageV2/200      %.3f\n", one);
  double group =
      PairedRatio([&] { benchmark::DoNotOptimize(g.me.DecryptGroupMessage(g.msg, kChat)); },
                  [&] {
                    benchmark::DoNotOptimize(g.me.runner().ChannelDecryptV2Bytes(
                        g.channel, kChat, kPeer, 20, 5, 0, g.sealed));
                  },
                  64, 400);
  std::printf("  DecryptGroupMessage/200   %.3f\n", group);

  // Where the one-to-one overhead sits: the runner's own base64 against the bytes it opens
  // (what the manager never pays), the manager over the bare opening, and the chunk decoding
  // alone on top of it.
  const std::string& sealed = o.sealed;
  auto reference = [&] {
    benchmark::DoNotOptimize(
        o.me.runner().ChannelDecryptV2(o.channel, kMe, kPeer, 9, 10, 0, o.sealed_b64));
  };
  auto bytes = [&] {
    benchmark::DoNotOptimize(
        o.me.runner().ChannelDecryptV2Bytes(o.channel, kMe, kPeer, 9, 10, 0, sealed));
  };
  e2ee::detail::SealedParts parts;
  std::printf("\nbreakdown (one-to-one, same bytes):\n");
  std::printf("  ChannelDecryptV2Bytes / ChannelDecryptV2          %.3f\n",
              PairedRatio(bytes, reference, 64, 400));
  std::printf(
      "  DecryptMessageV2 / ChannelDecryptV2Bytes          %.3f\n",
      PairedRatio([&] { benchmark::DoNotOptimize(o.me.DecryptMessageV2(o.msg)); }, bytes, 64, 400));
  std::printf("  (chunk decoding + Bytes) / ChannelDecryptV2Bytes  %.3f\n",
              PairedRatio(
                  [&] {
                    benchmark::DoNotOptimize(e2ee::detail::decodeSealedParts(o.msg.Chunks, parts));
                    bytes();
                  },
                  bytes, 64, 400));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PairedTable();
  return 0;
}
