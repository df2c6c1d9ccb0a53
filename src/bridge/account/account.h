// The running account: one logged-in LINE account built from the stored session. It owns the
// E2EE manager of that login, makes every service call on a fresh client with the current access
// token, refreshes an expired token once and retries once, keeps the token fresh in a background
// task, and hands a session that the service ended back to the bridge.
//
// The account never sees the Bridge itself, only the AccountHost it is given: the store, the log,
// the shared transport and the few hand-overs (state, link, logged out, notifications).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "bridge/account.h"
#include "bridge/account/chats.h"
#include "bridge/account/delivered.h"
#include "bridge/account/seen.h"
#include "bridge/account/wire.h"
#include "bridge/rpc.h"
#include "bridge/store.h"
#include "bridge/transport.h"
#include "lineproto/line/client.h"
#include "lineproto/line/push.h"

namespace ferrovane::net {
class Engine;
}  // namespace ferrovane::net

namespace ferrovane::e2ee {
class Manager;
}  // namespace ferrovane::e2ee

namespace ferrovane::bridge {

struct Sender;
class GroupKeyRegistrations;
class MediaCache;
class PictureCache;

// What the bridge gives an account. The callbacks may be called from any task, with no lock of
// the account held; they are never called under the account's mu.
struct AccountHost {
  std::shared_ptr<Store> st;
  std::shared_ptr<base::Logger> logger;
  std::shared_ptr<net::Engine> http;  // the one shared transport
  Endpoints bases;                    // gateway, object storage, CDNs
  base::Clock* clock = nullptr;       // the process's clock (a manual one in tests)
  std::function<void()> pushState;
  std::function<void(const std::string&)> setLink;
  std::function<void()> onLoggedOut;  // called once per account, by markLoggedOut
  std::function<void(const std::string& method, const Json& params)> notify;
  // One whole notification line, already encoded (the push path's messages), back once written;
  // may be unset.
  std::function<void(std::string line)> sendLine;
};

// Time limit of one gateway call of the account.
inline constexpr std::chrono::seconds kAccountCallTimeout{40};

class LineAccount final : public Account, public std::enable_shared_from_this<LineAccount> {
 public:
  // Builds the account from the stored session: "NOT_LOGGED_IN" without one, "load E2EE keys:
  // %w" or "E2EE keys unusable: %w" when the stored key map does not load.
  static base::Result<std::shared_ptr<LineAccount>> newAccount(AccountHost host);
  ~LineAccount() override;
  LineAccount(const LineAccount&) = delete;
  LineAccount& operator=(const LineAccount&) = delete;

  // ---- Account: the bridge's view ----
  base::Result<AccountInfo> Profile(const base::Context& ctx) override;
  bool isLoggedOut() const override;
  void close() override;
  void seedRev(const base::Context& ctx) override;
  void refreshLoop(const base::Context& ctx) override;
  void health(const base::Context& ctx) override;
  void listen(const base::Context& ctx) override;
  base::Result<Json> ListChats() override;
  base::Result<Json> Messages(const base::Context& ctx, const std::string& chatId,
                              const std::string& beforeId, int64_t beforeAt,
                              int64_t limit) override;
  base::Result<Json> SendText(const std::string& chatId, const std::string& text,
                              const std::string& replyTo) override;
  base::Result<Json> SendImage(const std::string& chatId, const std::string& path) override;
  base::Result<Json> SendFile(const std::string& chatId, const std::string& path,
                              const std::string& name) override;
  base::Error MarkRead(const std::string& chatId, const std::string& messageId) override;
  base::Result<MediaFile> FetchMedia(const base::Context& ctx, const std::string& chatId,
                                     const std::string& messageId) override;
  base::Result<std::string> Avatar(const base::Context& ctx, const std::string& mid) override;
  base::Result<std::string> Sticker(const base::Context& ctx,
                                    const std::string& stickerId) override;
  base::Result<Json> lookupContacts(const std::vector<std::string>& mids) override;
  base::Error refreshNow(const std::string& accessToken) override;
  base::Error Logout(const base::Context& ctx) override;

  // ---- The core every other account operation builds on ----

  // A new client for one call: the Android secondary device, the configured gateway, a 40-second
  // gateway client and an object-storage client without limit over the shared transport, the
  // current access token and the account's object-storage token cache.
  line::Client cl() const;
  // Runs fn on a client from cl(). An auth failure refreshes the token once and runs fn once
  // more; a logged-out failure ends the session. Results travel through what fn captures.
  base::Error call(const std::function<base::Error(line::Client&)>& fn);
  // Refreshes the access token that the caller saw fail (or the current one, to force it).
  // Serialised: of concurrent callers with the same token only the first calls the service.
  base::Error refresh(const std::string& failedToken);
  // Records that the service ended the session; only the first call hands over to the bridge.
  void markLoggedOut(const base::Error& err);
  // The next request sequence number (1..999999999); tracked ones are remembered for 10 min so
  // that the echo of an own send is recognised.
  int64_t nextReqSeq(bool track);
  // True the first time a message id is seen.
  bool firstSeen(const std::string& messageId);
  // Whether a request sequence number was handed out for a send of this process (and not swept).
  bool sentByMe(int64_t reqSeq) const;

