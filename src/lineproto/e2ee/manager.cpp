// Own keys, peer keys and one-to-one messages of the manager.
#include "lineproto/e2ee/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "lineproto/e2ee/internal.h"
#include "lineproto/gen/fast_base64.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::e2ee {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

namespace {

// Go's strconv.ParseInt(s, 10, 64): an optional sign, decimal digits, no blanks, in range.
bool parseDecimal(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // An empty text or a lone sign has no digits, so it is refused before the loop could return 0
  // for it.
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The largest magnitude allowed, one more on the negative side. The value is built unsigned and
  // negated unsigned, so -9223372036854775808 comes out without signed overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying that v * 10 + d stays within limit. For a positive text with v at
    // 922337203685477580, the digit 7 gives a bound of 922337203685477580 and passes; the digit 8
    // gives 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// A key id as the last two chunks carry it: the low 32 bits, big-endian.
std::string keyIDBytes(int64_t id) {
  uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(id));
  // Id 258 becomes the bytes 0, 0, 1, 2, whose base64 is AAABAg==, the eight-character form
  // quickKeyID takes.
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  // The length is given because the bytes may be zero, which would end a C string early.
  return std::string(b, 4);
}

}  // namespace

// ---- construction and lifetime ----

Manager::Manager() : runner_(std::make_shared<gen::Runner>()) {}

Manager::Manager(std::shared_ptr<ltsm::RandomSource> random)
    : runner_(std::make_shared<gen::Runner>(std::move(random))) {}

Manager::Manager(std::shared_ptr<gen::Runner> runner) : runner_(std::move(runner)) {
  // The other methods dereference runner_ without a test, so a null argument is replaced by a
  // fresh runner.
  if (!runner_) runner_ = std::make_shared<gen::Runner>();
}

Manager::~Manager() {
  Close();
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<ltsm::RandomSource> random) {
  return std::make_unique<Manager>(std::move(random));
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  // The destructor calls Close as well, so a second call must do nothing.
  if (closed_) return;
  closed_ = true;
  // Runs under mu_, in keeping with the lock order. The tables emptied below hold handles into
  // this runner, which are of no use once it is closed.
  runner_->Close();
  myKeyID_ = 0;
  myRawKeyID_ = 0;
  ltsm::WipeString(myKeyB64_);  // the exported form carries the private key
  myPublicB64_.clear();
  ownKeyByExport_.clear();
  peerPublic_.clear();
  keyByRawID_.clear();
  channelByPair_.clear();
  // Both memos hold a channel handle that would otherwise still match after its table is gone.
  lastGroupOpen_ = {};
  lastOpen_ = {};
  sequence_.clear();
  groupKeyIndex_.clear();
  groupSlab_.clear();
  freeGroupSlots_.clear();
  chatIndex_.clear();
  groupChats_.clear();
  freeChatSlots_.clear();
  lruOldest_ = lruNewest_ = kNoSlot;
  groupKeysHeld_ = 0;
  decryptedGroupSenders_.clear();
  groupNativeObjects_ = 0;
}

// The caller holds mu_. The runner's own error comes before the closed flag, so a runner that
// failed earlier keeps its reason.
Error Manager::errLocked() const {
  if (Error err = runner_->Err()) return err;
  if (closed_) return gen::kErrRunnerClosed;
  return {};
}

Result<MyKeys> Manager::MyKeyIDs() const {
  std::lock_guard lock(mu_);
  if (Error err = errLocked()) return err;
  if (myKeyID_ == 0 || myRawKeyID_ == 0) return Error::New("my key not loaded");
  return MyKeys{myRawKeyID_, myKeyID_};
}

// ---- own keys ----

Error Manager::LoadMyKey(std::string_view exported) {
  // Decoding and encoding again gives one spelling per key, because ownKeyByExport_ is searched by
  // text and a second spelling would load the same key twice.
  auto raw = base::Base64Decode(exported);
  if (!raw.ok()) return Errorf("invalid key: {}", W(raw.error()));
  std::string canonical = base::Base64Encode(*raw);
  // These are private key bytes, so they are wiped as soon as the canonical text exists.
  ltsm::WipeString(*raw);
  // Taken here because loadMyKey expects the lock to be held; mu_ is not recursive.
  std::lock_guard lock(mu_);
  return loadMyKey(canonical);
}

