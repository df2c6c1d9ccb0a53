// Context: cancellation and a deadline shared across tasks (thread-safe, cheap to copy).
// Children end when their parent ends; callbacks registered with OnDone run once, when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace ferrovane::base {

// The canonical errors of an ended context.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextImpl;
}

class Context {
 public:
  // A context that never ends, on the system clock.
  Context();
  // A context that never ends, whose children's deadlines run on `clock`.
  static Context Background(Clock& clock);
  static Context Background() { return Context(); }

  bool Done() const;
  // kCanceled or kDeadlineExceeded once ended; empty while running.
  Error Err() const;
  // The effective deadline (the earliest of this context and its ancestors), on clock().
  std::optional<MonoTime> Deadline() const;
  // Time left until the deadline (never negative), or nothing without a deadline.
  std::optional<Duration> Remaining() const;
  Clock& clock() const;

  // Registers fn to run once when the context ends; if it has ended already, fn runs now, on the
  // calling thread, and 0 is returned. Otherwise returns an id for RemoveOnDone. Callbacks run on
  // the thread that ends the context and must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  // Drops a callback that has not run yet; returns whether it was dropped.
  bool RemoveOnDone(uint64_t id) const;

  // Blocks until the context ends.
  void Wait() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                MonoTime deadline);
  explicit Context(std::shared_ptr<detail::ContextImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ContextImpl> impl_;
};

using CancelFunc = std::function<void()>;

// A child that ends when the parent ends or when cancel is called (with kCanceled).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends with kDeadlineExceeded at the deadline, measured on the parent's clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Waits d on the context's clock. Returns the context's error when it ends first, else nothing.
Error Sleep(const Context& ctx, Duration d);

// Releases the child context when the scope ends (the deferred cancel() of Go).
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace ferrovane::base
