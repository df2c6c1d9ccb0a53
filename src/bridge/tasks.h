// Tasks are threads. Spawn() starts a short task at once: on an idle thread of a shared pool, or
// on a new thread when every pool thread is stuck in a long task, so that a task never waits
// behind slow ones (the number of tasks running at once has no limit) while a stream of quick
// tasks runs on a few threads. SpawnThread() gives a long-lived task a thread of its own.
// A TaskGroup counts the tasks of one owner so that shut-down can wait a bounded time for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ferrovane::bridge {

// Every task runs behind a guard: an exception that escapes it ends the task, is reported to the
// handler (the log) and leaves the process serving. The report names the exception's type only:
// some exception texts quote the input they choked on, which may hold a secret.
void SetTaskFailureHandler(std::function<void(const std::string& what)> handler);
// Runs fn behind that guard; false when it threw.
bool RunGuarded(const std::function<void()>& fn) noexcept;

void Spawn(std::function<void()> fn);
// Starts several short tasks at once (each still a task of its own).
void SpawnAll(std::vector<std::function<void()>> fns);
// When no thread can be created (the process's thread limit), the task runs on the pool instead,
// where it waits for a thread like any other.
void SpawnThread(std::function<void()> fn);
// Starts fn on a detached thread; false, with fn dropped, when no thread can be created.
bool StartThread(std::function<void()> fn);

class TaskGroup {
 public:
  // Runs fn through Spawn (short tasks such as requests), counted in this group.
  void Go(std::function<void()> fn);
  void GoAll(std::vector<std::function<void()>> fns);
  // Runs fn on a thread of its own (tasks that live as long as a login or an account).
  void GoThread(std::function<void()> fn);
  // Waits until no task of the group runs or the limit has passed; returns whether none runs.
  bool Wait(std::chrono::milliseconds limit);
  int Running() const;

 private:
  // Shared with the running tasks, so a group may go away before its last task ends.
  struct State {
    std::atomic<int> running{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::function<void()> Counted(std::function<void()> fn);
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace ferrovane::bridge