// The caller holds mu_ and passes canonical base64. The members that name the current key change
// only after the last runner call has succeeded, so a failure leaves the former key current.
Error Manager::loadMyKey(std::string_view canonical) {
  FV_TRY(errLocked());
  std::string text(canonical);
  gen::Handle handle = 0;
  if (auto it = ownKeyByExport_.find(text); it != ownKeyByExport_.end()) {
    handle = it->second;
  } else {
    // Remembered at once, so a retry after a failure in the calls below reuses the handle instead
    // of loading the key again.
    FV_ASSIGN_OR_RETURN(handle, runner_->KeyLoad(text));
    ownKeyByExport_[text] = handle;
  }
  FV_ASSIGN_OR_RETURN(int64_t raw_id, runner_->KeyGetID(handle));
  FV_ASSIGN_OR_RETURN(std::string pub, runner_->KeyGetPublic(handle));
  myKeyID_ = handle;
  myRawKeyID_ = raw_id;
  ltsm::WipeString(myKeyB64_);
  myKeyB64_ = std::move(text);
  myPublicB64_ = pub;
  // Entries of earlier keys stay, which lets ownKeyFor still pick them for messages sealed to an
  // older key.
  keyByRawID_[raw_id] = handle;
  // ownKeyFor prefers the current key, so the same two ids may now resolve to the other side of
  // the pair.
  lastOpen_ = {};
  // Our own public key is entered among the peers too: when both ids of a message are ours, the
  // peer lookup has to find one of them here.
  peerPublic_[raw_id] = std::move(pub);
  return {};
}

Error Manager::LoadMyKeyFromSecureData(const nlohmann::json& data) {
  const nlohmann::json* map = nullptr;
  if (data.is_object()) {
    auto it = data.find("exportedKeyMap");
    if (it != data.end() && it->is_object() && !it->empty()) map = &*it;
  }
  if (map == nullptr) return Error::New("exportedKeyMap missing in secure data");

  std::vector<int64_t> ids;
  for (auto it = map->begin(); it != map->end(); ++it) {
    int64_t id = 0;
    if (parseDecimal(it.key(), &id)) ids.push_back(id);
  }
  if (ids.empty()) return Error::New("no numeric key ids in exportedKeyMap");
  // The order is numeric, not that of the texts: 9 is loaded before 10, although "10" sorts before
  // "9" as text. Each successful load replaces the current key, so the last one to succeed stays.
  std::sort(ids.begin(), ids.end());

  bool loaded = false;
  Error last;
  for (int64_t id : ids) {
    // Only the plain decimal spelling is looked up: "05" or "+5" parse but are not found.
    auto entry = map->find(std::to_string(id));
    if (entry == map->end() || !entry->is_string()) continue;
    // LoadMyKey locks mu_ itself, so it must not be held here; other threads may see each key
    // become current in turn.
    Error err = LoadMyKey(entry->get_ref<const std::string&>());
    if (!err) {
      loaded = true;
      continue;
    }
    // A closed or aborted runner would fail for the remaining ids as well, so the loop ends even
    // if some keys have loaded.
    if (isFatalLTSMError(err)) return err;
    last = err;
  }
  if (loaded) {
    // One loaded key is enough for success. Errors recorded per group key belong to the former set
    // of own keys, so they are dropped and the generation steps under the same lock.
    std::lock_guard lock(mu_);
    groupKeyErrors_.clear();
    ++groupKeyGeneration_;
    // The lock was free since the last load, so a Close in between is still reported.
    return errLocked();
  }
  // Without a last error, none of the ids led to a text entry, so there is no cause to wrap.
  if (last) return Errorf("failed to load any exported key: {}", W(last));
  return Error::New("failed to load any exported key");
}

Error Manager::LoadMyKeyFromExportedMap(const std::map<std::string, std::string>& exported) {
  if (exported.empty()) return Error::New("no exported keys provided");
  nlohmann::json data;
  nlohmann::json& map = data["exportedKeyMap"] = nlohmann::json::object();
  for (const auto& [id, key] : exported) map[id] = key;
  // Going through the same JSON form keeps one set of rules for id spelling, load order and
  // errors.
  return LoadMyKeyFromSecureData(data);
}

