// The injectable clock: wall time, monotonic time and timers. Production code uses SystemClock();
// tests use ManualClock, so back-offs, time-outs and cache ages are tested exactly and instantly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ferrovane::base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// A pending timer. Stop() reports whether it prevented the callback from running.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Runs fn once, d from now, on a thread of the clock (it must be short and must not block).
  // A duration of zero or less fires as soon as possible.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process-wide real clock (one timer thread, started on first use).
Clock& SystemClock();

// A clock that moves only when told. Timers fire inside Advance(), in deadline order, on the
// advancing thread, with the clock showing each timer's own deadline while it runs.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime start);
  ~ManualClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Timers armed and not yet fired or stopped.
  size_t PendingTimers() const;
  // Blocks (in real time, at most `limit`) until at least n timers are pending; lets a test wait
  // until another thread has reached its sleep before advancing. Returns whether they were.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Deadline of the earliest pending timer, relative to now; zero when none.
  Duration NextTimerIn() const;

 private:
  struct Entry;
  class ManualTimer;
  void Unlink(const Entry* e);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wall_;
  MonoTime mono_;
  uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace ferrovane::base
