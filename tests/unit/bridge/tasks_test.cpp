#include "bridge/tasks.h"

#include <atomic>
#include <thread>

#include "fakes.h"

namespace ferrovane::bridge::testing {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, StuckTasksNeverHoldBackNewOnes) {
  TaskGroup group;
  Gate gate;
  std::atomic<int> started{0};
  // More stuck tasks than the pool has core threads.
  for (int i = 0; i < 12; ++i) {
    group.Go([&] {
      ++started;
      gate.Wait();
    });
  }
  // The quick task is counted in a group of its own: it still runs for a moment after it opens
  // its gate, and must not show in the stuck group's count.
  TaskGroup others;
  Gate quick;
  others.Go([&] { quick.Open(); });
  EXPECT_TRUE(quick.WaitFor(10s)) << "the quick task waits behind the stuck ones";
  EXPECT_TRUE(others.Wait(10s));
  for (int i = 0; i < 2000 && started < 12; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started, 12) << "every stuck task runs at once";
  EXPECT_EQ(group.Running(), 12);
  EXPECT_FALSE(group.Wait(10ms));
  gate.Open();
  EXPECT_TRUE(group.Wait(10s));
  EXPECT_EQ(group.Running(), 0);
}

TEST(Tasks, BatchesRunEveryTask) {
  TaskGroup group;
  std::atomic<int> done{0};
  std::vector<std::function<void()>> batch;
  for (int i = 0; i < 5000; ++i) batch.push_back([&] { ++done; });
  group.GoAll(std::move(batch));
  EXPECT_TRUE(group.Wait(10s));
  EXPECT_EQ(done, 5000);
}

TEST(Writer, KeepsEachSendersOrder) {
  auto sink = std::make_shared<CaptureSink>();
  writer w(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 2000; ++i) w.sendLine(fmt::format(R"({{"t":{},"i":{}}})", t, i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(4, 0);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 8000u);
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l);
    int t = j["t"];
    EXPECT_EQ(j["i"].get<int>(), next[t]++) << l;
  }
}

TEST(Writer, SendersWaitWhileTooMuchIsUnwritten) {
  // A host that does not read: the sink blocks until released.
  struct Blocking final : Sink {
    Gate gate;
    std::atomic<size_t> bytes{0};
    bool Write(std::string_view d) override {
      gate.Wait();
      bytes += d.size();
      return true;
    }
  };
  auto sink = std::make_shared<Blocking>();
  writer w(sink);
  std::thread first([&] { w.sendLine("first"); });  // blocks inside the sink
  std::this_thread::sleep_for(20ms);
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    std::string big(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) {
      w.sendLine(big);
      ++sent;
    }
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(sent.load(), 5u) << "pending output is bounded";
  sink->gate.Open();
  first.join();
  flood.join();
  EXPECT_EQ(sink->bytes.load(), 6 + 8 * ((1u << 20) + 1));
}

}  // namespace
}  // namespace ferrovane::bridge::testing
