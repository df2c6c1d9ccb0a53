/*
 * Keeps a tree of cancellable contexts whose nodes share state through ContextImpl. A child hooks
 * a callback into its parent with Add, so ending a parent runs End on its children, which pass the
 * same error further down. Cancel functions, expired timers and parents all go through End, and
 * the first one to arrive fixes the error for good. No path holds the mutexes of two contexts at
 * once, which keeps parent and child from deadlocking on each other.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace ferrovane::base {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextImpl : std::enable_shared_from_this<ContextImpl> {
  Clock* clock = nullptr;
  std::optional<MonoTime> deadline;

  std::mutex mu;
  std::condition_variable cv;
  Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Timer> timer;
  // Our registration on the parent, dropped when we end first so long-lived parents don't grow.
  std::weak_ptr<ContextImpl> parent;
  uint64_t parent_cb = 0;

  bool Done() {
    std::lock_guard lock(mu);
    return static_cast<bool>(err);
  }

  // The work is moved out under the lock and done after it is released, because the callbacks lock
  // other contexts and Remove locks the parent. A second call finds err set and returns, so
  // callbacks run once. When the parent itself is ending, it has already swapped out its map and
  // Remove finds nothing.
  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> fns;
    std::shared_ptr<Timer> t;
    std::shared_ptr<ContextImpl> p;
    uint64_t pcb = 0;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      fns.swap(callbacks);
      t = std::move(timer);
      p = parent.lock();
      pcb = parent_cb;
    }
    cv.notify_all();
    if (t) t->Stop();
    if (p && pcb != 0) p->Remove(pcb);
    for (auto& [id, fn] : fns) fn();
  }

  // Ids start at 1, which leaves 0 free to mean that fn already ran. That call happens outside the
  // lock so fn may use this context.
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!err) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu);
    return callbacks.erase(id) > 0;
  }
};

}  // namespace detail

namespace {
std::shared_ptr<detail::ContextImpl> NewRoot(Clock& clock) {
  auto impl = std::make_shared<detail::ContextImpl>();
  impl->clock = &clock;
  return impl;
}
}  // namespace

Context::Context() : impl_(NewRoot(SystemClock())) {}

Context Context::Background(Clock& clock) {
  return Context(NewRoot(clock));
}

bool Context::Done() const {
  return impl_->Done();
}

Error Context::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

std::optional<MonoTime> Context::Deadline() const {
  return impl_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  if (!impl_->deadline) return std::nullopt;
  Duration left = *impl_->deadline - impl_->clock->Monotonic();
  return left < Duration::zero() ? Duration::zero() : left;
}

Clock& Context::clock() const {
  return *impl_->clock;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  return impl_->Add(std::move(fn));
}

bool Context::RemoveOnDone(uint64_t id) const {
  return id != 0 && impl_->Remove(id);
}

void Context::Wait() const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return static_cast<bool>(impl_->err); });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<detail::ContextImpl>();
  child->clock = parent.impl_->clock;
  child->deadline = parent.impl_->deadline;
  child->parent = parent.impl_;
  // The parent's callback holds the child weakly, so a long-lived parent does not keep a dropped
  // child alive.
  std::weak_ptr<detail::ContextImpl> weak = child;
  // Registered before anyone else can see the child, so parent_cb is set before End can run.
  uint64_t id = parent.impl_->Add([weak, p = std::weak_ptr(parent.impl_)] {
    auto c = weak.lock();
    if (!c) return;
    Error why = kCanceled;
    if (auto pp = p.lock()) {
      std::lock_guard lock(pp->mu);
      if (pp->err) why = pp->err;
    }
    c->End(why);
  });
  {
    std::lock_guard lock(child->mu);
    if (!child->err) child->parent_cb = id;
  }
  CancelFunc cancel = [child] { child->End(kCanceled); };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  // A parent that ends no later needs no second timer: with a parent deadline at 5s and a request
  // for 8s, the child just inherits 5s.
  if (parent.impl_->deadline && *parent.impl_->deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto impl = ctx.impl_;
  impl->deadline = deadline;
  Duration left = deadline - impl->clock->Monotonic();
  if (left <= Duration::zero()) {
    impl->End(kDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<detail::ContextImpl> weak = impl;
  auto timer = impl->clock->AfterFunc(left, [weak] {
    if (auto c = weak.lock()) c->End(kDeadlineExceeded);
  });
  // The context may have ended while the timer was being armed. End then found no timer to stop,
  // so it has to be stopped here.
  bool ended;
  {
    std::lock_guard lock(impl->mu);
    ended = static_cast<bool>(impl->err);
    if (!ended) impl->timer = timer;
  }
  if (ended) timer->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Monotonic() + timeout);
}

Error Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return ctx.Err();
  if (d <= Duration::zero()) return {};
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void Wake() {
      {
        std::lock_guard lock(mu);
        woken = true;
      }
      cv.notify_all();
    }
  };
  // Shared with both callbacks, since one of them may still be running after Sleep has returned.
  auto w = std::make_shared<Waiter>();
  auto timer = ctx.clock().AfterFunc(d, [w] { w->Wake(); });
  uint64_t id = ctx.OnDone([w] { w->Wake(); });
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->woken; });
  }
  timer->Stop();
  ctx.RemoveOnDone(id);
  // Empty after a full sleep, but a context that ended just as the timer fired still reports its
  // error.
  return ctx.Err();
}

}  // namespace ferrovane::base
