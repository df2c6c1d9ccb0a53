#include "bridge/account/encrypt.h"

#include <map>

#include "base/format.h"
#include "bridge/account/wire.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/decimal_text.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/line/errors.h"

namespace ferrovane::bridge {

using BaseError = base::Error;
using base::Errorf;
using base::Result;

GroupKeyRegistrations::GroupKeyRegistrations() : s_(std::make_shared<State>()) {}

uint64_t GroupKeyRegistrations::Ticket() const {
  std::lock_guard lock(s_->mu);
  return s_->ended;
}

BaseError GroupKeyRegistrations::Register(const base::Context& ctx, std::string_view chatMid,
                                          uint64_t ticket,
                                          const std::function<BaseError()>& registerKey) {
  std::unique_lock lock(s_->mu);
  auto it = s_->chats.find(chatMid);
  if (it == s_->chats.end()) it = s_->chats.emplace(std::string(chatMid), Chat{}).first;
  Chat& chat = it->second;  // map entries do not move
  if (chat.running) {
    std::shared_ptr<Flight> flight = chat.running;
    // The wake-up takes the lock, so it is registered without it (it runs at once when the
    // context has already ended).
    lock.unlock();
    uint64_t wake = ctx.OnDone([s = s_] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    lock.lock();
    s_->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
    lock.unlock();
    if (wake != 0) ctx.RemoveOnDone(wake);
    if (!flight->done) return ctx.Err();
    return flight->err;
  }
  if (chat.endedAt > ticket) return chat.lastErr;

  auto flight = std::make_shared<Flight>();
  chat.running = flight;
  lock.unlock();
  BaseError err = registerKey();
  lock.lock();
  flight->done = true;
  flight->err = err;
  chat.running.reset();
  chat.endedAt = ++s_->ended;
  chat.lastErr = err;
  s_->cv.notify_all();
  return err;
}

Result<NegotiatedKey> negotiatePeer(const KeyGlue& g, std::string_view mid) {
  line::E2EEPublicKey key;
  BaseError err = g.call([&](line::Client& c) -> BaseError {
    auto r = line::NegotiateE2EEPublicKey(c, mid);
    if (!r.ok()) return r.error();
    key = std::move(r).value();
    return {};
  });
  if (err) return err;
  NegotiatedKey n;
  if (!line::text::ParseDecimal(key.KeyID, &n.KeyID)) {
    return Errorf("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(key.KeyID));
  }
  g.mgr.RegisterPeerPublicKey(n.KeyID, key.PublicKey);
  n.PublicKey = std::move(key.PublicKey);
  return n;
}

BaseError registerGroupKey(const KeyGlue& g, std::string_view chatMid, std::string_view me) {
  for (int attempt = 0;; ++attempt) {
    std::map<std::string, line::E2EEPeerPublicKey> members;
    BaseError err = g.call([&](line::Client& c) -> BaseError {
      auto r = line::GetLastE2EEPublicKeys(c, chatMid);
      if (!r.ok()) return r.error();
      members = std::move(r).value();
      return {};
    });
    if (err) return Errorf("getLastE2EEPublicKeys: {}", base::W(err));
    if (members.find(std::string(me)) == members.end()) {
      return BaseError::New("group key registration: this account is not a registered member");
    }
    std::vector<std::string> mids, keys;
    std::vector<int32_t> keyIDs;
    mids.reserve(members.size());
    keys.reserve(members.size());
    keyIDs.reserve(members.size());
    for (auto& [mid, key] : members) {
      mids.push_back(mid);
      keyIDs.push_back(key.KeyID);
      keys.push_back(key.KeyData);
    }
    auto wrapped = g.mgr.WrapRegistrationGroupKey(keys);
    if (!wrapped.ok()) return Errorf("wrap group key: {}", base::W(wrapped.error()));
    err = g.call([&](line::Client& c) {
      return line::RegisterE2EEGroupKey(c, 1, chatMid, mids, keyIDs, *wrapped);
    });
    // The member list changed between fetching it and registering: one more try with the
    // current members.
    if (attempt == 0 && line::IsE2EEGroupMemberMismatch(err)) continue;
    return err;
  }
}

namespace {

Result<std::vector<std::string>> sealForUser(const KeyGlue& g, const SealSession& s,
                                             std::string_view recipient, int32_t contentType,
                                             std::string_view plaintext) {
  auto peer = negotiatePeer(g, recipient);
  if (!peer.ok()) {
    // Letter sealing is off for the peer (or it has no usable key): plain text.
    if (line::IsNoUsableE2EEPublicKey(peer.error())) return std::vector<std::string>{};
    return peer.error();
  }
  FV_ASSIGN_OR_RETURN(e2ee::MyKeys own, g.mgr.MyKeyIDs());
  return g.mgr.EncryptMessageV2Raw(recipient, s.me, own.KeyID, peer->PublicKey, own.RawKeyID,
                                   peer->KeyID, contentType, plaintext);
}

Result<std::vector<std::string>> sealForGroup(const KeyGlue& g, const SealSession& s,
                                              std::string_view recipient, int32_t contentType,
                                              std::string_view plaintext) {
  // The latest key is fetched before every group send, so a key another member registered
  // since the last send is the one used. The seal names the key this fetch gave: an older key
  // that an opening unwraps meanwhile becomes the chat's latest, and must not be used.
  const uint64_t ticket = g.registrations ? g.registrations->Ticket() : 0;
  int64_t keyID = 0;
  BaseError err = ensureGroupKey(g, recipient, 0, &keyID);
  if (line::IsGroupKeyNotFound(err)) {
    auto registerKey = [&] { return registerGroupKey(g, recipient, s.me); };
    err = g.registrations ? g.registrations->Register(g.ctx, recipient, ticket, registerKey)
                          : registerKey();
    if (!err) err = ensureGroupKey(g, recipient, 0, &keyID);
  }
  if (!err) {
    if (g.beforeGroupSeal) g.beforeGroupSeal(recipient, keyID);
    return g.mgr.EncryptGroupMessageRaw(recipient, keyID, s.me, contentType, plaintext);
  }
  // A member cannot read sealed messages, or there is still no key for this account: plain.
  if (line::IsMemberSettingsOff(err) || line::IsGroupKeyNotFound(err)) {
    return std::vector<std::string>{};
  }
  return err;
}

}  // namespace

Result<std::vector<std::string>> encryptFor(const KeyGlue& g, const SealSession& s,
                                            std::string_view recipient, int32_t contentType,
                                            std::string_view plaintext) {
  if (!s.hasKeys) return std::vector<std::string>{};
  if (chatKind(recipient) == "user") return sealForUser(g, s, recipient, contentType, plaintext);
  return sealForGroup(g, s, recipient, contentType, plaintext);
}

}  // namespace ferrovane::bridge
