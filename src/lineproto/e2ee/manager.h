// The end-to-end-encryption state of one LINE account: its own keys (current and older), the
// peers' public keys, the channels between them, a sequence counter per chat, and the group keys
// with the channels made from them. It turns a plaintext into the five chunks a sealed message
// carries and back. Every key lives in the manager's key runner; the manager holds only handles,
// raw key ids and base64 texts.
//
// Thread-safe. Lock order: the manager's mutex first, the runner's second. One-to-one sealing
// and opening hold the manager's lock only to pick the keys and the channel; group operations
// hold it across their runner calls. After Close every operation fails with "crypto runner
// closed" (the answer-only ones answer false).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "lineproto/gen/runner.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/line/message.h"
#include "lineproto/ltsm/random.h"

namespace ferrovane::e2ee {

namespace detail {
struct SealedParts;
}  // namespace detail

// "missing my private key": wrapped by every MissingOwnKeyError.
extern const base::Error kErrMissingOwnKey;
// "ltsm: wasm abort": fatal like gen::kErrRunnerClosed; nothing here produces it.
extern const base::Error kErrWasmAbort;
// "e2ee key not loaded": a chat without a group key to seal with ("%w for group %s").
extern const base::Error kErrKeyNotLoaded;

// The message names a key id this device holds no private key for.
struct MissingOwnKeyError {
  int64_t KeyID = 0;
  std::string Text() const;     // "missing my private key for 7"
  base::Error ToError() const;  // carries this payload and wraps kErrMissingOwnKey
};

// True when err is or wraps gen::kErrRunnerClosed or kErrWasmAbort: the manager cannot work any
// more, so callers stop instead of trying a fallback.
bool isFatalLTSMError(const base::Error& err);

// A key id chunk: standard base64 of exactly 4 bytes, unsigned big-endian.
base::Result<int64_t> DecodeKeyID(std::string_view chunk);
// The sealing format of a chunk list: 2 when it is empty or chunk 0 does not decode.
int ChunksVersion(const std::vector<std::string>& chunks);
// 2 when chunk 0 (trimmed) decodes to 16 bytes, else 1; a decoding error is returned.
base::Result<int> cipherVersion(const std::vector<std::string>& chunks);
// The sealed bytes of the newer format (chunks 0, 2, 1) and of the older one (0, 1, 2).
base::Result<std::string> assembleCipher(const std::vector<std::string>& chunks);
base::Result<std::string> assembleCipherV1(const std::vector<std::string>& chunks);

// The current own key.
struct MyKeys {
  int64_t RawKeyID = 0;   // LINE's id
  gen::Handle KeyID = 0;  // runner handle
};

// UnwrapGroupSharedKey: Key is valid whenever it is not 0, even with Err set (an eviction that
// failed after the key was stored).
struct GroupKeyUnwrap {
  gen::Handle Key = 0;
  base::Error Err;
};

// DecryptGroupMessage: GroupKeyID is set as soon as it was decoded, also on failure.
struct GroupDecrypt {
  std::string Plaintext;
  int64_t GroupKeyID = 0;
  base::Error Err;
};

// Group keys plus group channels the runner may hold before least recently used keys go.
inline constexpr int64_t kMaxGroupNativeObjects = 4096;

class Manager {
 public:
  // A fresh runner of its own (random: its random source, OpenSSL's when null).
  Manager();
  explicit Manager(std::shared_ptr<ltsm::RandomSource> random);
  // Over an existing runner (the login attempt's); Close closes it.
  explicit Manager(std::shared_ptr<gen::Runner> runner);
  ~Manager();  // closes
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Close();

  base::Result<MyKeys> MyKeyIDs() const;

