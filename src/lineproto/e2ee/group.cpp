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

// Keys and their sender channels count alike: two keys with three channels each make 8.
// evictGroupKeysLocked holds this number against its limit.
int64_t Manager::GroupNativeObjects() const {
  std::lock_guard lock(mu_);
  return groupNativeObjects_;
}

// Cut to 32 bits, so two chats can share a hash; the lookups therefore compare the full mid as
// well.
uint32_t Manager::chatHash(std::string_view chat_mid) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(chat_mid));
}

// Multiplication carries low bits upwards only, so the upper half of the product depends on both
// the chat's hash and the key id. The lower half would miss the chat's hash, which sits in the
// upper 32 bits.
uint32_t Manager::groupKeyHash(uint32_t chat_hash, int64_t group_key_id) {
  uint64_t h =
      (uint64_t{chat_hash} << 32 ^ static_cast<uint64_t>(group_key_id)) * 0x9e3779b97f4a7c15ULL;
  return static_cast<uint32_t>(h >> 32);
}

// Linear probing over a power-of-two table that stays at most half full, so a probe always meets
// an empty cell and ends. An empty table starts at 16 cells; with 8 used, the ninth insert finds
// (8 + 1) * 2 = 18 above 16 and doubles it to 32. Duplicates are not looked for.
void Manager::slotIndex::insert(uint32_t hash, uint32_t slot) {
  if ((used_ + 1) * 2 > table_.size()) {
    std::vector<entry> old = std::move(table_);
    table_.assign(old.empty() ? 16 : old.size() * 2, entry{});
    used_ = 0;
    // An entry's place depends on the mask, so each is placed anew from its stored hash. The old
    // entries fill at most a quarter of the new table, so this recursion cannot grow it again.
    for (const entry& e : old) {
      if (e.slot != kNoSlot) insert(e.hash, e.slot);
    }
  }
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i].slot != kNoSlot) i = (i + 1) & mask;
  table_[i] = {slot, hash};
  ++used_;
}

void Manager::slotIndex::erase(uint32_t hash, uint32_t slot) {
  if (table_.empty()) return;
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i].slot != slot) {
    if (table_[i].slot == kNoSlot) return;
    i = (i + 1) & mask;
  }
  // Backward shift: later entries of the run move up while their home allows it, so that no
  // lookup stops early at the hole.
  for (size_t j = (i + 1) & mask; table_[j].slot != kNoSlot; j = (j + 1) & mask) {
    const size_t home = table_[j].hash & mask;
    // The entry at j may fill the hole at i only if its home does not lie after the hole. With 16
    // cells, i = 3 and j = 5, home 2 gives 3 >= 2 and moves, while home 4 gives 1 >= 2 and stays.
    // The mask keeps the distances right when a run wraps round the end.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i] = entry{};
  --used_;
}

uint32_t Manager::findChatLocked(std::string_view chat_mid) const {
  return chatIndex_.find(chatHash(chat_mid),
                         [&](uint32_t c) { return groupChats_[c].mid == chat_mid; });
}

uint32_t Manager::findGroupKeyLocked(std::string_view chat_mid, int64_t group_key_id) const {
  return groupKeyIndex_.find(groupKeyHash(chatHash(chat_mid), group_key_id), [&](uint32_t s) {
    const groupKeyRecord& r = groupSlab_[s];
    return r.groupKeyID == group_key_id && groupChats_[r.chat].mid == chat_mid;
  });
}

Manager::groupKeyExtras& Manager::extrasLocked(uint32_t slot) {
  std::unique_ptr<groupKeyExtras>& e = groupSlab_[slot].extras;
  if (!e) e = std::make_unique<groupKeyExtras>();
  return *e;
}

// Takes the slot out of the recency list only; the index and the counts are untouched. A missing
// neighbour means the slot was at that end, so the list's end moves instead.
void Manager::unlinkLocked(uint32_t slot) {
  groupKeyRecord& r = groupSlab_[slot];
  (r.older == kNoSlot ? lruOldest_ : groupSlab_[r.older].newer) = r.newer;
  (r.newer == kNoSlot ? lruNewest_ : groupSlab_[r.newer].older) = r.older;
  r.older = r.newer = kNoSlot;
}

