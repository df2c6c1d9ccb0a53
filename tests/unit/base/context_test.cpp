/*
 * Checks how contexts end and how the clocks under them run their timers. An end travels from a
 * parent to its descendants but not upwards, and the first reason, cancel or deadline, stays.
 * Tests with a ManualClock move time by hand through Advance; where another thread sleeps on it,
 * they wait for its timer to be registered before cancelling or advancing. The remaining tests use
 * the system clock and real threads, so they wait for an event or allow a margin.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrovane::base {
namespace {

using std::chrono::seconds;

TEST(Context, CancelEndsChildrenNotParent) {
  Context root;
  auto [parent, cancel_parent] = WithCancel(root);
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  // Cancelling the middle level separates the two directions: the grandchild ends with it, the
  // parent does not.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  // The root is a temporary that is gone after this statement, so the derived context must not
  // depend on the caller keeping it.
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kCanceled));
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  Context root = Context::Background(clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(10));
  // A child cannot outlive its parent: asking for 30 seconds under a parent with 10 gives the
  // parent's deadline.
  auto [inner, cancel_inner] = WithTimeout(ctx, seconds(30));  // the parent's is earlier
  EXPECT_EQ(*inner.Deadline(), *ctx.Deadline());
  EXPECT_EQ(*ctx.Remaining(), seconds(10));
  clock.Advance(seconds(9));
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(*ctx.Remaining(), seconds(1));
  // 9 + 1 seconds reaches the deadline exactly, and reaching it is enough to end the context.
  clock.Advance(seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(inner.Err(), kDeadlineExceeded));
  EXPECT_EQ(*ctx.Remaining(), seconds(0));
  // Cancelling after the deadline keeps the first reason.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
}

TEST(Context, PastDeadlineEndsAtOnceAndCancelStopsTimer) {
  ManualClock clock;
  Context root = Context::Background(clock);
  // A negative timeout ends the context during creation, without any Advance.
  auto [late, c1] = WithTimeout(root, seconds(-1));
  EXPECT_TRUE(Is(late.Err(), kDeadlineExceeded));
  auto [ctx, cancel] = WithTimeout(root, seconds(5));
  // The one timer belongs to ctx; the late context has left none pending.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Passing the 5 second mark after the cancel must not turn the reason into a deadline.
  clock.Advance(seconds(10));
  EXPECT_TRUE(Is(ctx.Err(), kCanceled));
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context());
  int ran = 0, removed = 0;
  ctx.OnDone([&] { ++ran; });
  uint64_t id = ctx.OnDone([&] { ++removed; });
  // True means the callback was still registered, and from here on it must not run.
  EXPECT_TRUE(ctx.RemoveOnDone(id));
  cancel();
  // The second cancel must do nothing, otherwise ran would reach 2.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registering on an ended context runs at once.
  EXPECT_EQ(ctx.OnDone([&] { ++ran; }), 0u);
  // The late callback ran inside OnDone itself. The id 0 returned there fits that: nothing is
  // registered that could be removed later.
  EXPECT_EQ(ran, 2);
}

TEST(Context, EndedChildUnregistersFromParent) {
  Context root;
  auto [parent, cancel_parent] = WithCancel(root);
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = WithCancel(parent);
    cancel();
  }
  // Nothing left behind: a parent callback for each would have run here.
  int ran = 0;
  parent.OnDone([&] { ++ran; });
  cancel_parent();
  EXPECT_EQ(ran, 1);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  ManualClock clock;
  Context root = Context::Background(clock);
  auto [ctx, cancel] = WithCancel(root);
  Error slept;
  // The thread takes its own copy of the context but writes slept by reference, so slept may be
  // read only after join.
  std::thread t([&slept, c = ctx] { slept = Sleep(c, seconds(60)); });
  // Without this wait the cancel could come before the thread sleeps, and the test would no longer
  // show a running sleep being cut short.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_TRUE(Is(slept, kCanceled));
  // A sleep that ends early must also take its timer away.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // Starts as a real error, so the final check proves that Sleep itself returned an empty one.
  Error ok = Error::New("unset");
  std::thread t2([&] { ok = Sleep(root, seconds(5)); });
  // Advancing before the timer exists would leave the thread waiting for five more seconds that
  // nobody advances, and join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(5));
  t2.join();
  EXPECT_FALSE(ok);
}

TEST(Context, ConcurrentCancelAndDeadlineRace) {
  for (int round = 0; round < 200; ++round) {
    // The 50 microsecond deadline is short enough to compete with the cancels of the three
    // threads, and 200 rounds vary who comes first.
    auto timed = WithTimeout(Context(), std::chrono::microseconds(50));
    auto [child, cc] = WithCancel(timed.first);
    std::atomic<int> calls{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back([&calls, c = child, cancel = timed.second] {
        // Each thread registers before it cancels, but another thread or the deadline may already
        // have ended the context. The callback then runs at once; either way it must count exactly
        // once.
        c.OnDone([&calls] { calls++; });
        cancel();
      });
    }
    for (auto& t : ts) t.join();
    child.Wait();
    // When the deadline ends the context, its callbacks run on the timer thread and may still be
    // running once Wait returns: every one of them runs, none is lost.
    for (int i = 0; i < 10000 && calls.load() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above allows about ten seconds (10000 naps of 1 ms), so a lower count here means a
    // lost callback and not a slow one.
    EXPECT_EQ(calls.load(), 3);
    Error e = child.Err();
    // Either reason is right, depending on who won the race.
    EXPECT_TRUE(Is(e, kCanceled) || Is(e, kDeadlineExceeded));
  }
}

TEST(Context, SystemClockDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(5));
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
}

// Voluntary context switches of the process's other threads so far: each one is a thread going
// to sleep.
long OtherThreadsSwitches() {
  // RUSAGE_SELF sums up all threads of the process, so taking away the calling thread's own share
  // leaves the others, among them the timer thread.
  rusage all{}, mine{};
  ::getrusage(RUSAGE_SELF, &all);
  ::getrusage(RUSAGE_THREAD, &mine);
  return all.ru_nvcsw - mine.ru_nvcsw;
}

TEST(SystemClock, TimersDueAfterTheNextOneLeaveTheTimerThreadAsleep) {
  // Every request arms a time limit that is later than the ones before it.
  Clock& clock = SystemClock();
  // This timer is due first throughout, so the two-hour timers never change when the timer thread
  // has to wake.
  auto next = clock.AfterFunc(std::chrono::hours(1), [] {});
  std::vector<std::shared_ptr<Timer>> later;
  long before = OtherThreadsSwitches();
  for (int i = 0; i < 100; ++i) {
    later.push_back(clock.AfterFunc(std::chrono::hours(2), [] {}));
    // A woken timer thread gets to run and sleep again.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  long switches = OtherThreadsSwitches() - before;
  for (auto& t : later) t->Stop();
  next->Stop();
  // Waking the thread for each timer would show up as about 100 switches; the limit of 10 leaves
  // room for unrelated ones.
  EXPECT_LT(switches, 10) << "arming a timer wakes the timer thread";
}

TEST(ManualClock, TimersFireInOrderWithTheirOwnTime) {
  ManualClock clock;
  std::vector<std::pair<int, MonoTime>> fired;
  MonoTime start = clock.Monotonic();
  // Armed in the order 3, 1, 2, so firing by deadline cannot be confused with firing by
  // registration.
  clock.AfterFunc(seconds(3), [&] { fired.push_back({3, clock.Monotonic()}); });
  clock.AfterFunc(seconds(1), [&] { fired.push_back({1, clock.Monotonic()}); });
  auto stopped = clock.AfterFunc(seconds(2), [&] { fired.push_back({2, clock.Monotonic()}); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_EQ(clock.NextTimerIn(), seconds(1));
  WallTime wall = clock.Now();
  // One jump of 5 seconds passes both remaining timers, yet each callback must see its own due
  // time, start + 1 and start + 3, and not the end of the jump.
  clock.Advance(seconds(5));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].first, 1);
  EXPECT_EQ(fired[0].second, start + seconds(1));
  EXPECT_EQ(fired[1].second, start + seconds(3));
  EXPECT_EQ(clock.Now(), wall + seconds(5));
}

// A stopped timer must let go of its callback at once: a long deadline would otherwise keep
// whatever the callback captured alive until it passes.
TEST(Clock, StopReleasesTheCallbackAtOnce) {
  ManualClock manual;
  struct Case {
    const char* name;
    Clock* clock;
  } cases[] = {{"system", &SystemClock()}, {"manual", &manual}};
  for (const Case& c : cases) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    // The callback holds its own shared reference; once held is reset it is the only owner, so
    // watch expires exactly when the callback is destroyed.
    auto timer = c.clock->AfterFunc(seconds(150), [held, &ran] { ran = *held == 7; });
    held.reset();
    EXPECT_FALSE(watch.expired()) << c.name;
    EXPECT_TRUE(timer->Stop()) << c.name;
    EXPECT_TRUE(watch.expired()) << c.name << ": the stopped timer still holds its capture";
    EXPECT_FALSE(timer->Stop()) << c.name;
    EXPECT_FALSE(ran) << c.name;
  }
  EXPECT_EQ(manual.PendingTimers(), 0u);
}

TEST(Clock, SystemTimersFireInDeadlineOrderAndStopAfterwardsFails) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  auto record = [&](int n) {
    // n is copied because the parameter is gone once record returns, while the callback runs
    // later; mu, cv and fired are shared by reference.
    return [&, n] {
      std::lock_guard lock(mu);
      fired.push_back(n);
      cv.notify_all();
    };
  };
  Clock& clock = SystemClock();
  // The later timer is armed first, so the expected order 1, 2 has to come from the deadlines.
  auto late = clock.AfterFunc(std::chrono::milliseconds(20), record(2));
  auto stopped = clock.AfterFunc(seconds(150), record(9));
  auto early = clock.AfterFunc(std::chrono::milliseconds(0), record(1));
  EXPECT_TRUE(stopped->Stop());
  {
    std::unique_lock lock(mu);
    // The predicate also covers timers that fired before the wait began; ten seconds is only the
    // limit for a failing run.
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return fired.size() == 2; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  }
  // Stop reports whether it prevented the callback, so it returns false for timers that have
  // already fired.
  EXPECT_FALSE(early->Stop());
  EXPECT_FALSE(late->Stop());
}

}  // namespace
}  // namespace ferrovane::base