  // Makes the exported key current (loading it into the runner unless it is already there).
  base::Error LoadMyKey(std::string_view exported);
  // data["exportedKeyMap"]: decimal raw key id -> exported key. Loads every key in ascending id
  // order; the highest one that loads becomes current.
  base::Error LoadMyKeyFromSecureData(const nlohmann::json& data);
  base::Error LoadMyKeyFromExportedMap(const std::map<std::string, std::string>& exported);
  // Unwraps the login key chain with the runner's login key; returns decimal raw key id ->
  // exported key, the highest id made current.
  base::Result<std::map<std::string, std::string>> InitFromLoginKeyChain(
      std::string_view server_public_key_b64, std::string_view encrypted_key_chain_b64);

  bool IsMyKey(int64_t raw_key_id) const;
  bool HasPeerPublicKey(int64_t raw_key_id) const;
  // The key in any encoding the runner accepts; a key that does not normalise is ignored.
  void RegisterPeerPublicKey(int64_t raw_key_id, std::string_view public_key);
  void RegisterUnwrappedKey(int64_t raw_key_id, gen::Handle key);

  // One-to-one sealing into five chunks. own_key 0: the current key; peer_public_key empty: the
  // known key of the peer's raw id. Falls back to the older format when the newer one fails.
  base::Result<std::vector<std::string>> EncryptMessageV2Raw(
      std::string_view recipient_id, std::string_view sender_id, gen::Handle own_key,
      std::string_view peer_public_key, int64_t sender_key_id, int64_t receiver_key_id,
      int32_t content_type, std::string_view plaintext);
  // Opens a one-to-one message, trying the other format when the one chunk 0 names fails.
  base::Result<std::string> DecryptMessageV2(const line::Message& m);

  // ---- group keys ----

  GroupKeyUnwrap UnwrapGroupSharedKey(std::string_view chat_mid,
                                      const line::E2EEGroupSharedKey& key);
  // A fresh group key wrapped from the current own key for each member key, in order.
  base::Result<std::vector<std::string>> WrapRegistrationGroupKey(
      const std::vector<std::string>& member_public_keys);
  // Seals with the chat's latest group key.
  base::Result<std::vector<std::string>> EncryptGroupMessageRaw(std::string_view chat_mid,
                                                                std::string_view sender_mid,
                                                                int32_t content_type,
                                                                std::string_view plaintext);
  // Seals with that group key of the chat (0: the latest), in the format of its record. A send
  // that fetched the key names it, so that an older key unwrapped meanwhile (becoming the
  // latest) is not the one used.
  base::Result<std::vector<std::string>> EncryptGroupMessageRaw(std::string_view chat_mid,
                                                                int64_t group_key_id,
                                                                std::string_view sender_mid,
                                                                int32_t content_type,
                                                                std::string_view plaintext);
  GroupDecrypt DecryptGroupMessage(const line::Message& m, std::string_view chat_mid);
  bool HasGroupKey(std::string_view chat_mid, int64_t group_key_id) const;

  // Group keys plus group channels held in the runner.
  int64_t GroupNativeObjects() const;
  gen::Runner& runner() const { return *runner_; }

 private:
  friend class ManagerTestPeer;  // tests and benchmarks look inside

  struct groupKeyRef {
    std::string chatMid;
    int64_t groupKeyID = 0;
    friend bool operator==(const groupKeyRef&, const groupKeyRef&) = default;
    friend auto operator<=>(const groupKeyRef&, const groupKeyRef&) = default;
  };
  // Lookups by chat text need no copy of it (heterogeneous lookup).
  struct groupKeyRefView {
    std::string_view chatMid;
    int64_t groupKeyID = 0;
  };
  struct groupKeyRefHash {
    using is_transparent = void;
    size_t operator()(const groupKeyRef& r) const noexcept {
      return (*this)(groupKeyRefView{r.chatMid, r.groupKeyID});
    }
    size_t operator()(const groupKeyRefView& r) const noexcept;
  };
  struct groupKeyRefEq {
    using is_transparent = void;
    static groupKeyRefView view(const groupKeyRef& r) { return {r.chatMid, r.groupKeyID}; }
    static groupKeyRefView view(const groupKeyRefView& r) { return r; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a).groupKeyID == view(b).groupKeyID && view(a).chatMid == view(b).chatMid;
    }
  };
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <class V>
  using byChat = std::unordered_map<std::string, V, textHash, std::equal_to<>>;
  template <class V>
  using byGroupKey = std::unordered_map<groupKeyRef, V, groupKeyRefHash, groupKeyRefEq>;
  // The one-to-one channel cache's key: own raw key id, peer raw key id (the pair written
  // "own|peer" in logs and tests).
  struct keyPair {
    int64_t own = 0;
    int64_t peer = 0;
    friend bool operator==(const keyPair&, const keyPair&) = default;
  };
  struct keyPairHash {
    size_t operator()(const keyPair& p) const noexcept {
      return std::hash<int64_t>{}(p.own) * 0x9e3779b97f4a7c15ULL ^ std::hash<int64_t>{}(p.peer);
    }
  };
  // A picked channel and the ids it was picked for.
  struct channelChoice {
    gen::Handle channel = 0;
    uint64_t sequence = 0;
  };