void Manager::touchLocked(uint32_t slot) {
  if (slot == lruNewest_) return;  // a run of messages in one chat: nothing moves
  unlinkLocked(slot);
  groupKeyRecord& r = groupSlab_[slot];
  r.older = lruNewest_;
  if (lruNewest_ != kNoSlot) groupSlab_[lruNewest_].newer = slot;
  lruNewest_ = slot;
  if (lruOldest_ == kNoSlot) lruOldest_ = slot;
}

// Files a key that is not yet held. Looking for an existing record, counting the native object and
// evicting are left to UnwrapGroupSharedKey.
uint32_t Manager::holdGroupKeyLocked(std::string_view chat_mid, int64_t group_key_id,
                                     gen::Handle key, int32_t spec_version) {
  const uint32_t chat_hash = chatHash(chat_mid);
  uint32_t chat = findChatLocked(chat_mid);
  if (chat == kNoSlot) {
    if (!freeChatSlots_.empty()) {
      chat = freeChatSlots_.back();
      freeChatSlots_.pop_back();
    } else {
      chat = static_cast<uint32_t>(groupChats_.size());
      groupChats_.emplace_back();
    }
    chatGroupKeys& c = groupChats_[chat];
    c.mid.assign(chat_mid);
    c.hash = chat_hash;
    c.hasLatest = false;
    chatIndex_.insert(chat_hash, chat);
  }
  uint32_t slot;
  if (!freeGroupSlots_.empty()) {
    slot = freeGroupSlots_.back();
    freeGroupSlots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(groupSlab_.size());
    groupSlab_.emplace_back();
  }
  groupKeyRecord& r = groupSlab_[slot];
  r.chat = chat;
  r.hash = groupKeyHash(chat_hash, group_key_id);
  r.groupKeyID = group_key_id;
  r.key = key;
  r.specVersion = spec_version;
  ++groupChats_[chat].held;
  ++groupKeysHeld_;
  groupKeyIndex_.insert(r.hash, slot);
  // Linked as the newest.
  r.older = lruNewest_;
  r.newer = kNoSlot;
  if (lruNewest_ != kNoSlot) groupSlab_[lruNewest_].newer = slot;
  lruNewest_ = slot;
  if (lruOldest_ == kNoSlot) lruOldest_ = slot;
  return slot;
}

// Drops the least recently used keys until the count is within the limit. The last key stays even
// when its own channels exceed the limit, so a key touched just before survives. Only a fatal
// runner error is returned; after any other destroy failure the loop goes on.
Error Manager::evictGroupKeysLocked() {
  while (groupNativeObjects_ > kMaxGroupNativeObjects && groupKeysHeld_ >= 2) {
    // The remembered channel may belong to the key about to go, and its handle would then be dead.
    lastGroupOpen_ = {};
    const uint32_t slot = lruOldest_;
    unlinkLocked(slot);
    groupKeyRecord& r = groupSlab_[slot];
    // The key itself plus its channels: a key with three channels gives back 4. The extras object
    // stays with the slot but emptied, so the next key placed there inherits no dead channels.
    int64_t released = 1;
    if (r.extras) {
      released += static_cast<int64_t>(r.extras->channels.size());
      r.extras->channels.clear();
      r.extras->senders.clear();
    }
    groupNativeObjects_ -= released;
    groupKeyIndex_.erase(r.hash, slot);
    chatGroupKeys& chat = groupChats_[r.chat];
    // No other held key of the chat takes its place: encrypting with id 0 fails until a key is
    // unwrapped for the chat again.
    if (chat.hasLatest && chat.latest == r.groupKeyID) chat.hasLatest = false;
    if (--chat.held == 0) {
      chatIndex_.erase(chat.hash, r.chat);
      freeChatSlots_.push_back(r.chat);
    }
    // The tables are settled before the runner is called, so an error return leaves them
    // consistent.
    const gen::Handle handle = r.key;
    r.chat = kNoSlot;
    r.key = 0;
    freeGroupSlots_.push_back(slot);
    --groupKeysHeld_;
    // Destroying the key also destroys every channel made from it.
    if (Error err = runner_->KeyDestroy(handle); err && isFatalLTSMError(err)) return err;
  }
  return {};
}