Result<std::map<std::string, std::string>> Manager::InitFromLoginKeyChain(
    std::string_view server_public_key_b64, std::string_view encrypted_key_chain_b64) {
  FV_ASSIGN_OR_RETURN(std::vector<gen::UnwrappedKey> keys,
                      runner_->LoginUnwrapKeyChain(server_public_key_b64, encrypted_key_chain_b64));
  // Highest id first, so that front() below is the key to make current; keys with equal ids keep
  // their order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const gen::UnwrappedKey& a, const gen::UnwrappedKey& b) {
                     return a.RawKeyID > b.RawKeyID;
                   });
  std::map<std::string, std::string> out;
  for (const gen::UnwrappedKey& k : keys) {
    out[std::to_string(k.RawKeyID)] = k.Exported;
    // Every key of the chain is registered, not just the newest, so messages naming an older id
    // can be opened.
    RegisterUnwrappedKey(k.RawKeyID, k.KeyID);
    auto pub = runner_->KeyGetPublic(k.KeyID);
    // A public key that cannot be read is left out without failing the login.
    if (pub.ok()) RegisterPeerPublicKey(k.RawKeyID, *pub);
  }
  // Comes last, so the keys are already registered if this load fails. An empty chain leaves the
  // current key alone and returns an empty map.
  if (!keys.empty()) FV_TRY(LoadMyKey(keys.front().Exported));
  return out;
}

bool Manager::IsMyKey(int64_t raw_key_id) const {
  std::lock_guard lock(mu_);
  return !closed_ && keyByRawID_.count(raw_key_id) != 0;
}

bool Manager::HasPeerPublicKey(int64_t raw_key_id) const {
  std::lock_guard lock(mu_);
  return !closed_ && peerPublic_.count(raw_key_id) != 0;
}

void Manager::RegisterPeerPublicKey(int64_t raw_key_id, std::string_view public_key) {
  // Normalising needs no manager state, so it is done before the lock is taken.
  auto normalized = gen::NormalizePeerPublicKeyB64(public_key);
  if (!normalized.ok()) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  peerPublic_[raw_key_id] = std::move(*normalized);
}

void Manager::RegisterUnwrappedKey(int64_t raw_key_id, gen::Handle key) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  keyByRawID_[raw_key_id] = key;
  // A newly known own key can change which id of a pair counts as ours.
  lastOpen_ = {};
}

// ---- one-to-one sealing ----

// Our own current key first, then the older ones unwrapped from the key chain; nothing when
// neither id is ours.
std::optional<Manager::ownKey> Manager::ownKeyFor(gen::Handle own_default, int64_t sender_key_id,
                                                  int64_t receiver_key_id) const {
  // The pair is stored as own then peer, whatever the direction. With 7 as our current id, sending
  // 7 to 5 and receiving 5 to 7 both give {7, 5}, so the two directions share one channel.
  // own_default applies to the current id alone; older ids bring their own handle.
  if (sender_key_id == myRawKeyID_) return ownKey{own_default, {sender_key_id, receiver_key_id}};
  if (receiver_key_id == myRawKeyID_) return ownKey{own_default, {receiver_key_id, sender_key_id}};
  if (auto it = keyByRawID_.find(sender_key_id); it != keyByRawID_.end()) {
    return ownKey{it->second, {sender_key_id, receiver_key_id}};
  }
  if (auto it = keyByRawID_.find(receiver_key_id); it != keyByRawID_.end()) {
    return ownKey{it->second, {receiver_key_id, sender_key_id}};
  }
  return std::nullopt;
}

