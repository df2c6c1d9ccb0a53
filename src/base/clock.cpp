#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>

namespace ferrovane::base {

namespace {

// Shared by the manual clock's timer handle and the clock: 0 pending, 1 fired, 2 stopped.
struct TimerState {
  std::atomic<int> state{0};
  bool TryFire() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
  bool TryStop() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 2);
  }
};

class RealClock final : public Clock {
 public:
  RealClock() : thread_([this] { Loop(); }) {}

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    Key key;
    bool first;
    {
      std::lock_guard lock(mu_);
      key = Key{std::chrono::steady_clock::now() + d, seq_++};
      auto it = queue_.emplace(key, std::move(fn)).first;
      first = it == queue_.begin();  // begin() read after the insertion, not before it
    }
    // The thread sleeps until the earliest timer: only a new earliest one changes that (the time
    // limits of requests, armed one after another, never do).
    if (first) cv_.notify_one();
    return std::make_shared<SystemTimer>(this, key);
  }

 private:
  using Key = std::pair<MonoTime, uint64_t>;  // deadline, then arming order

  class SystemTimer final : public Timer {
   public:
    SystemTimer(RealClock* clock, Key key) : clock_(clock), key_(key) {}
    // Whoever takes the entry out of the queue owns the callback: the loop to run it, Stop to
    // drop it at once, so that nothing it captured waits for the deadline.
    bool Stop() override {
      std::map<Key, std::function<void()>>::node_type node;
      {
        std::lock_guard lock(clock_->mu_);
        node = clock_->queue_.extract(key_);
      }
      return !node.empty();  // the callback and its captures go here, outside the lock
    }

   private:
    RealClock* clock_;
    Key key_;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      MonoTime when = queue_.begin()->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(queue_.extract(queue_.begin()).mapped());
      lock.unlock();
      fn();
      fn = nullptr;  // its captures are released outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  uint64_t seq_ = 0;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: timers may still be armed while the process exits.
  static RealClock* clock = new RealClock();
  return *clock;
}

struct ManualClock::Entry {
  MonoTime when;
  uint64_t seq;
  std::shared_ptr<TimerState> state = std::make_shared<TimerState>();
  std::function<void()> fn;
};

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock* clock, std::shared_ptr<Entry> e) : clock_(clock), e_(std::move(e)) {}
  bool Stop() override {
    if (!e_->state->TryStop()) return false;
    clock_->Unlink(e_.get());
    // The callback can no longer run: drop it and its captures now, not with this handle.
    e_->fn = nullptr;
    return true;
  }

 private:
  ManualClock* clock_;
  std::shared_ptr<Entry> e_;
};

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1'700'000'000))) {}

ManualClock::ManualClock(WallTime start) : wall_(start), mono_(std::chrono::hours(1000)) {}

ManualClock::~ManualClock() = default;

WallTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime ManualClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    e->when = mono_ + std::max(d, Duration::zero());
    e->seq = seq_++;
    timers_.push_back(e);
  }
  cv_.notify_all();
  return std::make_shared<ManualTimer>(this, e);
}

void ManualClock::Unlink(const Entry* e) {
  std::lock_guard lock(mu_);
  std::erase_if(timers_, [e](const auto& t) { return t.get() == e; });
  cv_.notify_all();
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const MonoTime target = mono_ + std::max(d, Duration::zero());
  for (;;) {
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
      return a->when != b->when ? a->when < b->when : a->seq < b->seq;
    });
    if (it == timers_.end() || (*it)->when > target) break;
    std::shared_ptr<Entry> e = *it;
    timers_.erase(it);
    if (e->when > mono_) {
      wall_ += e->when - mono_;
      mono_ = e->when;
    }
    if (!e->state->TryFire()) continue;
    std::function<void()> fn = std::move(e->fn);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  wall_ += target - mono_;
  mono_ = target;
  cv_.notify_all();
}

size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool ManualClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

Duration ManualClock::NextTimerIn() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return Duration::zero();
  MonoTime next = MonoTime::max();
  for (const auto& t : timers_) next = std::min(next, t->when);
  return next - mono_;
}

}  // namespace ferrovane::base
