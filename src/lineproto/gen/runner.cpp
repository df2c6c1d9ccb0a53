/*
 * Runs key, channel and login operations for callers who hold only integer handles. An operation
 * that returns a result takes mu_, tests failure_, and only then looks up its handle, so a closed
 * runner gives its sticky error whatever the arguments. Keys enter as exported text, as an
 * unwrapped group key or from the login key chain; channels are derived from a stored key and a
 * peer key, and go when that key is destroyed. Login has an order: GenerateE2EESecret must succeed
 * first, because GenerateConfirmHash and LoginUnwrapKeyChain build a temporary channel from the
 * login key it leaves behind.
 */
#include "lineproto/gen/runner.h"

#include "base/encoding.h"
#include "base/format.h"
#include "lineproto/gen/exported_key.h"
#include "lineproto/gen/fast_base64.h"
#include "lineproto/gen/login.h"
#include "lineproto/thrift/compact.h"

namespace ferrovane::gen {

using base::Errorf;
using base::Result;
using base::W;

const base::Error kErrRunnerClosed = base::Error::New("crypto runner closed");

namespace {

ltsm::Key32 KeyOf(std::string_view bytes) {
  return ltsm::Key32::From(bytes);
}

// Wipes every byte string of a decoded key chain before it is dropped.
void WipeTree(thrift::Value& v);
void WipeStruct(const thrift::Struct& s) {
  // The tree is owned by the caller and not const itself; only the accessors are.
  for (const thrift::StructField& f : s) WipeTree(const_cast<thrift::Value&>(f.value));
}
// Recurses through structs, lists and maps, map keys included. Binary and std::string are separate
// alternatives of a value, so both need a test; values of other kinds, such as numbers, are left
// as they are.
void WipeTree(thrift::Value& v) {
  if (auto* b = v.If<thrift::Binary>()) ltsm::WipeString(b->bytes);
  if (auto* t = v.If<std::string>()) ltsm::WipeString(*t);
  if (auto* s = v.If<thrift::Struct>()) WipeStruct(*s);
  if (auto* l = v.If<thrift::ValueList>()) {
    for (thrift::Value& item : *l) WipeTree(item);
  }
  if (auto* m = v.If<thrift::EntryList>()) {
    for (thrift::MapEntry& e : *m) {
      WipeTree(e.Key);
      WipeTree(e.Value);
    }
  }
}

// Wipes on scope exit, so each early error return after its declaration clears the decoded tree
// too. It holds only a reference: the struct must be declared before it, to be destroyed after it.
struct StructWiper {
  thrift::Struct& s;
  ~StructWiper() { WipeStruct(s); }
};

}  // namespace

std::string ChannelPlaintext::PlaintextB64() const {
  return detail::Base64EncodeStd(Plaintext);
}

Runner::Runner(std::shared_ptr<ltsm::RandomSource> random)
    : random_(std::move(random)), workspace_(std::make_unique<ltsm::Workspace>()) {
  // The runner does not own the object behind SystemRandom, so the shared_ptr gets a deleter that
  // does nothing; the default one would delete it.
  if (!random_) {
    random_ =
        std::shared_ptr<ltsm::RandomSource>(&ltsm::SystemRandom(), [](ltsm::RandomSource*) {});
  }
}

Runner::~Runner() {
  Close();
}

void Runner::Close() {
  std::lock_guard lock(mu_);
  // A first Close has already set failure_, so the destructor's call after an explicit Close ends
  // here.
  if (failure_) return;
  failure_ = kErrRunnerClosed;
  // Stored after failure_ is written, with release order to match the acquire loads in Err and
  // Failed.
  failed_.store(true, std::memory_order_release);
  login_private_key_.reset();
  keys_.clear();
  channels_.clear();
  channels_by_key_.clear();
  // From here workspace_.get() is null. The sealing and opening calls don't reach it, because they
  // test failure_ under this same lock first.
  workspace_.reset();
  ltsm::WipeString(scratch_);
}

base::Error Runner::Err() const {
  // Asked before every operation of the manager: no lock while nothing has failed.
  if (!failed_.load(std::memory_order_acquire)) return {};
  // failure_ is not atomic, so it is still read under the lock; the flag only spares the lock in
  // the usual case.
  std::lock_guard lock(mu_);
  return failure_;
}

// The pointer leads into keys_ and is good only while the caller holds mu_ and the entry is not
// erased. Adding other keys does not move it, since unordered_map keeps its elements in place when
// it grows.
Result<const Runner::KeyEntry*> Runner::getKey(Handle key) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) return Errorf("invalid key id: {}", key);
  return &it->second;
}

