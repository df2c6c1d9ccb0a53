// Close racing with operations on other threads: every call either completes normally or
// reports the shared closed error, and once a thread has seen it, it keeps seeing it. Run under
// ThreadSanitizer by the concurrency preset.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "lineproto/gen/exported_key.h"
#include "lineproto/gen/runner.h"

namespace ferrovane::gen {
namespace {

TEST(RunnerConcurrency, CloseRacesWithOperations) {
  for (int round = 0; round < 20; ++round) {
    auto pair = ltsm::GenerateKeyPair();
    ASSERT_TRUE(pair.ok());
    std::string peer = base::Base64Encode(ltsm::View(pair->public_key));
    Runner r;
    Handle key = *r.KeyLoad(encodeExportedKey(1, 9, pair->private_key, pair->public_key));
    Handle ch = *r.ChannelCreate(key, peer);
    std::string sealed = *r.ChannelEncryptV2(ch, "r", "s", 9, 9, 0, 1, "payload");

    std::atomic<int> calls{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        bool closed_seen = false;
        for (int i = 0; i < 400; ++i) {
          base::Error err;
          switch ((t + i) % 6) {
            case 0:
              err = r.ChannelEncryptV2(ch, "r", "s", 9, 9, 0, uint64_t(i), "payload").error();
              break;
            case 1:
              err = r.ChannelDecryptV2(ch, "r", "s", 9, 9, 0, sealed).error();
              break;
            case 2:
              err = r.ChannelCreate(key, peer).error();
              break;
            case 3:
              err = r.KeyGetPublic(key).error();
              break;
            case 4:
              err = r.GenerateE2EESecret().error();
              break;
            default: {
              auto k = r.KeyLoad(encodeExportedKey(1, 9, pair->private_key, pair->public_key));
              err = k.error();
              if (k.ok()) err = r.KeyDestroy(*k);
            }
          }
          calls.fetch_add(1, std::memory_order_relaxed);
          if (err && !err.SameAs(kErrRunnerClosed)) bad.fetch_add(1);
          if (closed_seen && !err.SameAs(kErrRunnerClosed)) bad.fetch_add(1);
          if (err.SameAs(kErrRunnerClosed)) closed_seen = true;
        }
      });
    }
    // Close once the workers are busy; no sleeping, just wait for some progress.
    while (calls.load(std::memory_order_relaxed) < 50 * (round % 4 + 1)) std::this_thread::yield();
    r.Close();
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0) << "round " << round;
    EXPECT_TRUE(r.Err().SameAs(kErrRunnerClosed));
  }
}

}  // namespace
}  // namespace ferrovane::gen
