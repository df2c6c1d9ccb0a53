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

  std::vector<std::pair<std::string, int64_t>> LRU() {
    std::lock_guard lock(m_.mu_);
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& r : m_.groupKeyLRU_) out.emplace_back(r.chatMid, r.groupKeyID);
    return out;
  }
  std::optional<int64_t> LatestGroupKey(const std::string& chat) {
    std::lock_guard lock(m_.mu_);
    auto it = m_.latestGroupKey_.find(chat);
    if (it == m_.latestGroupKey_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<int32_t> GroupSpecVersion(const std::string& chat) {
    std::lock_guard lock(m_.mu_);
    auto it = m_.groupSpecVersion_.find(chat);
    if (it == m_.groupSpecVersion_.end()) return std::nullopt;
    return it->second;
  }
  size_t GroupChannels(const std::string& chat, int64_t id) {
    std::lock_guard lock(m_.mu_);
    auto c = m_.groupSessionChannels_.find(chat);
    if (c == m_.groupSessionChannels_.end()) return 0;
    auto k = c->second.find(id);
    return k == c->second.end() ? 0 : k->second.size();
  }
  size_t ChatsWithKeys() {
    std::lock_guard lock(m_.mu_);
    return m_.groupKeys_.size();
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
    auto it = m_.decryptedGroupKeySenders_.find(Manager::groupKeyRef{chat, id});
    if (it == m_.decryptedGroupKeySenders_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  bool DecryptedGroupSender(int64_t sender) {
    std::lock_guard lock(m_.mu_);
    return m_.decryptedGroupSenders_.count(sender) != 0;
  }
  // The channel between a held group key and a sender's known public key, as opening makes it.
  base::Result<gen::Handle> EnsureGroupChannel(const std::string& chat, int64_t id,
                                               int64_t sender) {
    std::lock_guard lock(m_.mu_);
    gen::Handle key = m_.groupKeys_[chat][id];
    base::Error evict;
    auto ch = m_.ensureGroupChannelLocked(chat, id, key, sender, &evict);
    if (evict) return evict;
    return ch;
  }
  // Holds a group key without running eviction (the benchmark times the pass alone).
  void HoldWithoutEviction(const std::string& chat, int64_t id, gen::Handle key) {
    std::lock_guard lock(m_.mu_);
    m_.groupKeys_[chat][id] = key;
    ++m_.groupNativeObjects_;
    m_.touchLocked(chat, id);
  }
  void Touch(const std::string& chat, int64_t id) {
    std::lock_guard lock(m_.mu_);
    m_.touchLocked(chat, id);
  }
  base::Error Evict() {
    std::lock_guard lock(m_.mu_);
    return m_.evictGroupKeysLocked();
  }

 private:
  Manager& m_;
};

}  // namespace ferrovane::e2ee