Result<const Runner::ChannelEntry*> Runner::getChannel(Handle channel) const {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return Errorf("invalid channel id: {}", channel);
  return &it->second;
}

// The caller must hold mu_. ChannelCreate draws on the same counter, so a key handle can't be
// mistaken for a channel handle: loading a key, opening a channel and loading another key gives 1,
// 2 and 3.
Handle Runner::store(KeyEntry entry) {
  Handle h = next_id_++;
  keys_.emplace(h, std::move(entry));
  return h;
}

// ---- keys ----

Result<Handle> Runner::KeyLoad(std::string_view exported) {
  // Decoding needs no runner state and runs before the lock. Its error is held back until after
  // the closed test, so a closed runner reports that first even for a malformed key.
  auto key = decodeExportedKey(exported);
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  if (!key.ok()) return key.error();
  return store({key->version, key->raw_key_id, key->private_key, key->public_key});
}

Result<int64_t> Runner::KeyGetID(Handle key) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const KeyEntry* k, getKey(key));
  return k->raw_key_id;
}

Result<std::string> Runner::KeyGetPublic(Handle key) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const KeyEntry* k, getKey(key));
  return base::Base64Encode(ltsm::View(k->public_key));
}

// Does not test failure_: after Close both maps are empty and the count is 0.
size_t Runner::ObjectCount() const {
  std::lock_guard lock(mu_);
  return keys_.size() + channels_.size();
}

base::Error Runner::KeyDestroy(Handle key) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  // The index is sorted by key handle, then peer text, and the empty string sorts before any
  // other, so this lands on the key's first channel. With entries (3, "A"), (5, "B") and (5, "C"),
  // destroying key 5 starts at (5, "B") and runs to the end, leaving key 3's channel alone.
  auto it = channels_by_key_.lower_bound({key, std::string()});
  while (it != channels_by_key_.end() && it->first.first == key) {
    // The channel is erased while the index entry still supplies its handle. The next line then
    // takes the iterator that erase returns, because the old one is no longer valid.
    channels_.erase(it->second);
    it = channels_by_key_.erase(it);
  }
  keys_.erase(key);
  return {};
}

// ---- channels ----

Result<Handle> Runner::ChannelCreate(Handle key, std::string_view peer_public_key) {
  // Normalising needs no runner state, so it runs before the lock; its error still comes after
  // the closed and unknown-key checks.
  auto normalized = NormalizePeerPublicKeyB64(peer_public_key);
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const KeyEntry* k, getKey(key));
  if (!normalized.ok()) return normalized.error();
  // The lookup uses the normalised text, so one peer key given as base64 with and without padding
  // finds the same channel and returns the same handle.
  auto cached = channels_by_key_.find({key, *normalized});
  if (cached != channels_by_key_.end()) return cached->second;
  auto peer = base::Base64Decode(*normalized);
  if (!peer.ok()) return peer.error();  // cannot happen: the text was just encoded
  // The derivation comes before a handle is drawn or a map is touched, so a failure leaves the
  // runner as it was.
  FV_ASSIGN_OR_RETURN(ltsm::Channel channel, ltsm::NewChannel(k->private_key.view(), *peer));
  Handle h = next_id_++;
  channels_.emplace(h, ChannelEntry{key, std::move(channel)});
  // Must go along with the insertion into channels_: KeyDestroy finds a key's channels only
  // through this index, and a repeated ChannelCreate finds its cached handle here.
  channels_by_key_.emplace(std::make_pair(key, std::move(*normalized)), h);
  return h;
}

