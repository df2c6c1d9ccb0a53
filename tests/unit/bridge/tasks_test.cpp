#include "bridge/tasks.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fakes.h"

namespace ferrovane::bridge::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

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

// Voluntary context switches of the whole process so far: each one is a thread going to sleep.
long ContextSwitches() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_nvcsw;
}

TEST(Tasks, QuickTasksOneAfterAnotherWakeOneIdleThreadEach) {
  {
    // Idle pool threads: tasks that ran at the same time and ended.
    TaskGroup burst;
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 12; ++i) {
      burst.Go([&] {
        ++started;
        gate.Wait();
      });
    }
    for (int i = 0; i < 2000 && started < 12; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started, 12);
    gate.Open();
    ASSERT_TRUE(burst.Wait(10s));
  }
  constexpr int kTasks = 200;
  TaskGroup group;
  long before = ContextSwitches();
  for (int i = 0; i < kTasks; ++i) {
    group.Go([] {});
    ASSERT_TRUE(group.Wait(10s));
  }
  double perTask = static_cast<double>(ContextSwitches() - before) / kTasks;
  // This thread and the one that runs the task sleep once each per task, with room for the odd
  // wait on a lock; waking every idle thread would cost a dozen.
  EXPECT_LT(perTask, 5.0) << "a task wakes more threads than the one that runs it";
}

// Runs in a fresh process of this binary (the pool's threads would not survive a fork): at the
// process's thread limit, tasks wait for a thread instead of ending the process.
TEST(TasksAtTheThreadLimit, Child) {
  if (std::getenv("FERROVANE_THREAD_LIMIT_CHILD") == nullptr) GTEST_SKIP() << "run by the parent";
  TaskGroup warm;
  warm.Go([] {});  // the pool's first thread and its monitor
  ASSERT_TRUE(warm.Wait(10s));

  // An address-space limit just above what is mapped leaves no room for a thread's stack.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (4 << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  ASSERT_FALSE(StartThread([] {}));

  TaskGroup group;
  Gate release, longRan, quick;
  group.GoThread([&] {  // no thread of its own: it runs on the pool's idle thread
    longRan.Open();
    release.Wait();
  });
  EXPECT_TRUE(longRan.WaitFor(10s));
  // Memory given back since the limit was set can leave room for a stack: park threads there
  // until none can be made.
  Gate park;
  for (int i = 0; i < 64 && StartThread([&] { park.Wait(); }); ++i) {
  }
  group.Go([&] { quick.Open(); });  // every thread is busy and no new one can be made
  EXPECT_FALSE(quick.WaitFor(50ms));

  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_TRUE(quick.WaitFor(10s)) << "the monitor starts a thread once it can";
  park.Open();
  release.Open();
  EXPECT_TRUE(group.Wait(10s));
}

TEST(TasksAtTheThreadLimit, TasksWaitInsteadOfEndingTheProcess) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not mix with the sanitizers";
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=TasksAtTheThreadLimit.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env = {"FERROVANE_THREAD_LIMIT_CHILD=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Tasks, TaskThatThrowsEndsAloneAndIsReported) {
  std::mutex mu;
  std::vector<std::string> reports;
  SetTaskFailureHandler([&](const std::string& what) {
    std::lock_guard lock(mu);
    reports.push_back(what);
  });
  TaskGroup group;
  group.Go([] { throw std::runtime_error("refresh token r-123"); });
  group.GoThread([] { throw 42; });
  group.GoAll({[] { throw std::bad_alloc(); }});
  EXPECT_TRUE(group.Wait(10s)) << "a task that throws still counts as ended";
  std::atomic<bool> ran{false};
  group.Go([&] { ran = true; });
  EXPECT_TRUE(group.Wait(10s));
  EXPECT_TRUE(ran);
  SetTaskFailureHandler(nullptr);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"task ended by an exception of an unknown type",
                                               "task ended by an exception: std::bad_alloc",
                                               "task ended by an exception: std::runtime_error"}));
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
