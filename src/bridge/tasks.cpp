#include "bridge/tasks.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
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

// A pool of threads for short tasks. A task goes straight to an idle thread, the one that became
// idle last (its cache is warm, and the others stay idle long enough to end); without one, a new
// thread starts while there are fewer than kStartAtOnce. Beyond that tasks wait in a queue, and a
// monitor adds a thread whenever tasks wait while no task has started for kStarved (every thread
// is busy with a long one). Threads beyond kKeep end after kIdle without work.
//
// Each idle thread waits on a condition variable of its own, so a task wakes exactly the thread
// that runs it, and a signal never has a second waiter to be lost to (glibc 2.36 can lose a
// pthread_cond_signal among waiters when a time-out races with it).
class Pool {
 public:
  void Submit(std::vector<std::function<void()>> fns) {
    std::vector<std::shared_ptr<Thread>> wake;
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      for (auto& fn : fns) {
        if (!idle_.empty()) {
          std::shared_ptr<Thread> th = std::move(idle_.back());
          idle_.pop_back();
          th->task = std::move(fn);
          wake.push_back(std::move(th));
        } else if (workers_ >= kStartAtOnce || !StartWorker(fn)) {
          queue_.push_back(std::move(fn));
          queued = true;
        }
      }
      if (!monitor_) {
        // Without a monitor the next Submit tries again.
        monitor_ = StartThread([this] { Monitor(); });
      }
    }
    // Outside the lock, so that the woken thread does not wait for it at once; the shared
    // pointer keeps its condition variable alive until then.
    for (const auto& th : wake) th->cv.notify_all();
    if (queued) monitorCv_.notify_all();
  }

 private:
  static constexpr std::chrono::microseconds kStarved{1000};
  static constexpr std::chrono::seconds kIdle{10};
  static constexpr int kKeep = 2;
  const int kStartAtOnce = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));

  struct Thread {
    std::condition_variable cv;  // its only waiter is the thread itself
    std::function<void()> task;  // handed over while idle
    bool busy = false;
    SteadyClock::time_point since;
  };

  // At the process's thread limit a new thread cannot be had: the tasks then wait in the queue
  // for a thread that ends its task, or for the monitor to succeed later. fn is left as it was
  // when the thread cannot start.
  bool StartWorker(std::function<void()>& fn) {  // mu_ held
    auto th = std::make_shared<Thread>();
    th->task = std::move(fn);
    if (!StartThread([this, th] { Worker(th); })) {
      fn = std::move(th->task);
      return false;
    }
    ++workers_;
    threads_.push_back(th);
    return true;
  }

  void Worker(const std::shared_ptr<Thread>& me) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!me->task && !queue_.empty()) {
        me->task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!me->task) {
        idle_.push_back(me);
        if (!me->cv.wait_for(lock, kIdle, [&] { return me->task != nullptr; })) {
          // Still listed as idle: nobody handed it a task.
          idle_.erase(std::find(idle_.begin(), idle_.end(), me));
          if (workers_ > kKeep) {
            --workers_;
            threads_.erase(std::find(threads_.begin(), threads_.end(), me));
            return;
          }
          continue;
        }
      }
      std::function<void()> fn = std::move(me->task);
      me->task = nullptr;
      me->busy = true;
      me->since = SteadyClock::now();
      lock.unlock();
      RunGuarded(fn);
      fn = nullptr;
      lock.lock();
      me->busy = false;
    }
  }

  // Adds a thread while tasks wait and every thread has been in its task for kStarved.
  void Monitor() {
    std::unique_lock lock(mu_);
    for (;;) {
      monitorCv_.wait(lock, [&] { return !queue_.empty(); });
      monitorCv_.wait_for(lock, kStarved);
      if (queue_.empty()) continue;
      // A thread that ends its task takes from the queue before it goes idle, so tasks wait
      // only while every thread is busy.
      auto now = SteadyClock::now();
      bool allStuck = std::all_of(threads_.begin(), threads_.end(), [&](const auto& th) {
        return th->busy && now - th->since >= kStarved;
      });
      if (!allStuck) continue;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      if (!StartWorker(fn)) queue_.push_front(std::move(fn));
    }
  }

  std::mutex mu_;
  std::condition_variable monitorCv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::shared_ptr<Thread>> idle_;     // the last one became idle last
  std::vector<std::shared_ptr<Thread>> threads_;  // every running worker
  int workers_ = 0;
  bool monitor_ = false;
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
