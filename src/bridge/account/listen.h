// Push listening: keeps the account's push stream connected (reconnecting with a growing,
// jittered wait, and at once after an idle time-out), keeps the link state the host sees,
// persists the operation revision the next connection resumes from, and turns operations into
// the host's notifications. Also the periodic health check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "bridge/account/wire.h"
#include "bridge/store.h"
#include "lineproto/line/push.h"

namespace ferrovane::bridge {

inline constexpr std::chrono::seconds kPushBackoffStart{3};
inline constexpr std::chrono::seconds kPushBackoffMax{120};
// Revisions of ordinary operations reach the disk at most this often.
inline constexpr std::chrono::seconds kRevSaveInterval{30};
// A stored revision younger than this is resumed from; an older one is replaced at start.
inline constexpr std::chrono::hours kRevMaxAge{2};
inline constexpr std::chrono::minutes kHealthInterval{10};

// What the listener needs of its account.
class PushHost {
 public:
  virtual ~PushHost() = default;
  virtual base::Clock& clock() = 0;
  virtual Store& store() = 0;
  // ListenSSE on a fresh client of the account; onOperation takes the operations that need not
  // travel as text.
  virtual base::Error openStream(const base::Context& ctx, int64_t startRev,
                                 const line::SSEHandler& handler,
                                 const line::SSEOperationHandler& onOperation) = 0;
  // "getLastOpRevision" and "getProfile" through the account's call path.
  virtual base::Result<int64_t> lastOpRevision(const base::Context& ctx) = 0;
  virtual base::Error checkProfile(const base::Context& ctx) = 0;
  virtual std::string token() = 0;
  virtual base::Error refresh(const std::string& failedToken) = 0;
  virtual void markLoggedOut(const base::Error& err) = 0;
  virtual bool isLoggedOut() = 0;
  virtual void setLink(const std::string& link) = 0;
  // One notification whose params are a JSON object text.
  virtual void notifyRaw(std::string_view method, std::string params) = 0;
  // Removes a request sequence number of an own send; whether it was there.
  virtual bool takeSentSeq(int64_t reqSeq) = 0;
  virtual bool firstSeen(const std::string& messageId) = 0;
  virtual Wired wire(const line::Message& m) = 0;
  // A failure the listener lives with.
  virtual void log(const std::string& line) = 0;
  // A connection event, for --log-level debug.
  virtual void debug(const std::string& /*line*/) {}
  // Uniform in [0, n].
  virtual int64_t randomUpTo(int64_t n) = 0;
  // Held while an operation's outcome (notification, revision) goes out. A stopping account takes
  // it after cancelling the listener's context, so that nothing goes out once it has stopped.
  virtual std::mutex& outcomeMu() = 0;
  // Under the outcome lock: a message id (of the operation at rev) has been handed to the host,
  // recorded so that a run that ends before storing the revision does not deliver it again;
  // returns how many are recorded since the revision was last stored.
  virtual size_t delivered(std::string_view /*messageId*/, int64_t /*rev*/) { return 0; }
  // Under the outcome lock: the revision that covers every id recorded in this run is on disk.
  virtual void revisionStored() {}
};

class PushListener {
 public:
  // revSaved: when the revision was last written to disk (kept by the account).
  PushListener(PushHost& host, base::WallTime& revSaved) : h_(host), revSaved_(revSaved) {}

  // Once, before listening: the stored revision when it is recent, else the service's current.
  void seedRev(const base::Context& ctx);
  // Raises the stored revision (never lowers it) and writes the session at most every 30 s
  // unless forced. Outcome lock held.
  void setRev(int64_t rev, bool force);
  // Until the context ends or the account is logged out.
  void listen(const base::Context& ctx);
  void health(const base::Context& ctx);
  void onOperation(const line::Operation& op);

 private:
  // The notification an operation turns into, if any; opening a sealed message may wait for keys.
  struct Note {
    std::string_view method;  // one of the fixed notification names
    std::string params;
    std::string messageId = {};  // of a "message"
  };
  std::optional<Note> noteOf(const line::Operation& op);
  // Runs fn under the outcome lock unless ctx has ended.
  template <class F>
  void whileLive(const base::Context& ctx, F&& fn) {
    std::lock_guard lock(h_.outcomeMu());
    if (!ctx.Done()) std::forward<F>(fn)();
  }

  PushHost& h_;
  base::WallTime& revSaved_;
};

}  // namespace ferrovane::bridge