Result<std::string> Runner::ChannelEncryptV1(Handle channel, std::string_view plaintext) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(channel));
  // Every channel of the runner shares this workspace, so sealing has to stay under the lock.
  FV_ASSIGN_OR_RETURN(std::string sealed,
                      ch->channel.EncryptV1(plaintext, *random_, workspace_.get()));
  return detail::Base64EncodeStd(sealed);
}

Result<std::string> Runner::ChannelEncryptV2(Handle channel, std::string_view recipient_id,
                                             std::string_view sender_id, int64_t sender_key_id,
                                             int64_t receiver_key_id, int64_t content_type,
                                             uint64_t sequence, std::string_view plaintext) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(channel));
  // The ids and content type go to the channel as given. ChannelDecryptV2 takes the same ones but
  // no sequence.
  FV_ASSIGN_OR_RETURN(
      std::string sealed,
      ch->channel.EncryptV2(recipient_id, sender_id, sender_key_id, receiver_key_id, content_type,
                            sequence, plaintext, *random_, workspace_.get()));
  return detail::Base64EncodeStd(sealed);
}

Result<ChannelPlaintext> Runner::ChannelDecryptV1(Handle channel, int64_t, int64_t,
                                                  std::string_view sealed_b64) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(channel));
  // Decodes by way of scratch_, which the next opening call overwrites, so the result must be used
  // up before the lock is released. An unknown channel is reported before bad base64, as the
  // lookup comes first.
  auto sealed = detail::Base64DecodeStdInto(sealed_b64, scratch_);
  if (!sealed.ok()) return Errorf("invalid ciphertext: {}", W(sealed.error()));
  FV_ASSIGN_OR_RETURN(std::string plain, ch->channel.DecryptV1(*sealed, workspace_.get()));
  return ChannelPlaintext{std::move(plain)};
}

Result<ChannelPlaintext> Runner::ChannelDecryptV2(Handle channel, std::string_view recipient_id,
                                                  std::string_view sender_id, int64_t sender_key_id,
                                                  int64_t receiver_key_id, int64_t content_type,
                                                  std::string_view sealed_b64) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(channel));
  auto sealed = detail::Base64DecodeStdInto(sealed_b64, scratch_);
  if (!sealed.ok()) return Errorf("invalid ciphertext: {}", W(sealed.error()));
  FV_ASSIGN_OR_RETURN(std::string plain,
                      ch->channel.DecryptV2(recipient_id, sender_id, sender_key_id, receiver_key_id,
                                            content_type, *sealed, workspace_.get()));
  return ChannelPlaintext{std::move(plain)};
}

// Takes the sealed bytes straight to the channel, so there is no base64 error to report and
// scratch_ is not touched.
Result<ChannelPlaintext> Runner::ChannelDecryptV1Bytes(Handle channel, std::string_view sealed) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(channel));
  FV_ASSIGN_OR_RETURN(std::string plain, ch->channel.DecryptV1(sealed, workspace_.get()));
  return ChannelPlaintext{std::move(plain)};
}

Result<ChannelPlaintext> Runner::ChannelDecryptV2Bytes(
    Handle channel, std::string_view recipient_id, std::string_view sender_id,
    int64_t sender_key_id, int64_t receiver_key_id, int64_t content_type, std::string_view sealed) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(channel));
  FV_ASSIGN_OR_RETURN(std::string plain,
                      ch->channel.DecryptV2(recipient_id, sender_id, sender_key_id, receiver_key_id,
                                            content_type, sealed, workspace_.get()));
  return ChannelPlaintext{std::move(plain)};
}

// ---- group keys ----

Result<Handle> Runner::ChannelUnwrapGroupSharedKey(Handle channel, std::string_view wrapped_b64) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(channel));
  auto wrapped = base::Base64Decode(wrapped_b64);
  if (!wrapped.ok()) return Errorf("invalid encrypted group shared key: {}", W(wrapped.error()));
  FV_ASSIGN_OR_RETURN(ltsm::Key32 group_key, ch->channel.UnwrapGroupSharedKey(*wrapped));
  // Unwrapping yields only the private half. The public half is computed from it so that the entry
  // is as complete as a loaded key.
  FV_ASSIGN_OR_RETURN(ltsm::PublicKey pub, ltsm::PublicKeyFromPrivate(group_key.view()));
  // The new key is independent of the channel that opened it and survives the destruction of that
  // channel's key. Nothing is cached here: unwrapping the same text twice stores two keys under
  // two handles.
  return store({1, 0, group_key, pub});
}