Result<Manager::channelChoice> Manager::ensureChannelForEncrypt(std::string_view chat_id,
                                                                gen::Handle key,
                                                                int64_t sender_key_id,
                                                                int64_t receiver_key_id,
                                                                std::string_view peer_public_key) {
  FV_TRY(errLocked());
  // A handle passed by the caller replaces the current key only where the current raw id is one of
  // the two.
  const auto mine = ownKeyFor(key != 0 ? key : myKeyID_, sender_key_id, receiver_key_id);
  if (!mine) {
    return Errorf("no matching private key for senderKeyID={} receiverKeyID={}", sender_key_id,
                  receiver_key_id);
  }
  const int64_t peer = mine->pair.peer;

  std::string peer_key;
  if (!peer_public_key.empty()) {
    peer_key = peer_public_key;
  } else if (auto it = peerPublic_.find(peer); it != peerPublic_.end()) {
    peer_key = it->second;
  } else {
    return Errorf("missing peer public key for raw id {}", peer);
  }
  // Checked before it is stored, so a key that does not normalise leaves the known one in place.
  FV_ASSIGN_OR_RETURN(std::string normalized, gen::NormalizePeerPublicKeyB64(peer_key));
  // Remembered so that a later opening, which is given no peer key, finds it.
  peerPublic_[peer] = normalized;

  gen::Handle channel = 0;
  if (auto it = channelByPair_.find(mine->pair); it != channelByPair_.end()) {
    channel = it->second;
  } else {
    FV_ASSIGN_OR_RETURN(channel, runner_->ChannelCreate(mine->key, normalized));
    channelByPair_.emplace(mine->pair, channel);
  }
  // A new chat starts at 0, so its first message gets 1. Counting under mu_ gives concurrent sends
  // to one chat different numbers; a number is used up even if the sealing then fails.
  uint64_t& seq = sequence_[std::string(chat_id)];
  ++seq;
  return channelChoice{channel, seq};
}

// Needs at least 28 bytes, as substr throws when its start lies past the end. The ciphertext goes
// before the nonce in the chunks: 100 sealed bytes become chunks of 16, 72 and 12.
std::vector<std::string> detail::newerChunks(std::string_view sealed, int64_t sender_key_id,
                                             int64_t receiver_key_id) {
  std::vector<std::string> chunks;
  chunks.reserve(5);
  chunks.push_back(gen::detail::Base64EncodeStd(sealed.substr(0, 16)));
  chunks.push_back(gen::detail::Base64EncodeStd(sealed.substr(28)));
  chunks.push_back(gen::detail::Base64EncodeStd(sealed.substr(16, 12)));
  chunks.push_back(base::Base64Encode(keyIDBytes(sender_key_id)));
  chunks.push_back(base::Base64Encode(keyIDBytes(receiver_key_id)));
  return chunks;
}

Result<std::vector<std::string>> Manager::encryptV1Chunks(gen::Handle channel,
                                                          int64_t sender_key_id,
                                                          int64_t receiver_key_id,
                                                          std::string_view plaintext) {
  auto sealed_b64 = runner_->ChannelEncryptV1(channel, plaintext);
  if (!sealed_b64.ok()) return Errorf("V1 encrypt failed: {}", W(sealed_b64.error()));
  FV_ASSIGN_OR_RETURN(std::string sealed, base::Base64Decode(*sealed_b64));
  // Keeps the lengths below from wrapping and leaves at least 16 bytes for the middle chunk. A
  // sealed text of 56 bytes splits into 8, 32 and 16.
  if (sealed.size() < 40) return Error::New("V1 ciphertext too short");
  std::string_view s(sealed);
  std::vector<std::string> chunks;
  chunks.reserve(5);
  // Eight bytes rather than 16 is how the opening side recognises the older format.
  chunks.push_back(base::Base64Encode(s.substr(0, 8)));
  chunks.push_back(base::Base64Encode(s.substr(8, s.size() - 24)));
  chunks.push_back(base::Base64Encode(s.substr(s.size() - 16)));
  chunks.push_back(base::Base64Encode(keyIDBytes(sender_key_id)));
  chunks.push_back(base::Base64Encode(keyIDBytes(receiver_key_id)));
  return chunks;
}

