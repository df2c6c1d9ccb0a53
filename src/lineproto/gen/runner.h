// The key runner: every private key and channel of one E2EE context behind small integer
// handles, so that nothing else in the process holds key material. Keys leave it only in the
// exported form. One runner per login attempt and one per running account; runners share
// nothing.
//
// Thread-safe: one mutex serialises every operation, cryptographic work included. Close may
// come from any thread at any time; an operation already running finishes first, later ones
// fail with kErrRunnerClosed. Key material is wiped when a key, a channel or the runner goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "lineproto/ltsm/ltsm.h"
#include "lineproto/ltsm/random.h"

namespace ferrovane::gen {

// Handles of keys and channels come from one counter per runner: never 0, never reused.
using Handle = int64_t;

// "crypto runner closed": the one error value every operation returns after Close (test it
// with base::Is).
extern const base::Error kErrRunnerClosed;

// One key of the login key chain (JSON "keyId", "exported", "version", "rawKeyId").
struct UnwrappedKey {
  Handle KeyID = 0;
  std::string Exported;
  int64_t Version = 0;
  int64_t RawKeyID = 0;
};

// The E2EE login secret (JSON "secret", "pin", "publicKeyHex").
struct SecretResult {
  std::string Secret;        // 44 characters of standard base64
  std::string Pin;           // six decimal digits
  std::string PublicKeyHex;  // the login public key, 64 lower-case hex digits
};

// An opened message. The base64 form is made on request: most callers need only the bytes.
struct ChannelPlaintext {
  std::string Plaintext;
  std::string PlaintextB64() const;
};

class Runner {
 public:
  // random: the source for key pairs, salts, nonces and PINs; OpenSSL's CSPRNG when null.
  explicit Runner(std::shared_ptr<ltsm::RandomSource> random = nullptr);
  ~Runner();  // closes
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Drops every key, channel and the login key (wiped) and fails all later calls. Idempotent.
  void Close();
  // The sticky failure: empty while usable, kErrRunnerClosed after Close.
  base::Error Err() const;
  // Whether Err is set, without making an error value (read on every opening).
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

  base::Result<Handle> KeyLoad(std::string_view exported);
  base::Result<int64_t> KeyGetID(Handle key);
  base::Result<std::string> KeyGetPublic(Handle key);  // standard base64, 44 characters
  // Also destroys every channel made from the key. An unknown handle is not an error.
  base::Error KeyDestroy(Handle key);

  // The peer key in any accepted encoding (see NormalizePeerPublicKeyB64); cached per key handle
  // and normalised peer key.
  base::Result<Handle> ChannelCreate(Handle key, std::string_view peer_public_key);

  // Results and sealed inputs are standard base64.
  base::Result<std::string> ChannelEncryptV1(Handle channel, std::string_view plaintext);
  base::Result<std::string> ChannelEncryptV2(Handle channel, std::string_view recipient_id,
                                             std::string_view sender_id, int64_t sender_key_id,
                                             int64_t receiver_key_id, int64_t content_type,
                                             uint64_t sequence, std::string_view plaintext);
  // The key ids are part of the message layout but not of format 1's cryptography.
  base::Result<ChannelPlaintext> ChannelDecryptV1(Handle channel, int64_t sender_key_id,
                                                  int64_t receiver_key_id,
                                                  std::string_view sealed_b64);
  base::Result<ChannelPlaintext> ChannelDecryptV2(Handle channel, std::string_view recipient_id,
                                                  std::string_view sender_id, int64_t sender_key_id,
                                                  int64_t receiver_key_id, int64_t content_type,
                                                  std::string_view sealed_b64);

  // The same two with the sealed message as bytes, for callers that assemble it themselves.
  base::Result<ChannelPlaintext> ChannelDecryptV1Bytes(Handle channel, std::string_view sealed);
  base::Result<ChannelPlaintext> ChannelDecryptV2Bytes(
      Handle channel, std::string_view recipient_id, std::string_view sender_id,
      int64_t sender_key_id, int64_t receiver_key_id, int64_t content_type,
      std::string_view sealed);

  // The group key becomes a key of its own (version 1, raw key id 0).
  base::Result<Handle> ChannelUnwrapGroupSharedKey(Handle channel, std::string_view wrapped_b64);
  // A fresh group key wrapped for each channel, in order (base64, 64 characters each); the key
  // itself is not kept.
  base::Result<std::vector<std::string>> WrapRegistrationGroupKey(std::span<const Handle> channels);

  // Keys plus channels held (the login key not counted).
  size_t ObjectCount() const;

  // Login steps. The login key made by GenerateE2EESecret stays until the next one or Close.
  base::Result<SecretResult> GenerateE2EESecret();
  base::Result<std::string> GenerateConfirmHash(std::string_view server_public_key_b64,
                                                std::string_view encrypted_key_chain_b64);
  // Keys stored for elements before a failing one stay in the runner.
  base::Result<std::vector<UnwrappedKey>> LoginUnwrapKeyChain(
      std::string_view server_public_key_b64, std::string_view encrypted_key_chain_b64);

 private:
  struct KeyEntry {
    int64_t version = 0;
    int64_t raw_key_id = 0;
    ltsm::Key32 private_key;
    ltsm::PublicKey public_key{};
  };
  struct ChannelEntry {
    Handle key = 0;
    ltsm::Channel channel;
  };

  // Lookups under the held lock.
  base::Result<const KeyEntry*> getKey(Handle key) const;
  base::Result<const ChannelEntry*> getChannel(Handle channel) const;
  Handle store(KeyEntry entry);
  // The channel from the login key (which must be set) to the normalised server key; not
  // stored.
  base::Result<ltsm::Channel> loginChannel(std::string_view normalized_server_key);

  mutable std::mutex mu_;
  base::Error failure_;
  std::atomic<bool> failed_{false};  // failure_ is set
  std::optional<ltsm::Key32> login_private_key_;
  std::unordered_map<Handle, KeyEntry> keys_;
  std::unordered_map<Handle, ChannelEntry> channels_;
  std::map<std::pair<Handle, std::string>, Handle> channels_by_key_;
  Handle next_id_ = 1;
  std::shared_ptr<ltsm::RandomSource> random_;
  std::unique_ptr<ltsm::Workspace> workspace_;  // contexts reused by the sealing calls
  std::string scratch_;                         // decoded sealed messages (ciphertext only)
};

// Accepts standard or URL-safe base64, padded or not, then hexadecimal, around white space;
// keeps the last 32 bytes of longer values. Returns standard padded base64 (44 characters).
base::Result<std::string> NormalizePeerPublicKeyB64(std::string_view text);

}  // namespace ferrovane::gen
