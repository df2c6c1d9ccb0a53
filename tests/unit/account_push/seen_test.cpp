// The delivered-id set: which texts count as the same id, the hour it keeps them, and what it
// costs in memory during and after a burst.
#include "bridge/account/seen.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

namespace ferrovane::bridge {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSweepAbove = 5000;
constexpr base::Duration kRetention = 1h;
const base::MonoTime kStart{std::chrono::hours(1000)};

// Heap in use over every arena, with the blocks mapped on their own; the sanitizers' allocators
// keep theirs out of it.
bool HeapMeasurable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Ids as the service hands them out: 18 digits, growing by a few each.
std::vector<std::string> ServiceIDs(size_t n, uint64_t first) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(std::to_string(first + 3 * i));
  return ids;
}

TEST(SeenIDs, EveryDistinctTextIsItsOwnID) {
  // Texts that read as the same number, or that are no canonical number at all, must not meet.
  const std::vector<std::string> ids = {
      "505000199469006001",
      "7",
      "07",
      "0",
      "00",
      "9999999999999999999",   // 19 digits: still a number
      "18446744073709551615",  // 20 digits: held as text
      "18446744073709551616",
      "1844674407370955161",
      "-7",
      "+7",
      "7 ",
      "m1",
      "",
  };
  SeenIDs seen;
  for (const std::string& id : ids)
    EXPECT_TRUE(seen.Add(id, kStart, kSweepAbove, kRetention)) << '"' << id << '"';
  for (const std::string& id : ids)
    EXPECT_FALSE(seen.Add(id, kStart + 1min, kSweepAbove, kRetention)) << '"' << id << '"';
  EXPECT_EQ(seen.size(), ids.size());
}

TEST(SeenIDs, AboveTheLimitOnlyIDsOlderThanTheRetentionGo) {
  SeenIDs seen;
  const size_t above = 3;
  seen.Add("1", kStart, above, kRetention);
  seen.Add("old", kStart, above, kRetention);
  seen.Add("2", kStart + 30min, above, kRetention);
  seen.Add("young", kStart + 30min, above, kRetention);
  // Four held, none older than an hour: all stay.
  EXPECT_FALSE(seen.Add("1", kStart + 1h, above, kRetention));
  EXPECT_EQ(seen.size(), 4u);
  // The fifth id comes later than an hour after the first two, which go; the others stay.
  EXPECT_TRUE(seen.Add("3", kStart + 1h + 1s, above, kRetention));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.Add("2", kStart + 1h + 2s, above, kRetention));
  EXPECT_FALSE(seen.Add("young", kStart + 1h + 2s, above, kRetention));
  EXPECT_TRUE(seen.Add("1", kStart + 1h + 2s, above, kRetention));
  EXPECT_TRUE(seen.Add("old", kStart + 1h + 2s, above, kRetention));
}

TEST(SeenIDs, ABurstCostsLittleAndGivesItBackWhenItAgesOut) {
  if (!HeapMeasurable()) GTEST_SKIP() << "no heap figures under the sanitizers";
  std::vector<std::string> burst = ServiceIDs(10000, 505000199469006000);
  std::vector<std::string> later = ServiceIDs(kSweepAbove + 1, 505000299469006000);
  size_t before = HeapInUse();
  {
    SeenIDs seen;
    for (const std::string& id : burst) seen.Add(id, kStart, kSweepAbove, kRetention);
    size_t held = HeapInUse() - before;
    EXPECT_LT(held, 800u << 10) << held << " bytes for 10,000 ids";

    // Ten times as many, then an hour and more later a new run: the burst goes, and what it
    // needed with it.
    for (size_t i = 0; i < 10; ++i) {
      for (const std::string& id : ServiceIDs(10000, 506000000000000000 + i * 100000))
        seen.Add(id, kStart, kSweepAbove, kRetention);
    }
    for (const std::string& id : later) seen.Add(id, kStart + 2h, kSweepAbove, kRetention);
    EXPECT_EQ(seen.size(), later.size());
    size_t after = HeapInUse() - before;
    EXPECT_LT(after, 600u << 10) << after << " bytes for " << later.size()
                                 << " ids after 110,000 aged out";
  }
}

}  // namespace
}  // namespace ferrovane::bridge