Result<std::vector<std::string>> Manager::EncryptMessageV2Raw(
    std::string_view recipient_id, std::string_view sender_id, gen::Handle own_key,
    std::string_view peer_public_key, int64_t sender_key_id, int64_t receiver_key_id,
    int32_t content_type, std::string_view plaintext) {
  channelChoice choice;
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block, so the sealing itself does not hold up other users of the
    // manager.
    FV_ASSIGN_OR_RETURN(choice, ensureChannelForEncrypt(recipient_id, own_key, sender_key_id,
                                                        receiver_key_id, peer_public_key));
  }
  auto sealed_b64 =
      runner_->ChannelEncryptV2(choice.channel, recipient_id, sender_id, sender_key_id,
                                receiver_key_id, content_type, choice.sequence, plaintext);
  if (!sealed_b64.ok()) {
    // Falling back would only meet the same dead runner, and the caller needs to see the fatal
    // error itself.
    if (isFatalLTSMError(sealed_b64.error())) return sealed_b64.error();
    return encryptV1Chunks(choice.channel, sender_key_id, receiver_key_id, plaintext);
  }
  std::string buf;
  FV_ASSIGN_OR_RETURN(std::string_view sealed, gen::detail::Base64DecodeStdInto(*sealed_b64, buf));
  // newerChunks relies on this length.
  if (sealed.size() < 28) return Error::New("ciphertext too short");
  return detail::newerChunks(sealed, sender_key_id, receiver_key_id);
}

// ---- one-to-one opening ----

// The caller has checked errLocked under the same lock.
Result<gen::Handle> Manager::channelFromKeyIDs(int64_t sender_key_id, int64_t receiver_key_id) {
  // A zero channel marks an empty memo; without this test its default ids would match a message
  // whose ids are both 0.
  if (lastOpen_.channel != 0 && lastOpen_.senderKeyID == sender_key_id &&
      lastOpen_.receiverKeyID == receiver_key_id) {
    return lastOpen_.channel;
  }
  FV_ASSIGN_OR_RETURN(gen::Handle channel, pickChannelLocked(sender_key_id, receiver_key_id));
  // Set only on success, so a failed pick is tried afresh next time, when the missing key may be
  // known.
  lastOpen_ = {sender_key_id, receiver_key_id, channel};
  return channel;
}

Result<gen::Handle> Manager::pickChannelLocked(int64_t sender_key_id, int64_t receiver_key_id) {
  const auto mine = ownKeyFor(myKeyID_, sender_key_id, receiver_key_id);
  if (!mine) {
    // A known peer key on one side means the other side is an own key we no longer hold.
    if (peerPublic_.count(sender_key_id) != 0) return MissingOwnKeyError{receiver_key_id}.ToError();
    if (peerPublic_.count(receiver_key_id) != 0) return MissingOwnKeyError{sender_key_id}.ToError();
    // Neither id is known as own or peer, so it cannot be said which key is missing and both are
    // named.
    return Errorf("no matching private key for senderKeyID={} receiverKeyID={}", sender_key_id,
                  receiver_key_id);
  }
  // A cached channel implies the peer key it was made with is known (both go only at Close).
  if (auto it = channelByPair_.find(mine->pair); it != channelByPair_.end()) return it->second;
  const int64_t peer = mine->pair.peer;
  auto pub = peerPublic_.find(peer);
  if (pub == peerPublic_.end()) return Errorf("missing peer public key for raw id {}", peer);
  FV_ASSIGN_OR_RETURN(gen::Handle channel, runner_->ChannelCreate(mine->key, pub->second));
  // Also used by ensureChannelForEncrypt, so a reply in this conversation needs no new channel.
  channelByPair_.emplace(mine->pair, channel);
  return channel;
}

Result<std::string> Manager::openSealed(const line::Message& m, gen::Handle channel,
                                        int64_t sender_key_id, int64_t receiver_key_id,
                                        const detail::SealedParts& parts) {
  // Only the newer format's call takes the addresses, key ids and content type of the message; the
  // older one gets the sealed bytes alone.
  auto open = [&](int version, std::string_view sealed) {
    return version == 1 ? runner_->ChannelDecryptV1Bytes(channel, sealed)
                        : runner_->ChannelDecryptV2Bytes(channel, m.To, m.From, sender_key_id,
                                                         receiver_key_id, m.ContentType, sealed);
  };
  // The layout chunk 0 names is already laid out; the usual case ends here.
  const int version = parts.version();
  auto first = open(version, parts.laidOut());
  if (first.ok()) return std::move(first->Plaintext);
  if (isFatalLTSMError(first.error())) return first.error();
  // Both layouts come from the same three chunks, so the other one always assembles.
  thread_local std::string other;
  const int second_version = version == 1 ? 2 : 1;
  // With chunks of 16, 72 and 12 bytes the first try used the order 0, 2, 1; this one puts the 72
  // bytes before the 12.
  parts.assemble(second_version, other);
  auto second = open(second_version, other);
  if (second.ok()) return std::move(second->Plaintext);
  // Both errors are reported in the order tried, so the one for the format chunk 0 names comes
  // first.
  if (version == 1) {
    return Errorf("V1 decrypt failed: {}; V2 fallback also failed: {}", W(first.error()),
                  W(second.error()));
  }
  return Errorf("V2 decrypt failed: {}; V1 fallback also failed: {}", W(first.error()),
                W(second.error()));
}

