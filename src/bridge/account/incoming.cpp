// The account's side of the incoming road: the listener's host, the start-up steps after the
// profile (seed, listen, health), and conversion with opening for every caller.
#include <random>

#include "bridge/account/account.h"
#include "bridge/account/decrypt.h"
#include "bridge/account/listen.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/push.h"
#include "lineproto/line/talk.h"

namespace ferrovane::bridge {

namespace {

// The listener's view of a LineAccount.
class AccountPushHost final : public PushHost {
 public:
  explicit AccountPushHost(LineAccount& a) : a_(a), rng_(std::random_device{}()) {}

  base::Clock& clock() override { return a_.clock(); }
  Store& store() override { return a_.store(); }
  base::Error openStream(const base::Context& ctx, int64_t startRev,
                         const line::SSEHandler& handler,
                         const line::SSEOperationHandler& onOperation) override {
    // The stream does not go through a_.call: PushListener::listen handles an auth error itself,
    // refreshing with the token it read before connecting.
    line::Client c = a_.cl();
    return line::ListenSSE(c, ctx, startRev, handler, onOperation);
  }
  base::Result<int64_t> lastOpRevision(const base::Context& ctx) override {
    int64_t rev = 0;
    // The callback can return only an error, so the revision leaves through the captured rev.
    base::Error err = a_.call([&](line::Client& c) -> base::Error {
      base::Result<int64_t> r = line::GetLastOpRevisionContext(c, ctx);
      if (!r.ok()) return r.error();
      rev = *r;
      return {};
    });
    if (err) return err;
    return rev;
  }
  base::Error checkProfile(const base::Context& ctx) override {
    return a_.call(
        [&](line::Client& c) -> base::Error { return line::GetProfileContext(c, ctx).error(); });
  }
  std::string token() override { return a_.token(); }
  base::Error refresh(const std::string& failedToken) override { return a_.refresh(failedToken); }
  void markLoggedOut(const base::Error& err) override { a_.markLoggedOut(err); }
  bool isLoggedOut() override { return a_.isLoggedOut(); }
  void setLink(const std::string& link) override {
    if (a_.host().setLink) a_.host().setLink(link);
  }
  // params must already be valid JSON, as it is spliced into the line unescaped: method "read"
  // with {"chatId":"c"} gives {"jsonrpc":"2.0","method":"read","params":{"chatId":"c"}}. sendLine
  // wins when both callbacks are set, which saves parsing params; with neither, the notification
  // is dropped.
  void notifyRaw(std::string_view method, std::string params) override {
    const AccountHost& h = a_.host();
    if (h.sendLine) {
      std::string line = R"({"jsonrpc":"2.0","method":")";
      line += method;  // one of the fixed notification names
      line += R"(","params":)";
      line += params;
      line += '}';
      h.sendLine(std::move(line));
    } else if (h.notify) {
      h.notify(std::string(method), Json::parse(params));
    }
  }
  bool takeSentSeq(int64_t reqSeq) override { return a_.takeSentSeq(reqSeq); }
  bool firstSeen(const std::string& id) override { return a_.firstSeen(id); }
  Wired wire(const line::Message& m) override { return a_.wire(m); }
  void log(const std::string& line) override { a_.warnf("{}", line); }
  void debug(const std::string& line) override { a_.debugf("{}", line); }
  int64_t randomUpTo(int64_t n) override {
    // The distribution needs an upper bound not below 0. Both ends are included: n = 500 gives 0
    // to 500, which listen adds to its reconnect delay.
    if (n <= 0) return 0;
    return std::uniform_int_distribution<int64_t>(0, n)(rng_);
  }
  std::mutex& outcomeMu() override { return a_.outcome(); }
  // listen compares the returned count with kDeliveredStoreAbove to decide whether to store the
  // revision at once.
  size_t delivered(std::string_view messageId, int64_t rev) override {
    return a_.noteDelivered(messageId, rev);
  }
  void revisionStored() override { a_.revisionStored(); }

