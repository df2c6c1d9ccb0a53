// Group keys and group messages of the manager. Every operation here holds the manager's lock
// across its runner calls, so group work of one account is serialised.
#include <fmt/format.h>

#include <functional>

#include "lineproto/e2ee/internal.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/gen/fast_base64.h"

namespace ferrovane::e2ee {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

size_t Manager::groupKeyRefHash::operator()(const groupKeyRefView& r) const noexcept {
  size_t h = std::hash<std::string_view>{}(r.chatMid);
  return h ^ (std::hash<int64_t>{}(r.groupKeyID) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

int64_t Manager::GroupNativeObjects() const {
  std::lock_guard lock(mu_);
  return groupNativeObjects_;
}

// The list keeps the order of use; the index only spares the walk to a key's entry.
void Manager::touchLocked(std::string_view chat_mid, int64_t group_key_id) {
  // Already the most recently used (a run of messages in one chat): nothing moves.
  if (!groupKeyLRU_.empty() && groupKeyLRU_.back().groupKeyID == group_key_id &&
      groupKeyLRU_.back().chatMid == chat_mid) {
    return;
  }
  auto it = lruIndex_.find(groupKeyRefView{chat_mid, group_key_id});
  if (it != lruIndex_.end()) {
    groupKeyLRU_.splice(groupKeyLRU_.end(), groupKeyLRU_, it->second);
    return;
  }
  groupKeyLRU_.push_back(groupKeyRef{std::string(chat_mid), group_key_id});
  lruIndex_.emplace(groupKeyLRU_.back(), std::prev(groupKeyLRU_.end()));
}

Error Manager::evictGroupKeysLocked() {
  while (groupNativeObjects_ > kMaxGroupNativeObjects && groupKeyLRU_.size() >= 2) {
    lastGroupOpen_ = {};
    groupKeyRef ref = std::move(groupKeyLRU_.front());
    groupKeyLRU_.pop_front();
    lruIndex_.erase(ref);

    gen::Handle handle = 0;
    if (auto chat = groupKeys_.find(ref.chatMid); chat != groupKeys_.end()) {
      if (auto key = chat->second.find(ref.groupKeyID); key != chat->second.end()) {
        handle = key->second;
        chat->second.erase(key);
      }
      if (chat->second.empty()) groupKeys_.erase(chat);
    }
    int64_t released = 1;
    if (auto chat = groupSessionChannels_.find(ref.chatMid); chat != groupSessionChannels_.end()) {
      if (auto key = chat->second.find(ref.groupKeyID); key != chat->second.end()) {
        released += static_cast<int64_t>(key->second.size());
        chat->second.erase(key);
      }
      if (chat->second.empty()) groupSessionChannels_.erase(chat);
    }
    groupNativeObjects_ -= released;
    decryptedGroupKeySenders_.erase(ref);
    if (auto latest = latestGroupKey_.find(ref.chatMid);
        latest != latestGroupKey_.end() && latest->second == ref.groupKeyID) {
      latestGroupKey_.erase(latest);
      groupSpecVersion_.erase(ref.chatMid);
    }
    // Destroying the key also destroys every channel made from it.
    if (Error err = runner_->KeyDestroy(handle); err && isFatalLTSMError(err)) return err;
  }
  return {};
}

GroupKeyUnwrap Manager::UnwrapGroupSharedKey(std::string_view chat_mid,
                                             const line::E2EEGroupSharedKey& key) {
  std::lock_guard lock(mu_);
  if (Error err = errLocked()) return {0, err};
  std::string chat(chat_mid);
  const int64_t id = key.GroupKeyID;
  groupKeyRef ref{chat, id};

  if (auto c = groupKeys_.find(chat); c != groupKeys_.end()) {
    if (auto held = c->second.find(id); held != c->second.end()) {
      latestGroupKey_[chat] = id;
      groupSpecVersion_[chat] = key.SpecVersion;
      touchLocked(chat, id);
      groupKeyErrors_.erase(ref);
      ++groupKeyGeneration_;
      return {held->second, {}};
    }
  }

  auto creator = peerPublic_.find(key.CreatorKeyID);
  if (creator == peerPublic_.end()) {
    return {0, Errorf("missing creator public key for {}", key.CreatorKeyID)};
  }
  gen::Handle own = 0;
  if (myRawKeyID_ != 0 && key.ReceiverKeyID == myRawKeyID_) {
    own = myKeyID_;
  } else if (auto it = keyByRawID_.find(key.ReceiverKeyID); it != keyByRawID_.end()) {
    own = it->second;
  }
  if (own == 0) return {0, MissingOwnKeyError{key.ReceiverKeyID}.ToError()};

  auto channel = runner_->ChannelCreate(own, creator->second);
  if (!channel.ok()) {
    return {0, Errorf("failed to create channel with creator: {}", W(channel.error()))};
  }
  auto handle = runner_->ChannelUnwrapGroupSharedKey(*channel, key.EncryptedSharedKey);
  if (!handle.ok()) return {0, Errorf("failed to unwrap group key: {}", W(handle.error()))};

  groupKeys_[chat][id] = *handle;
  groupKeyErrors_.erase(ref);
  ++groupKeyGeneration_;
  latestGroupKey_[chat] = id;
  groupSpecVersion_[chat] = key.SpecVersion;
  ++groupNativeObjects_;
  touchLocked(chat, id);
  return {*handle, evictGroupKeysLocked()};
}

Result<gen::Handle> Manager::ensureGroupChannelLocked(std::string_view chat_mid,
                                                      int64_t group_key_id, gen::Handle group_key,
                                                      int64_t sender_key_id, Error* evict_err) {
  FV_TRY(errLocked());
  auto chat = groupSessionChannels_.find(chat_mid);
  if (chat != groupSessionChannels_.end()) {
    if (auto key = chat->second.find(group_key_id); key != chat->second.end()) {
      if (auto it = key->second.find(sender_key_id); it != key->second.end()) return it->second;
    }
  }
  auto pub = peerPublic_.find(sender_key_id);
  if (pub == peerPublic_.end()) return Errorf("missing public key for sender {}", sender_key_id);
  auto channel = runner_->ChannelCreate(group_key, pub->second);
  if (!channel.ok()) return Errorf("failed to create group channel: {}", W(channel.error()));
  if (chat == groupSessionChannels_.end()) {
    chat = groupSessionChannels_.emplace(std::string(chat_mid), decltype(chat->second){}).first;
  }
  chat->second[group_key_id][sender_key_id] = *channel;
  ++groupNativeObjects_;
  *evict_err = evictGroupKeysLocked();
  return *channel;
}

Result<std::vector<std::string>> Manager::WrapRegistrationGroupKey(
    const std::vector<std::string>& member_public_keys) {
  std::lock_guard lock(mu_);
  FV_TRY(errLocked());
  if (myKeyID_ == 0) return Error::New("my E2EE key not loaded");
  std::vector<gen::Handle> channels;
  channels.reserve(member_public_keys.size());
  for (const std::string& member : member_public_keys) {
    auto normalized = gen::NormalizePeerPublicKeyB64(member);
    if (!normalized.ok()) return Errorf("invalid member public key: {}", W(normalized.error()));
    auto channel = runner_->ChannelCreate(myKeyID_, *normalized);
    if (!channel.ok()) return Errorf("failed to create ECDH channel: {}", W(channel.error()));
    channels.push_back(*channel);
  }
  auto wrapped = runner_->WrapRegistrationGroupKey(channels);
  if (!wrapped.ok()) return Errorf("failed to wrap group key: {}", W(wrapped.error()));
  return std::move(*wrapped);
}

Result<std::vector<std::string>> Manager::EncryptGroupMessageRaw(std::string_view chat_mid,
                                                                 std::string_view sender_mid,
                                                                 int32_t content_type,
                                                                 std::string_view plaintext) {
  std::lock_guard lock(mu_);
  FV_TRY(errLocked());
  std::string chat(chat_mid);
  int64_t id = 0;
  gen::Handle key = 0;
  if (auto latest = latestGroupKey_.find(chat); latest != latestGroupKey_.end()) {
    id = latest->second;
    if (auto c = groupKeys_.find(chat); c != groupKeys_.end()) {
      if (auto k = c->second.find(id); k != c->second.end()) key = k->second;
    }
  }
  const uint64_t sequence = ++sequence_[chat];
  if (key == 0) return Errorf("{} for group {}", W(kErrKeyNotLoaded), chat);
  touchLocked(chat, id);

  Error evict_err;
  FV_ASSIGN_OR_RETURN(gen::Handle channel,
                      ensureGroupChannelLocked(chat, id, key, myRawKeyID_, &evict_err));
  if (evict_err) return evict_err;

  auto spec = groupSpecVersion_.find(chat);
  if (spec != groupSpecVersion_.end() && spec->second == 1) {
    return encryptV1Chunks(channel, myRawKeyID_, id, plaintext);
  }
  auto sealed_b64 = runner_->ChannelEncryptV2(channel, chat, sender_mid, myRawKeyID_, id,
                                              content_type, sequence, plaintext);
  if (!sealed_b64.ok()) {
    if (isFatalLTSMError(sealed_b64.error())) return sealed_b64.error();
    return encryptV1Chunks(channel, myRawKeyID_, id, plaintext);
  }
  std::string buf;
  FV_ASSIGN_OR_RETURN(std::string_view sealed, gen::detail::Base64DecodeStdInto(*sealed_b64, buf));
  if (sealed.size() < 28) return Error::New("ciphertext too short");
  return detail::newerChunks(sealed, myRawKeyID_, id);
}

GroupDecrypt Manager::decryptGroupMessage(const line::Message& m, std::string_view chat_mid) {
  const std::vector<std::string>& chunks = m.Chunks;
  if (chunks.size() < 5) return {{}, 0, Error::New("not enough chunks")};
  auto sender = DecodeKeyID(chunks[chunks.size() - 2]);
  if (!sender.ok()) return {{}, 0, Errorf("failed to decode sender key id: {}", W(sender.error()))};
  auto group = DecodeKeyID(chunks.back());
  if (!group.ok()) return {{}, 0, Errorf("failed to decode group key id: {}", W(group.error()))};
  const int64_t sender_key_id = *sender;
  const int64_t id = *group;

  std::lock_guard lock(mu_);
  if (Error err = errLocked()) return {{}, id, err};
  const std::string_view chat = chat_mid;
  thread_local detail::SealedParts parts;
  if (lastGroupOpen_.channel != 0 && lastGroupOpen_.groupKeyID == id &&
      lastGroupOpen_.senderKeyID == sender_key_id && lastGroupOpen_.chatMid == chat) {
    // The key is held, its channel to this sender made and the sender recorded: what the
    // general path below would find, without its lookups.
    touchLocked(chat, id);
    if (Error err = detail::decodeSealedParts(chunks, parts)) return {{}, id, err};
    auto plain = openSealed(m, lastGroupOpen_.channel, sender_key_id, id, parts);
    if (!plain.ok()) return {{}, id, plain.error()};
    return {std::move(*plain), id, {}};
  }
  gen::Handle key = 0;
  if (auto c = groupKeys_.find(chat); c != groupKeys_.end()) {
    if (auto k = c->second.find(id); k != c->second.end()) key = k->second;
  }
  if (key == 0) return {{}, id, Errorf("group key {} not found", id)};
  touchLocked(chat, id);

  if (Error err = detail::decodeSealedParts(chunks, parts)) return {{}, id, err};

  Error evict_err;
  auto channel = ensureGroupChannelLocked(chat, id, key, sender_key_id, &evict_err);
  if (!channel.ok()) return {{}, id, channel.error()};
  if (evict_err) return {{}, id, evict_err};

  auto plain = openSealed(m, *channel, sender_key_id, id, parts);
  if (!plain.ok()) return {{}, id, plain.error()};
  decryptedGroupSenders_.insert(sender_key_id);
  auto senders = decryptedGroupKeySenders_.find(groupKeyRefView{chat, id});
  if (senders == decryptedGroupKeySenders_.end()) {
    senders =
        decryptedGroupKeySenders_.emplace(groupKeyRef{std::string(chat), id}, std::set<int64_t>{})
            .first;
  }
  senders->second.insert(sender_key_id);
  lastGroupOpen_.chatMid.assign(chat);
  lastGroupOpen_.groupKeyID = id;
  lastGroupOpen_.senderKeyID = sender_key_id;
  lastGroupOpen_.channel = *channel;
  return {std::move(*plain), id, {}};
}

GroupDecrypt Manager::DecryptGroupMessage(const line::Message& m, std::string_view chat_mid) {
  // The senders are recorded by decryptGroupMessage while it still holds the lock, so the key
  // it opened with is certainly still held.
  return decryptGroupMessage(m, chat_mid);
}

bool Manager::HasGroupKey(std::string_view chat_mid, int64_t group_key_id) const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto c = groupKeys_.find(std::string(chat_mid));
  return c != groupKeys_.end() && c->second.count(group_key_id) != 0;
}

}  // namespace ferrovane::e2ee