  // Fresh snapshots of the session.
  std::string token() const;
  std::string me() const;
  int64_t localRev() const;
  bool hasKeys() const;

  // The E2EE manager of this login (never null; closed once the account has stopped).
  e2ee::Manager* manager() const { return mgr.get(); }
  const AccountHost& host() const { return h; }
  // Held by the push listener while an operation's outcome goes out (see close()).
  std::mutex& outcome() { return outcomeMu; }
  Store& store() const { return *h.st; }
  base::Clock& clock() const { return *h.clock; }
  const std::shared_ptr<line::OBSTokenCache>& obsTokens() const { return obs; }
  // The sending path (sealing, tracked sends) over this account, with a fresh session snapshot.
  Sender sender();

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    h.logger->Logf(format, std::forward<Args>(args)...);
  }
  // A failure the account lives with; and what only --log-level debug shows.
  template <class... Args>
  void warnf(fmt::format_string<Args...> format, Args&&... args) const {
    h.logger->Logf(base::LogLevel::kWarn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debugf(fmt::format_string<Args...> format, Args&&... args) const {
    h.logger->Logf(base::LogLevel::kDebug, format, std::forward<Args>(args)...);
  }

  // When the operation revision was last written to disk (push listening keeps it).
  base::WallTime revSaved{};

  // ---- The incoming road (incoming.cpp, decrypt.cpp) ----

  // Converts a received message for the host, opening it when it is sealed.
  Wired wire(const line::Message& m);
  Decrypted decrypt(const line::Message& m);
  base::Error ensurePeerKeyByID(const std::string& mid, int64_t keyID);
  base::Error ensureGroupKey(const std::string& chatMid, int64_t groupKeyID);
  // Removes a tracked request sequence number; true when it was one of this process's sends.
  bool takeSentSeq(int64_t reqSeq);
  // Records a message id handed to the host (outcome lock held); the ids recorded since the
  // revision was last stored.
  size_t noteDelivered(std::string_view messageId, int64_t rev);
  // The revision that covers every recorded id is on disk (outcome lock held).
  void revisionStored();
  // One operation of the push stream, handled as listening handles it.
  void onOperation(const line::Operation& op);

  // ---- The read side (chats_account.cpp) ----

  // Names and pictures of users, groups and rooms, from the contact cache (an hour) or the
  // service; ids that do not resolve are absent.
  std::map<std::string, Contact> lookup(const std::vector<std::string>& ids);

 private:
  explicit LineAccount(AccountHost host);
  // A client as cl() makes it, with the given access token.
  line::Client clientWith(const std::string& accessToken) const;

  AccountHost h;
  std::shared_ptr<e2ee::Manager> mgr;
  std::shared_ptr<line::OBSTokenCache> obs;
  // Group-key registrations of concurrent sends; a wait for another send's registration ends
  // when the account closes.
  std::shared_ptr<GroupKeyRegistrations> registrations;
  base::Context life;
  base::CancelFunc endLife;
  std::unique_ptr<PictureCache> pictures;  // the avatars and stickers folders
  std::unique_ptr<MediaCache> media;       // the media folder

  std::mutex outcomeMu;
  // Guarded by outcomeMu: the ids delivered since the stored revision, and that revision.
  DeliveredLog delivered;
  int64_t revOnDisk = 0;
  // Stores the latest recorded revision at the stop (outcomeMu held).
  void storeRevision();
  std::mutex lifeMu;       // guards listening and closed
  bool listening = false;  // the push listener runs: it closes the manager when it returns
  bool closed = false;

  mutable std::mutex mu;  // guards sentSeq (with its order), seen, reqSeq, loggedOut and leaving
  // Times are monotonic, so that the order is also oldest first and a sweep only looks at the
  // entries it removes.
  std::map<int64_t, base::MonoTime> sentSeq;
  std::deque<std::pair<base::MonoTime, int64_t>> sentOrder;
  SeenIDs seen;
  int64_t reqSeq = 0;
  bool loggedOut = false;
  // The host's own logout is ending the session at LINE: when the service then reports the
  // session over, that is this logout, which the bridge finishes itself.
  bool leaving = false;

  std::mutex refreshMu;  // serialises refreshes; guards lastRefresh
  base::MonoTime lastRefresh{};
  bool refreshed = false;  // lastRefresh is set

  // Group member counts from the last chat records fetched, and the names cache that fills them.
  MemberCounts memberCount;
  ContactCache contacts{*h.clock, memberCount};
  // Runs fn on the read side over this account's calls, cache and conversion.
  template <class Fn>
  auto withReadSide(Fn&& fn);
};

// The account factory of this build, for the bridge.
base::Result<std::shared_ptr<Account>> newAccount(AccountHost host);

}  // namespace ferrovane::bridge