  // Which of a message's two raw key ids is ours, and the private key that goes with it.
  struct ownKey {
    gen::Handle key = 0;
    keyPair pair;
  };

  base::Error errLocked() const;
  std::optional<ownKey> ownKeyFor(gen::Handle own_default, int64_t sender_key_id,
                                  int64_t receiver_key_id) const;
  base::Result<channelChoice> ensureChannelForEncrypt(std::string_view chat_id, gen::Handle key,
                                                      int64_t sender_key_id,
                                                      int64_t receiver_key_id,
                                                      std::string_view peer_public_key);
  base::Result<gen::Handle> channelFromKeyIDs(int64_t sender_key_id, int64_t receiver_key_id);
  base::Result<gen::Handle> pickChannelLocked(int64_t sender_key_id, int64_t receiver_key_id);
  base::Result<std::vector<std::string>> encryptV1Chunks(gen::Handle channel, int64_t sender_key_id,
                                                         int64_t receiver_key_id,
                                                         std::string_view plaintext);
  // DecryptMessageV2 for any chunks, each step checked in turn.
  base::Result<std::string> decryptMessageV2Checked(const line::Message& m);
  // Opens in the format chunk 0 names, falling back to the other layout.
  base::Result<std::string> openSealed(const line::Message& m, gen::Handle channel,
                                       int64_t sender_key_id, int64_t receiver_key_id,
                                       const detail::SealedParts& parts);
  base::Error loadMyKey(std::string_view exported);

  GroupDecrypt decryptGroupMessage(const line::Message& m, std::string_view chat_mid);
  base::Result<gen::Handle> ensureGroupChannelLocked(uint32_t slot, int64_t sender_key_id,
                                                     base::Error* evict_err);
  base::Error evictGroupKeysLocked();
  uint32_t findChatLocked(std::string_view chat_mid) const;
  uint32_t findGroupKeyLocked(std::string_view chat_mid, int64_t group_key_id) const;
  // A new record for a key not held yet, as the most recently used.
  uint32_t holdGroupKeyLocked(std::string_view chat_mid, int64_t group_key_id, gen::Handle key,
                              int32_t spec_version);
  void touchLocked(uint32_t slot);
  void unlinkLocked(uint32_t slot);

