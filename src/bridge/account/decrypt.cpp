/*
 * Opens a message after finding out from its last two chunks which keys sealed it. decrypt picks
 * the group or the one-to-one road by ToType, has the two ensure helpers bring in the keys that
 * road needs, and only then hands the chunks to the manager. ensureGroupKey leans on
 * ensurePeerKeyByID in turn, for the key of the group key's creator. Nothing is kept here: fetched
 * keys go into the manager.
 */
#include "bridge/account/decrypt.h"

#include "lineproto/e2ee/manager.h"
#include "lineproto/line/decimal_text.h"
#include "lineproto/line/e2ee_keys.h"

namespace ferrovane::bridge {

using BaseError = base::Error;
using base::Errorf;

BaseError ensurePeerKeyByID(const KeyGlue& g, std::string_view mid, int64_t keyID) {
  if (keyID == 0 || g.mgr.IsMyKey(keyID) || g.mgr.HasPeerPublicKey(keyID)) return {};
  line::E2EEPublicKey key;
  BaseError err = g.call([&](line::Client& c) -> BaseError {
    auto r = line::GetE2EEPublicKey(c, mid, 1, static_cast<int32_t>(keyID));
    if (!r.ok()) return r.error();
    key = std::move(r).value();
    return {};
  });
  if (err) return Errorf("getE2EEPublicKey: {}", base::W(err));
  int64_t got = 0;
  // Checked before registering, because the key is filed under the id asked for: with 7 wanted and
  // "9" returned, the manager stays unchanged.
  if (!line::text::ParseDecimal(key.KeyID, &got) || got != keyID)
    return Errorf("getE2EEPublicKey returned key {}, want {}", got, keyID);
  g.mgr.RegisterPeerPublicKey(keyID, key.PublicKey);
  return {};
}

BaseError ensureGroupKey(const KeyGlue& g, std::string_view chatMid, int64_t groupKeyID,
                         int64_t* unwrapped) {
  if (groupKeyID != 0 && g.mgr.HasGroupKey(chatMid, groupKeyID)) {
    if (unwrapped) *unwrapped = groupKeyID;
    return {};
  }
  line::E2EEGroupSharedKey key;
  BaseError err = g.call([&](line::Client& c) -> BaseError {
    auto r = groupKeyID != 0
                 ? line::GetE2EEGroupSharedKey(c, chatMid, static_cast<int32_t>(groupKeyID))
                 : line::GetLastE2EEGroupSharedKey(c, chatMid);
    if (!r.ok()) return r.error();
    key = std::move(r).value();
    return {};
  });
  // Passed on without a prefix; sealForGroup tests this error to choose between registering a key,
  // plain text and failure.
  if (err) return err;
  if (BaseError e = ensurePeerKeyByID(g, key.Creator, key.CreatorKeyID)) return e;
  e2ee::GroupKeyUnwrap u = g.mgr.UnwrapGroupSharedKey(chatMid, key);
  // Written only when a key came out, so on failure the caller's value stays.
  if (u.Key != 0 && unwrapped) *unwrapped = key.GroupKeyID;
  return u.Err;
}

Decrypted decrypt(const KeyGlue& g, const line::Message& m) {
  Decrypted d;
  if (m.Chunks.empty()) {
    d.payload = nlohmann::json{{"text", m.Text}};
    return d;
  }
  d.encrypted = true;
  auto fail = [&](BaseError e) {
    d.err = std::move(e);
    return d;
  };
  size_t n = m.Chunks.size();
  // Also keeps n - 2 from wrapping below zero; with five chunks the ids are read from indexes 3
  // and 4.
  if (n < 5) return fail(Errorf("only {} chunks", n));
  auto sender = e2ee::DecodeKeyID(m.Chunks[n - 2]);
  auto receiver = e2ee::DecodeKeyID(m.Chunks[n - 1]);
  if (!sender.ok() || !receiver.ok()) return fail(BaseError::New("bad key ids"));

  std::string plaintext;
  // Here the receiver id names a group key of chat m.To, not a peer's key.
  if (m.ToType == 1 || m.ToType == 2) {
    if (BaseError e = ensurePeerKeyByID(g, m.From, *sender)) return fail(e);
    if (BaseError e = ensureGroupKey(g, m.To, *receiver))
      return fail(Errorf("group key {}: {}", *receiver, base::W(e)));
    e2ee::GroupDecrypt r = g.mgr.DecryptGroupMessage(m, m.To);
    if (r.Err) return fail(r.Err);
    plaintext = std::move(r.Plaintext);
  } else {
    std::string_view peer = m.From;
    int64_t peerKey = *sender;
    // The key to look up is the other side's: if 5 is an own key, sender 5 and receiver 8 need key
    // 8 of m.To.
    if (g.mgr.IsMyKey(*sender)) {  // sent by this account from another device
      peer = m.To;
      peerKey = *receiver;
    }
    if (BaseError e = ensurePeerKeyByID(g, peer, peerKey)) return fail(e);
    auto r = g.mgr.DecryptMessageV2(m);
    if (!r.ok()) return fail(r.error());
    plaintext = std::move(r).value();
  }
  d.payload = payloadOf(plaintext);
  return d;
}

}  // namespace ferrovane::bridge