Result<std::vector<std::string>> Runner::WrapRegistrationGroupKey(
    std::span<const Handle> channels) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  // One pair serves the whole call, so every channel wraps the same group key. An unknown handle
  // part way through fails the call and drops what was already wrapped; an empty list gives an
  // empty result.
  FV_ASSIGN_OR_RETURN(ltsm::KeyPair group, ltsm::GenerateKeyPair(*random_));
  std::vector<std::string> wrapped;
  wrapped.reserve(channels.size());
  for (Handle h : channels) {
    FV_ASSIGN_OR_RETURN(const ChannelEntry* ch, getChannel(h));
    FV_ASSIGN_OR_RETURN(std::string w, ch->channel.WrapGroupSharedKey(group.private_key.view()));
    wrapped.push_back(base::Base64Encode(w));
  }
  return wrapped;
}

// ---- login ----

Result<SecretResult> Runner::GenerateE2EESecret() {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  // The key pair is drawn before the PIN from the same source. Swapping the two would change the
  // results under a source with fixed output.
  FV_ASSIGN_OR_RETURN(ltsm::KeyPair pair, ltsm::GenerateKeyPair(*random_));
  FV_ASSIGN_OR_RETURN(std::string pin, generateLoginPIN(*random_));
  FV_ASSIGN_OR_RETURN(std::string secret, buildLoginSecret(pin, ltsm::View(pair.public_key)));
  // Only a complete secret replaces the previous login key: a failed call changes nothing.
  login_private_key_ = pair.private_key;
  return SecretResult{std::move(secret), std::move(pin),
                      base::HexEncode(ltsm::View(pair.public_key))};
}

Result<ltsm::Channel> Runner::loginChannel(std::string_view normalized_server_key) {
  auto server = base::Base64Decode(normalized_server_key);
  if (!server.ok()) return server.error();  // cannot happen: the text was just encoded
  return ltsm::NewChannel(login_private_key_->view(), *server);
}

Result<std::string> Runner::GenerateConfirmHash(std::string_view server_public_key_b64,
                                                std::string_view encrypted_key_chain_b64) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  // The key is the one from the latest successful GenerateE2EESecret. A further secret replaces
  // it, so the server's reply must belong to the newest one.
  if (!login_private_key_) return base::Error::New("login key not initialized");
  FV_ASSIGN_OR_RETURN(std::string normalized, normalizeServerPublicKeyB64(server_public_key_b64));
  auto chain = base::Base64Decode(encrypted_key_chain_b64);
  if (!chain.ok()) return Errorf("invalid encrypted key chain: {}", W(chain.error()));
  FV_ASSIGN_OR_RETURN(ltsm::Channel channel, loginChannel(normalized));
  // The hash is taken with the chain still encrypted: decoded from base64 but not opened.
  FV_ASSIGN_OR_RETURN(std::string hash, channel.GenerateConfirmHash(*chain));
  return base::Base64Encode(hash);
}