Result<std::string> Manager::DecryptMessageV2(const line::Message& m) {
  // The usual message (key ids in their usual form, chunks the one-pass decoder takes) makes no
  // error value on its way; anything else takes the long way, which gives every error.
  const std::vector<std::string>& chunks = m.Chunks;
  int64_t sender_key_id = 0, receiver_key_id = 0;
  thread_local detail::SealedParts parts;
  // The size test must come first, since the index of the sender's id would wrap on a short list.
  // The ids are counted from the end and the sealed parts from the start. A refused message is
  // decoded again from scratch, as parts is unspecified then.
  if (chunks.size() < 5 || !detail::quickKeyID(chunks[chunks.size() - 2], &sender_key_id) ||
      !detail::quickKeyID(chunks.back(), &receiver_key_id) ||
      !detail::decodeSealedPartsFast(chunks, parts)) {
    return decryptMessageV2Checked(m);
  }
  gen::Handle channel = 0;
  {
    std::lock_guard lock(mu_);
    // Testing the flags first means an error value is made only when there is one to return.
    if (closed_ || runner_->Failed()) return errLocked();
    if (myRawKeyID_ == 0) return Error::New("my key not loaded");
    // The same test as in channelFromKeyIDs, repeated so that a hit does not even build a Result.
    if (lastOpen_.channel != 0 && lastOpen_.senderKeyID == sender_key_id &&
        lastOpen_.receiverKeyID == receiver_key_id) {
      channel = lastOpen_.channel;
    } else {
      FV_ASSIGN_OR_RETURN(channel, channelFromKeyIDs(sender_key_id, receiver_key_id));
    }
  }
  // Runs without mu_. The parts belong to this thread, and channels go only at Close, after which
  // the runner answers with an error.
  return openSealed(m, channel, sender_key_id, receiver_key_id, parts);
}

Result<std::string> Manager::decryptMessageV2Checked(const line::Message& m) {
  const std::vector<std::string>& chunks = m.Chunks;
  if (chunks.size() < 5) return Error::New("not enough chunks");
  // Decoding needs no state, so it runs before the one locked section; its errors still come
  // after the closed and no-key checks.
  int64_t sender_key_id = 0, receiver_key_id = 0;
  Error ids_err;
  if (!detail::quickKeyID(chunks[chunks.size() - 2], &sender_key_id) ||
      !detail::quickKeyID(chunks.back(), &receiver_key_id)) {
    auto sender = DecodeKeyID(chunks[chunks.size() - 2]);
    // A failed sender id is carried over as the receiver's result, so one test covers both and the
    // sender's error is the one reported.
    auto receiver = sender.ok() ? DecodeKeyID(chunks.back()) : sender;
    if (receiver.ok()) {
      sender_key_id = *sender;
      receiver_key_id = *receiver;
    } else {
      ids_err = receiver.error();
    }
  }
  thread_local detail::SealedParts parts;
  // Skipped after an id error; parts may then hold an earlier message, but ids_err returns before
  // they are used.
  Error parts_err = !ids_err ? detail::decodeSealedParts(chunks, parts) : Error();
  gen::Handle channel = 0;
  {
    std::lock_guard lock(mu_);
    // The order of these checks decides which error a message with several faults gets: closed or
    // failed runner, no key loaded, key ids, then sealed chunks.
    FV_TRY(errLocked());
    if (myRawKeyID_ == 0) return Error::New("my key not loaded");
    FV_TRY(ids_err);
    FV_TRY(parts_err);
    FV_ASSIGN_OR_RETURN(channel, channelFromKeyIDs(sender_key_id, receiver_key_id));
  }
  return openSealed(m, channel, sender_key_id, receiver_key_id, parts);
}

}  // namespace ferrovane::e2ee
