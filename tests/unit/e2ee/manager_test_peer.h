// What the manager tests and benchmarks need besides the public interface: fresh own keys in
// exported form, message records, and a look inside the manager's group bookkeeping.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/gen/exported_key.h"
#include "lineproto/ltsm/ltsm.h"

namespace ferrovane::e2ee {

// One E2EE key of some account: its raw id, the exported form and the public key.
struct TestKey {
  int64_t raw_id = 0;
  std::string exported;
  std::string public_b64;
};

inline TestKey NewTestKey(int64_t raw_id) {
  auto pair = ltsm::GenerateKeyPair();
  if (!pair.ok()) return {};
  TestKey k;
  k.raw_id = raw_id;
  k.exported = gen::encodeExportedKey(1, raw_id, pair->private_key, pair->public_key);
  k.public_b64 = base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(pair->public_key.data()), 32));
  return k;
}

inline line::Message TestMessage(std::string from, std::string to, std::vector<std::string> chunks,
                                 int32_t content_type = 0) {
  line::Message m;
  m.From = std::move(from);
  m.To = std::move(to);
  m.ContentType = content_type;
  m.Chunks = std::move(chunks);
  return m;
}

class ManagerTestPeer {
 public:
  explicit ManagerTestPeer(Manager& m) : m_(m) {}

  // Least recently used first.
  std::vector<std::pair<std::string, int64_t>> LRU() {
    std::lock_guard lock(m_.mu_);
    std::vector<std::pair<std::string, int64_t>> out;
    for (uint32_t s = m_.lruOldest_; s != Manager::kNoSlot; s = m_.groupSlab_[s].newer) {
      out.emplace_back(m_.groupChats_[m_.groupSlab_[s].chat].mid, m_.groupSlab_[s].groupKeyID);
    }
    return out;
  }
  std::optional<int64_t> LatestGroupKey(const std::string& chat) {
    std::lock_guard lock(m_.mu_);
    uint32_t c = m_.findChatLocked(chat);
    if (c == Manager::kNoSlot || !m_.groupChats_[c].hasLatest) return std::nullopt;
    return m_.groupChats_[c].latest;
  }
  // The SpecVersion of the record the chat's latest key came from (1: the older format).
  std::optional<int32_t> GroupSpecVersion(const std::string& chat) {
    std::lock_guard lock(m_.mu_);
    uint32_t c = m_.findChatLocked(chat);
    if (c == Manager::kNoSlot || !m_.groupChats_[c].hasLatest) return std::nullopt;
    return m_.groupSlab_[m_.findGroupKeyLocked(chat, m_.groupChats_[c].latest)].specVersion;
  }
  size_t GroupChannels(const std::string& chat, int64_t id) {
    std::lock_guard lock(m_.mu_);
    uint32_t slot = m_.findGroupKeyLocked(chat, id);
    if (slot == Manager::kNoSlot || !m_.groupSlab_[slot].extras) return 0;
    return m_.groupSlab_[slot].extras->channels.size();
  }
  size_t ChatsWithKeys() {
    std::lock_guard lock(m_.mu_);
    return m_.groupChats_.size() - m_.freeChatSlots_.size();
  }
  size_t OneToOneChannels() {
    std::lock_guard lock(m_.mu_);
    return m_.channelByPair_.size();
  }
  uint64_t GroupKeyGeneration() {
    std::lock_guard lock(m_.mu_);
    return m_.groupKeyGeneration_;
  }
  std::vector<int64_t> DecryptedGroupKeySenders(const std::string& chat, int64_t id) {
    std::lock_guard lock(m_.mu_);
    uint32_t slot = m_.findGroupKeyLocked(chat, id);
    if (slot == Manager::kNoSlot || !m_.groupSlab_[slot].extras) return {};
    const auto& senders = m_.groupSlab_[slot].extras->senders;
    return {senders.begin(), senders.end()};
  }
  bool DecryptedGroupSender(int64_t sender) {
    std::lock_guard lock(m_.mu_);
    return m_.decryptedGroupSenders_.count(sender) != 0;
  }
  // The channel between a held group key and a sender's known public key, as opening makes it.
  base::Result<gen::Handle> EnsureGroupChannel(const std::string& chat, int64_t id,
                                               int64_t sender) {
    std::lock_guard lock(m_.mu_);
    uint32_t slot = m_.findGroupKeyLocked(chat, id);
    if (slot == Manager::kNoSlot) return base::Error::New("group key not held");
    base::Error evict;
    auto ch = m_.ensureGroupChannelLocked(slot, sender, &evict);
    if (evict) return evict;
    return ch;
  }
  // Holds a group key without running eviction (the benchmark times the pass alone).
  void HoldWithoutEviction(const std::string& chat, int64_t id, gen::Handle key) {
    std::lock_guard lock(m_.mu_);
    m_.holdGroupKeyLocked(chat, id, key, 2);
    ++m_.groupNativeObjects_;
  }
  void Touch(const std::string& chat, int64_t id) {
    std::lock_guard lock(m_.mu_);
    uint32_t slot = m_.findGroupKeyLocked(chat, id);
    if (slot != Manager::kNoSlot) m_.touchLocked(slot);
  }
  base::Error Evict() {
    std::lock_guard lock(m_.mu_);
    return m_.evictGroupKeysLocked();
  }

 private:
  Manager& m_;
};

}  // namespace ferrovane::e2ee