Result<std::vector<UnwrappedKey>> Runner::LoginUnwrapKeyChain(
    std::string_view server_public_key_b64, std::string_view encrypted_key_chain_b64) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  if (!login_private_key_) return base::Error::New("login key not initialized");
  FV_ASSIGN_OR_RETURN(std::string normalized, normalizeServerPublicKeyB64(server_public_key_b64));
  auto chain = base::Base64Decode(encrypted_key_chain_b64);
  if (!chain.ok()) return Errorf("invalid encrypted key chain: {}", W(chain.error()));
  FV_ASSIGN_OR_RETURN(ltsm::Channel channel, loginChannel(normalized));
  auto plain = channel.DecryptKeyChain(*chain);
  if (!plain.ok()) return Errorf("decrypt key chain: {}", W(plain.error()));

  auto decoded = thrift::ReadCompactStruct(ltsm::View(*plain));
  if (!decoded.ok()) return Errorf("decode key chain thrift: {}", W(decoded.error()));
  thrift::Struct& root = *decoded;
  StructWiper wiper{root};

  // A missing field 1, a field 1 that is not a list and an empty list all end in the same "empty"
  // error.
  const thrift::Value* list_value = root.Get(1);
  const thrift::ValueList* items = list_value ? list_value->If<thrift::ValueList>() : nullptr;
  if (items == nullptr || items->empty()) return base::Error::New("login keychain is empty");

  std::vector<UnwrappedKey> out;
  std::vector<int32_t> seen;
  for (size_t i = 0; i < items->size(); ++i) {
    const thrift::Struct* entry = thrift::AsStruct((*items)[i]);
    if (entry == nullptr) return Errorf("keychain entry {} is not a struct", i);
    int32_t version = entry->I32(1);
    int32_t raw_id = entry->I32(2);
    const std::string& pub = entry->Bytes(4);
    const std::string& priv = entry->Bytes(5);
    // Zero and negative ids are refused; 0 is also the raw id this runner gives to unwrapped group
    // keys.
    if (raw_id < 1) return Errorf("keychain entry {} has invalid keyId {}", i, raw_id);
    // Ids are compared within this chain only, not with keys already stored, so unwrapping the
    // same chain again succeeds and hands out new handles.
    for (int32_t s : seen) {
      if (s == raw_id) return Errorf("keychain contains duplicate keyId {}", raw_id);
    }
    seen.push_back(raw_id);
    // Checked before the derivation and KeyOf, so both get exactly 32 bytes.
    if (priv.size() != 32 || pub.size() != 32) {
      return Errorf("keychain entry {} has invalid key lengths (priv={} pub={})", i, priv.size(),
                    pub.size());
    }
    auto derived = ltsm::PublicKeyFromPrivate(priv);
    if (!derived.ok()) return Errorf("keychain entry {} derive pubkey: {}", i, W(derived.error()));
    // The public key in the chain serves only for this comparison. The stored and exported one is
    // derived from the private key, so the two halves are sure to match.
    if (ltsm::View(*derived) != std::string_view(pub)) {
      return Errorf("keychain entry {} key pair mismatch", i);
    }
    KeyEntry key{version, raw_id, KeyOf(priv), *derived};
    // Exported before the store, which moves the entry away.
    std::string exported = encodeExportedKey(version, raw_id, key.private_key, key.public_key);
    Handle h = store(std::move(key));
    out.push_back({h, std::move(exported), version, raw_id});
  }
  return out;
}

// ---- peer keys ----

Result<std::string> NormalizePeerPublicKeyB64(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Error::New("empty peer public key");
  std::optional<std::string> raw;
  for (base::Base64 variant :
       {base::Base64::kStd, base::Base64::kUrl, base::Base64::kStdRaw, base::Base64::kUrlRaw}) {
    auto r = base::Base64Decode(trimmed, variant);
    // A decode that succeeds with no bytes counts as a miss, so the next variant still gets its
    // turn.
    if (r.ok() && !r->empty()) {
      raw = std::move(*r);
      break;
    }
  }
  if (!raw) {
    auto r = base::HexDecode(trimmed);
    if (r.ok() && !r->empty()) raw = std::move(*r);
  }
  if (!raw) {
    return Errorf("cannot decode peer public key (starts with {}): tried base64 std/url/raw, hex",
                  base::Quote(trimmed.substr(0, 8)));
  }
  if (raw->size() < 32) {
    return Errorf("peer public key too short: got {} bytes, need 32", raw->size());
  }
  // The size test above keeps this subtraction from wrapping round. A 44-byte value loses its
  // first 12 bytes; a 32-byte one is kept whole.
  return base::Base64Encode(std::string_view(*raw).substr(raw->size() - 32));
}

}  // namespace ferrovane::gen
