// Tasks are threads. Spawn() runs every task at once on a thread of its own (reusing idle threads,
// never queueing behind busy ones, so the number of tasks running at once has no limit).
// A TaskGroup counts the tasks of one owner so that shut-down can wait a bounded time for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ferrovane::bridge {

// Runs fn on a thread of its own, at once.
void Spawn(std::function<void()> fn);

class TaskGroup {
 public:
  // Runs fn through Spawn, counted in this group.
  void Go(std::function<void()> fn);
  // Waits until no task of the group runs or the limit has passed; returns whether none runs.
  bool Wait(std::chrono::milliseconds limit);
  int Running() const;

 private:
  // Shared with the running tasks, so a group may go away before its last task ends.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace ferrovane::bridge