 private:
  // Not owned: a host must not outlive its account, which holds below because each host is a local
  // of a LineAccount method.
  LineAccount& a_;
  std::mt19937_64 rng_;
};

}  // namespace

// Belongs before listen, which reads its starting revision from the store. Host and listener are
// built for this one call, so what must outlast it has to live in the account or the store.
void LineAccount::seedRev(const base::Context& ctx) {
  AccountPushHost host(*this);
  PushListener(host, revSaved).seedRev(ctx);
}

void LineAccount::listen(const base::Context& ctx) {
  {
    // Testing closed and setting listening under one lock leaves no gap for a close in between.
    // The block ends early because the destructor below takes lifeMu again.
    std::lock_guard lock(lifeMu);
    if (closed) return;
    listening = true;
  }
  // Runs on every way out of the stream. If the account was closed meanwhile, the manager is
  // closed here, once no message is being opened by this stream. Declared before host, so it is
  // destroyed after it.
  struct CloseWhenStopped {
    LineAccount& a;
    ~CloseWhenStopped() {
      std::lock_guard lock(a.lifeMu);
      a.listening = false;
      if (a.closed && a.mgr) a.mgr->Close();
    }
  } done{*this};
  AccountPushHost host(*this);
  PushListener(host, revSaved).listen(ctx);
}

// Unlike an operation from the stream, one given here is only turned into a notification: neither
// its revision nor its delivery is recorded.
void LineAccount::onOperation(const line::Operation& op) {
  AccountPushHost host(*this);
  PushListener(host, revSaved).onOperation(op);
}

void LineAccount::health(const base::Context& ctx) {
  AccountPushHost host(*this);
  PushListener(host, revSaved).health(ctx);
}

// Erasing is the test, so a number matches once: a second operation with the same reqSeq gets
// false and is treated as ordinary.
bool LineAccount::takeSentSeq(int64_t reqSeq) {
  std::lock_guard lock(mu);
  return sentSeq.erase(reqSeq) > 0;
}

// The bridge:: prefix is needed, since the member of the same name hides the free function.
Wired LineAccount::wire(const line::Message& m) {
  return bridge::wire(
      m, me(), [this](const line::Message& x) { return decrypt(x); },
      [this](const std::string& line) { warnf("{}", line); });
}

Decrypted LineAccount::decrypt(const line::Message& m) {
  // Without a manager plain messages still convert; sealed ones carry an error with encrypted set,
  // the same shape bridge::decrypt gives a failure.
  if (!mgr) {
    Decrypted d;
    if (m.Chunks.empty()) {
      d.payload = nlohmann::json{{"text", m.Text}};
    } else {
      d.encrypted = true;
      d.err = base::Error::New("crypto runner closed");
    }
    return d;
  }
  // registrations stays null: opening fetches group keys but does not register any.
  KeyGlue g{*mgr, [this](const auto& fn) { return call(fn); }};
  return bridge::decrypt(g, m);
}

base::Error LineAccount::ensurePeerKeyByID(const std::string& mid, int64_t keyID) {
  if (!mgr) return base::Error::New("crypto runner closed");
  KeyGlue g{*mgr, [this](const auto& fn) { return call(fn); }};
  return bridge::ensurePeerKeyByID(g, mid, keyID);
}

base::Error LineAccount::ensureGroupKey(const std::string& chatMid, int64_t groupKeyID) {
  // Must come before *mgr is formed below, as the glue holds a reference to the manager.
  if (!mgr) return base::Error::New("crypto runner closed");
  KeyGlue g{*mgr, [this](const auto& fn) { return call(fn); }};
  // No unwrapped pointer is passed, so a caller asking for id 0 learns only whether it worked, not
  // which key came.
  return bridge::ensureGroupKey(g, chatMid, groupKeyID);
}

}  // namespace ferrovane::bridge