GroupKeyUnwrap Manager::UnwrapGroupSharedKey(std::string_view chat_mid,
                                             const line::E2EEGroupSharedKey& key) {
  std::lock_guard lock(mu_);
  if (Error err = errLocked()) return {0, err};
  const int64_t id = key.GroupKeyID;

  // A key already held needs neither a runner call nor the creator's public key; it only becomes
  // the chat's latest and takes the new spec version.
  if (uint32_t held = findGroupKeyLocked(chat_mid, id); held != kNoSlot) {
    groupKeyRecord& r = groupSlab_[held];
    groupChats_[r.chat].latest = id;
    groupChats_[r.chat].hasLatest = true;
    r.specVersion = key.SpecVersion;
    touchLocked(held);
    groupKeyErrors_.erase(groupKeyRef{std::string(chat_mid), id});
    ++groupKeyGeneration_;
    return {r.key, {}};
  }

  auto creator = peerPublic_.find(key.CreatorKeyID);
  if (creator == peerPublic_.end()) {
    return {0, Errorf("missing creator public key for {}", key.CreatorKeyID)};
  }
  gen::Handle own = 0;
  // The current key is tried first, then the others by raw id. The zero test keeps an unset
  // current key from matching a receiver id of 0.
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

  const uint32_t slot = holdGroupKeyLocked(chat_mid, id, *handle, key.SpecVersion);
  groupKeyErrors_.erase(groupKeyRef{std::string(chat_mid), id});
  ++groupKeyGeneration_;
  chatGroupKeys& chat = groupChats_[groupSlab_[slot].chat];
  chat.latest = id;
  chat.hasLatest = true;
  // Counted before eviction runs, so that the limit is tested against the true number. The new key
  // is already the newest and cannot be the one evicted.
  ++groupNativeObjects_;
  return {*handle, evictGroupKeysLocked()};
}

// Returns the channel between this key and the sender, making and counting it on first use. The
// caller must have touched the slot, or the eviction below could destroy the key together with the
// new channel. A failed eviction is reported through evict_err, apart from the result, so callers
// check both.
Result<gen::Handle> Manager::ensureGroupChannelLocked(uint32_t slot, int64_t sender_key_id,
                                                      Error* evict_err) {
  FV_TRY(errLocked());
  groupKeyRecord& r = groupSlab_[slot];
  if (r.extras) {
    if (auto it = r.extras->channels.find(sender_key_id); it != r.extras->channels.end()) {
      return it->second;
    }
  }
  auto pub = peerPublic_.find(sender_key_id);
  if (pub == peerPublic_.end()) return Errorf("missing public key for sender {}", sender_key_id);
  auto channel = runner_->ChannelCreate(r.key, pub->second);
  if (!channel.ok()) return Errorf("failed to create group channel: {}", W(channel.error()));
  extrasLocked(slot).channels.emplace(sender_key_id, *channel);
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
  // One channel per member, in the given order; the first bad key ends the call before anything is
  // wrapped.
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
  return EncryptGroupMessageRaw(chat_mid, 0, sender_mid, content_type, plaintext);
}

Result<std::vector<std::string>> Manager::EncryptGroupMessageRaw(std::string_view chat_mid,
                                                                 int64_t group_key_id,
                                                                 std::string_view sender_mid,
                                                                 int32_t content_type,
                                                                 std::string_view plaintext) {
  std::lock_guard lock(mu_);
  FV_TRY(errLocked());
  const std::string_view chat = chat_mid;
  int64_t id = group_key_id;
  // 0 asks for the chat's latest key. When none is known, id stays 0 and the call fails below as
  // not loaded.
  if (id == 0) {
    if (uint32_t c = findChatLocked(chat); c != kNoSlot && groupChats_[c].hasLatest) {
      id = groupChats_[c].latest;
    }
  }
  const uint32_t slot = id != 0 ? findGroupKeyLocked(chat, id) : kNoSlot;
  // Taken before the key is checked, so a failed attempt uses up a number and the next message
  // does not repeat it.
  uint64_t& seq = sequence_[std::string(chat)];
  const uint64_t sequence = ++seq;
  if (slot == kNoSlot) return Errorf("{} for group {}", W(kErrKeyNotLoaded), chat);
  touchLocked(slot);

  Error evict_err;
  // The sender here is this account, so its own public key must be in peerPublic_ too, unless the
  // channel already exists.
  FV_ASSIGN_OR_RETURN(gen::Handle channel, ensureGroupChannelLocked(slot, myRawKeyID_, &evict_err));
  if (evict_err) return evict_err;

  if (groupSlab_[slot].specVersion == 1) {
    return encryptV1Chunks(channel, myRawKeyID_, id, plaintext);
  }
  auto sealed_b64 = runner_->ChannelEncryptV2(channel, chat, sender_mid, myRawKeyID_, id,
                                              content_type, sequence, plaintext);
  // Any failure that is not fatal falls back to the older format over the same channel; the
  // sequence number is not passed on there.
  if (!sealed_b64.ok()) {
    if (isFatalLTSMError(sealed_b64.error())) return sealed_b64.error();
    return encryptV1Chunks(channel, myRawKeyID_, id, plaintext);
  }
  std::string buf;
  FV_ASSIGN_OR_RETURN(std::string_view sealed, gen::detail::Base64DecodeStdInto(*sealed_b64, buf));
  if (sealed.size() < 28) return Error::New("ciphertext too short");
  return detail::newerChunks(sealed, myRawKeyID_, id);
}

