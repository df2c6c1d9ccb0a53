// LINE's letter-sealing primitives: X25519 key pairs, the Channel (a shared secret) and what is
// done with it: sealing and opening in formats 1 (AES-256-CBC with an AES-based 16-byte tag) and
// 2 (AES-256-GCM over 82 bytes of additional data), group-key wrapping, key-chain decryption and
// the login confirmation hash. Every byte layout here is fixed by LINE's clients.
//
// Stateless and thread-safe. The only caller is the key runner (gen::Runner), which owns every
// private key and channel; nothing else should hold them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lineproto/ltsm/random.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::ltsm {

using PublicKey = std::array<uint8_t, 32>;

namespace detail {
struct Contexts;
}  // namespace detail

// Reusable OpenSSL contexts for a caller that runs many operations one at a time (the key
// runner, under its lock); not thread-safe. Passing one saves the per-call set-up of the
// digest and cipher contexts. Between calls the contexts still hold the last message key; that
// key follows from the channel's shared secret and the message's public salt, so it tells
// nothing to anyone who does not hold the channel already. Destroying the workspace wipes it.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  detail::Contexts* contexts() const noexcept { return ctx_.get(); }

 private:
  std::unique_ptr<detail::Contexts> ctx_;
};

inline std::string_view View(const PublicKey& k) noexcept {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

struct KeyPair {
  Key32 private_key;  // clamped as RFC 7748 does
  PublicKey public_key;
};

// 32 random bytes, clamped, and their public key.
base::Result<KeyPair> GenerateKeyPair(RandomSource& random = SystemRandom());

// X25519(private key, 9). The input is not clamped first (X25519 clamps internally).
base::Result<PublicKey> PublicKeyFromPrivate(std::string_view private_key);

class Channel;
// The shared secret X25519(private key, peer public key), used without hashing. A low-order
// peer key (all-zero result) fails.
base::Result<Channel> NewChannel(std::string_view private_key, std::string_view peer_public_key);

class Channel {
 public:
  // A channel from a known shared secret (reference vectors, tools). Normal code uses
  // NewChannel.
  static Channel FromSharedSecret(const Key32& shared_secret) { return Channel(shared_secret); }

  const Key32& SharedSecret() const noexcept { return shared_; }

  // salt (8) || AES-256-CBC(PKCS#7 plaintext) || tag (16).
  base::Result<std::string> EncryptV1(std::string_view plaintext,
                                      RandomSource& random = SystemRandom(),
                                      Workspace* ws = nullptr) const;
  base::Result<std::string> DecryptV1(std::string_view sealed, Workspace* ws = nullptr) const;

  // salt (16) || nonce (sequence, 4 random bytes) || GCM ciphertext || GCM tag. Only the low 32
  // bits of the key ids and the content type enter the additional data.
  base::Result<std::string> EncryptV2(std::string_view recipient_id, std::string_view sender_id,
                                      int64_t sender_key_id, int64_t receiver_key_id,
                                      int64_t content_type, uint64_t sequence,
                                      std::string_view plaintext,
                                      RandomSource& random = SystemRandom(),
                                      Workspace* ws = nullptr) const;
  base::Result<std::string> DecryptV2(std::string_view recipient_id, std::string_view sender_id,
                                      int64_t sender_key_id, int64_t receiver_key_id,
                                      int64_t content_type, std::string_view sealed,
                                      Workspace* ws = nullptr) const;

  // 48 bytes: AES-256-CBC (empty-salt key and IV) of the group key and sixteen 0x10 bytes.
  // Deterministic.
  base::Result<std::string> WrapGroupSharedKey(std::string_view group_key) const;
  // Accepts 48-byte padded wraps and 32-byte unpadded ones.
  base::Result<Key32> UnwrapGroupSharedKey(std::string_view wrapped) const;

  // The login key chain's plaintext; with bad padding the whole decrypted buffer (the key-chain
  // decoder then judges it).
  base::Result<SecretBuffer> DecryptKeyChain(std::string_view encrypted) const;

  // The 16-byte tag of data under the empty-salt key.
  base::Result<std::string> GenerateConfirmHash(std::string_view data) const;

 private:
  explicit Channel(const Key32& shared) : shared_(shared) {}
  friend base::Result<Channel> NewChannel(std::string_view, std::string_view);

  Key32 shared_;
};

}  // namespace ferrovane::ltsm