  std::shared_ptr<gen::Runner> runner_;
  mutable std::mutex mu_;
  bool closed_ = false;
  gen::Handle myKeyID_ = 0;
  int64_t myRawKeyID_ = 0;
  std::string myKeyB64_;
  std::string myPublicB64_;
  std::unordered_map<std::string, gen::Handle> ownKeyByExport_;
  std::unordered_map<int64_t, std::string> peerPublic_;
  std::unordered_map<int64_t, gen::Handle> keyByRawID_;
  std::unordered_map<keyPair, gen::Handle, keyPairHash> channelByPair_;
  byChat<uint64_t> sequence_;
  // Group keys: one slab record per held key, linked in the order of use; one record per chat
  // holding keys, with its latest key. Both are found through flat hash indexes whose entries
  // carry the hash, so that eviction frees the oldest key without reading any other record or
  // any chat text: its pass costs the same however many keys are held.
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // Slots by a 32-bit hash, linear probing, at most half full; the caller's match says which of
  // the slots with that hash it means.
  class slotIndex {
   public:
    template <class Match>
    uint32_t find(uint32_t hash, const Match& match) const {
      if (table_.empty()) return kNoSlot;
      const size_t mask = table_.size() - 1;
      for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const entry& e = table_[i];
        if (e.slot == kNoSlot) return kNoSlot;
        if (e.hash == hash && match(e.slot)) return e.slot;
      }
    }
    void insert(uint32_t hash, uint32_t slot);
    void erase(uint32_t hash, uint32_t slot);
    void clear() {
      table_.clear();
      used_ = 0;
    }

   private:
    struct entry {
      uint32_t slot = kNoSlot;
      uint32_t hash = 0;
    };
    std::vector<entry> table_;  // a power of two long
    size_t used_ = 0;
  };
  struct chatGroupKeys {
    std::string mid;
    uint32_t hash = 0;
    uint32_t held = 0;  // 0: a free slot
    int64_t latest = 0;
    bool hasLatest = false;
  };
  // What only some keys have, kept apart so that evicting a key without channels reads nothing
  // but its record.
  struct groupKeyExtras {
    std::unordered_map<int64_t, gen::Handle> channels;  // sender raw key id -> channel
    std::set<int64_t> senders;                          // opened with this key
  };
  struct groupKeyRecord {
    uint32_t older = kNoSlot, newer = kNoSlot;
    uint32_t chat = kNoSlot;  // kNoSlot: a free slot
    uint32_t hash = 0;        // of (chat, group key id), as in the index
    int64_t groupKeyID = 0;
    gen::Handle key = 0;
    int32_t specVersion = 0;  // of the record it was last unwrapped from
    std::unique_ptr<groupKeyExtras> extras;
  };
  groupKeyExtras& extrasLocked(uint32_t slot);  // made with the first channel or sender
  static uint32_t chatHash(std::string_view chat_mid);
  static uint32_t groupKeyHash(uint32_t chat_hash, int64_t group_key_id);
  std::vector<chatGroupKeys> groupChats_;
  std::vector<uint32_t> freeChatSlots_;
  slotIndex chatIndex_;
  std::vector<groupKeyRecord> groupSlab_;
  std::vector<uint32_t> freeGroupSlots_;
  slotIndex groupKeyIndex_;
  uint32_t lruOldest_ = kNoSlot, lruNewest_ = kNoSlot;
  size_t groupKeysHeld_ = 0;
  std::set<int64_t> decryptedGroupSenders_;
  int64_t groupNativeObjects_ = 0;
  byGroupKey<base::Error> groupKeyErrors_;
  uint64_t groupKeyGeneration_ = 0;
  // The last group key, sender and channel a message opened with, once its sender is recorded:
  // a run of messages in one chat skips the key, channel and sender tables. Cleared whenever a
  // group key goes (eviction, Close), the only time any of them loses an entry.
  struct lastGroupOpen {
    std::string chatMid;
    int64_t groupKeyID = 0;
    int64_t senderKeyID = 0;
    gen::Handle channel = 0;
    uint32_t slot = kNoSlot;
  } lastGroupOpen_;
  // The key ids and channel of the last one-to-one opening: a conversation's messages skip the
  // key selection and the channel table. Cleared when the own keys change (which may pick
  // another side of a pair) and at Close (the only time channels go).
  struct lastOpen {
    int64_t senderKeyID = 0;
    int64_t receiverKeyID = 0;
    gen::Handle channel = 0;
  } lastOpen_;
};

// A manager with a fresh runner and nothing loaded.
std::unique_ptr<Manager> NewManager(std::shared_ptr<ltsm::RandomSource> random = nullptr);

}  // namespace ferrovane::e2ee
