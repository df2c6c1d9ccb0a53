#include "bridge/tasks.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace ferrovane::bridge {

namespace {

std::mutex g_failure_mu;
std::function<void(const std::string&)> g_failure_handler;

std::string TypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

void ReportFailure(const std::string& what) noexcept {
  try {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(g_failure_mu);
      handler = g_failure_handler;
    }
    if (handler) handler(what);
  } catch (...) {
    // Nothing else to do: the report itself failed.
  }
}

}  // namespace

void SetTaskFailureHandler(std::function<void(const std::string& what)> handler) {
  std::lock_guard lock(g_failure_mu);
  g_failure_handler = std::move(handler);
}

bool RunGuarded(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    ReportFailure("task ended by an exception: " + TypeName(typeid(e)));
  } catch (...) {
    ReportFailure("task ended by an exception of an unknown type");
  }
  return false;
}

bool StartThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A pool of threads for short tasks. A few core threads take tasks from a queue; a monitor adds a
// thread whenever tasks wait while no task has started for kStarved (every thread is busy with a
// long one). Extra threads end after kIdle without work.
class Pool {
 public:
  void Submit(std::vector<std::function<void()>> fns) {
    std::unique_lock lock(mu_);
    for (auto& fn : fns) queue_.push_back(std::move(fn));
    // Wake as many idle threads as there are new tasks, start core threads that are missing,
    // and let the monitor watch for threads that are all stuck.
    size_t wake = std::min(fns.size(), static_cast<size_t>(idle_));
    size_t more = fns.size() - wake;
    while (more > 0 && workers_ < kCore && StartWorker()) --more;
    if (!monitor_) {
      // Without a monitor the next Submit tries again.
      monitor_ = StartThread([this] { Monitor(); });
    }
    lock.unlock();
    // Broadcast rather than signal: glibc 2.36 can lose a pthread_cond_signal when a waiter's
    // time-out races with it, and idle threads wait with a time-out.
    if (wake > 0) cv_.notify_all();
    monitorCv_.notify_all();
  }

 private:
  static constexpr std::chrono::microseconds kStarved{1000};
  static constexpr std::chrono::seconds kIdle{10};
  const int kCore = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));

  // At the process's thread limit a new thread cannot be had: the tasks then wait in the queue
  // for a thread that ends its task, or for the monitor to succeed later.
  bool StartWorker() {  // mu_ held
    if (!StartThread([this] { Worker(); })) return false;
    ++workers_;
    return true;
  }

  // What a thread is doing, for the monitor.
  struct Slot {
    bool busy = false;
    SteadyClock::time_point since;
  };

  void Worker() {
    std::unique_lock lock(mu_);
    auto slot = slots_.insert(slots_.end(), Slot{});
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdle, [&] { return !queue_.empty(); });
        --idle_;
        if (!woke && workers_ > kCore) {
          --workers_;
          slots_.erase(slot);
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      slot->busy = true;
      slot->since = SteadyClock::now();
      lock.unlock();
      RunGuarded(fn);
      fn = nullptr;
      lock.lock();
      slot->busy = false;
    }
  }

  // Adds a thread while tasks wait and every thread has been in its task for kStarved.
  void Monitor() {
    std::unique_lock lock(mu_);
    for (;;) {
      monitorCv_.wait(lock, [&] { return !queue_.empty(); });
      monitorCv_.wait_for(lock, kStarved);
      if (queue_.empty()) continue;
      if (idle_ > 0) {
        // Tasks wait although threads are idle: wake them (again).
        cv_.notify_all();
        continue;
      }
      auto now = SteadyClock::now();
      bool allStuck = std::all_of(slots_.begin(), slots_.end(), [&](const Slot& s) {
        return s.busy && now - s.since >= kStarved;
      });
      if (allStuck) StartWorker();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable monitorCv_;
  std::deque<std::function<void()>> queue_;
  int workers_ = 0;
  int idle_ = 0;
  bool monitor_ = false;
  std::list<Slot> slots_;
};

Pool& ThePool() {
  // Never destroyed: idle threads may still wait on it while the process exits.
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void Spawn(std::function<void()> fn) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(fn));
  ThePool().Submit(std::move(one));
}

void SpawnAll(std::vector<std::function<void()>> fns) {
  if (!fns.empty()) ThePool().Submit(std::move(fns));
}

void SpawnThread(std::function<void()> fn) {
  // The thread's constructor would destroy fn when it fails, so both paths share one copy.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  if (!StartThread([task] { RunGuarded(*task); })) Spawn([task] { RunGuarded(*task); });
}

std::function<void()> TaskGroup::Counted(std::function<void()> fn) {
  s_->running.fetch_add(1);
  return [s = s_, f = std::move(fn)]() mutable {
    RunGuarded(f);  // a task that throws still counts as ended
    f = nullptr;    // what the task held goes before it counts as ended
    if (s->running.fetch_sub(1) == 1) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  };
}

void TaskGroup::Go(std::function<void()> fn) {
  Spawn(Counted(std::move(fn)));
}

void TaskGroup::GoAll(std::vector<std::function<void()>> fns) {
  for (auto& fn : fns) fn = Counted(std::move(fn));
  SpawnAll(std::move(fns));
}

void TaskGroup::GoThread(std::function<void()> fn) {
  SpawnThread(Counted(std::move(fn)));
}

bool TaskGroup::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->running.load() == 0; });
}

int TaskGroup::Running() const {
  return s_->running.load();
}

}  // namespace ferrovane::bridge
