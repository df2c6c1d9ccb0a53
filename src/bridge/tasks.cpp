#include "bridge/tasks.h"

#include <deque>
#include <memory>
#include <thread>

namespace ferrovane::bridge {

namespace {

// Threads that finished a task wait a while for the next one before they end; a task is handed
// to a waiting thread only when one is free, otherwise a new thread starts.
class Pool {
 public:
  void Submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > queue_.size()) {
        queue_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, f = std::move(fn)]() mutable { Worker(std::move(f)); }).detach();
  }

 private:
  void Worker(std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock lock(mu_);
      ++idle_;
      bool got = cv_.wait_for(lock, kIdle, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  static constexpr std::chrono::seconds kIdle{10};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t idle_ = 0;
  std::deque<std::function<void()>> queue_;
};

Pool& ThePool() {
  // Never destroyed: idle threads may still wait on it while the process exits.
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void Spawn(std::function<void()> fn) {
  ThePool().Submit(std::move(fn));
}

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    ++s_->running;
  }
  Spawn([s = s_, f = std::move(fn)]() mutable {
    f();
    f = nullptr;  // what the task held goes before it counts as ended
    std::lock_guard lock(s->mu);
    if (--s->running == 0) s->cv.notify_all();
  });
}

bool TaskGroup::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

}  // namespace ferrovane::bridge