// The first three chunks are the sealed parts and the last two name the sender's key and the group
// key, hence the minimum of five. Once the group key id is decoded, failures carry it, so the
// caller can tell which key was concerned; earlier ones report 0.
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
  // Kept per thread so that its buffer is reused. The parts are views into that buffer and hold
  // only until the next decode into it.
  thread_local detail::SealedParts parts;
  // Set only after a successful open and cleared by eviction, so a match means that the handle is
  // still live. A channel of 0 marks it as empty.
  if (lastGroupOpen_.channel != 0 && lastGroupOpen_.groupKeyID == id &&
      lastGroupOpen_.senderKeyID == sender_key_id && lastGroupOpen_.chatMid == chat) {
    // The key is held, its channel to this sender made and the sender recorded: what the
    // general path below would find, without its lookups.
    touchLocked(lastGroupOpen_.slot);
    if (Error err = detail::decodeSealedParts(chunks, parts)) return {{}, id, err};
    auto plain = openSealed(m, lastGroupOpen_.channel, sender_key_id, id, parts);
    if (!plain.ok()) return {{}, id, plain.error()};
    return {std::move(*plain), id, {}};
  }
  const uint32_t slot = findGroupKeyLocked(chat, id);
  if (slot == kNoSlot) return {{}, id, Errorf("group key {} not found", id)};
  touchLocked(slot);

  // Decoded before the channel is made, so a malformed message creates no native object.
  if (Error err = detail::decodeSealedParts(chunks, parts)) return {{}, id, err};

  Error evict_err;
  auto channel = ensureGroupChannelLocked(slot, sender_key_id, &evict_err);
  if (!channel.ok()) return {{}, id, channel.error()};
  if (evict_err) return {{}, id, evict_err};

  auto plain = openSealed(m, *channel, sender_key_id, id, parts);
  if (!plain.ok()) return {{}, id, plain.error()};
  // Reached only once the message has opened, so a sender id merely claimed in the chunks is not
  // recorded.
  decryptedGroupSenders_.insert(sender_key_id);
  // The slot is the most recently used, which eviction never takes.
  extrasLocked(slot).senders.insert(sender_key_id);
  // Written after ensureGroupChannelLocked, whose eviction would have wiped it.
  lastGroupOpen_.chatMid.assign(chat);
  lastGroupOpen_.groupKeyID = id;
  lastGroupOpen_.senderKeyID = sender_key_id;
  lastGroupOpen_.channel = *channel;
  lastGroupOpen_.slot = slot;
  return {std::move(*plain), id, {}};
}

GroupDecrypt Manager::DecryptGroupMessage(const line::Message& m, std::string_view chat_mid) {
  // The senders are recorded by decryptGroupMessage while it still holds the lock, so the key
  // it opened with is certainly still held.
  return decryptGroupMessage(m, chat_mid);
}

// Asking does not touch the recency order, so it does not protect the key from a later eviction.
bool Manager::HasGroupKey(std::string_view chat_mid, int64_t group_key_id) const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return findGroupKeyLocked(chat_mid, group_key_id) != kNoSlot;
}

}  // namespace ferrovane::e2ee
