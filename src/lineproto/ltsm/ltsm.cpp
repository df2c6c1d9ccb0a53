/*
 * Agrees on a shared secret by X25519 and seals, opens and wraps data under it. NewChannel puts
 * the secret into a Channel, whose methods hash it with a salt to get their AES key. Format 1 is
 * salt, CBC ciphertext and a tag made from a hash; format 2 is salt, nonce, GCM ciphertext and
 * tag, with the ids authenticated alongside. Group keys, the key chain and the confirmation hash
 * use the same derivation with an empty salt. A Workspace lends its contexts to the message calls,
 * which otherwise set up their own.
 */
#include "lineproto/ltsm/ltsm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "lineproto/ltsm/openssl_util.h"
#include "lineproto/ltsm/primitives.h"

namespace ferrovane::ltsm {

using base::Errorf;
using base::Result;
using base::W;
using detail::OpenSSLError;

namespace {

constexpr size_t kV1SaltSize = 8;
constexpr size_t kV2SaltSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;
// The smallest sealed message: an empty text still gets a whole CBC block of padding between salt
// and tag.
constexpr size_t kV1Min = kV1SaltSize + 16 + kTagSize;    // 40
constexpr size_t kV2Min = kV2SaltSize + kNonceSize + 16;  // 44
constexpr size_t kV2Header = kV2SaltSize + kNonceSize;    // 28

uint8_t* B(std::string& s) {
  return reinterpret_cast<uint8_t*>(s.data());
}

// Frees an EVP_PKEY (the provider wipes a private key when it goes).
struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { EVP_PKEY_free(p); }
};

// X25519 itself forces the fixed bits of the scalar, so a key that was never clamped gives the
// same public key as its clamped form.
Result<PublicKey> x25519Base(const uint8_t* private_key) {
  PKey key{EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key, 32)};
  if (key.p == nullptr) return OpenSSLError("crypto/ecdh: invalid X25519 private key");
  PublicKey pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.p, pub.data(), &len) != 1 || len != pub.size()) {
    return OpenSSLError("crypto/ecdh: X25519 public key computation failed");
  }
  return pub;
}

bool AllZero(const uint8_t* p, size_t n) {
  static const uint8_t kZero[32] = {};
  return n == sizeof kZero && CRYPTO_memcmp(p, kZero, n) == 0;
}

// Each side combines its own private key with the other's public key and reaches the same secret.
// A peer point of low order gives zero whatever the private key is, hence the check on the result.
base::Error x25519(const uint8_t* private_key, const uint8_t* peer, Key32& out) {
  PKey mine{EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key, 32)};
  PKey theirs{EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer, 32)};
  if (mine.p == nullptr || theirs.p == nullptr) {
    return OpenSSLError("crypto/ecdh: invalid X25519 key");
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine.p, nullptr);
  if (ctx == nullptr) return OpenSSLError("crypto/ecdh: X25519 context");
  size_t len = out.size();
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, theirs.p, 0) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL refuses an all-zero result itself; the check here keeps that guarantee independent
  // of the library version.
  if (!ok || AllZero(out.data(), out.size())) {
    // The returned error has a fixed text, so the entries OpenSSL queued for this thread are
    // dropped before a later failure could report them.
    ERR_clear_error();
    out = Key32();
    return base::Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  }
  return {};
}

// AES-256-CBC of in under (key, iv) into out; with_padding adds PKCS#7 (EVP's own padding).
// Returns the number of bytes written, or an error whose text is the full ltsm text.
Result<size_t> cbc(bool encrypt, const Key32& key, const Block16& iv, const uint8_t* in, size_t n,
                   uint8_t* out, bool with_padding, detail::Contexts* ws = nullptr) {
  detail::CipherCtx fresh(ws == nullptr);
  EVP_CIPHER_CTX* ctx = ws != nullptr ? ws->cbc : fresh.get();
  if (!detail::CipherInit(ctx, ws != nullptr ? &ws->cbc_ready : nullptr, detail::Aes256Cbc(),
                          key.data(), iv.data(), encrypt, with_padding)) {
    return Errorf("ltsm: aes.NewCipher: {}", W(OpenSSLError("crypto/aes: invalid key")));
  }
  // Update writes the full blocks and Final the rest: encrypting 32 bytes with padding gives 32 +
  // 16 = 48. Without padding Final adds nothing and fails on a partial block. Decrypting callers
  // turn padding off and use pkcs7Unpad, since two of them also accept unpadded data.
  int len = 0, fin = 0;
  if (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1 ||
      EVP_CipherFinal_ex(ctx, out + len, &fin) != 1) {
    return Errorf("ltsm: {}", W(OpenSSLError("crypto/cipher: CBC failed")));
  }
  return static_cast<size_t>(len + fin);
}

}  // namespace

// ---- building blocks ----

Result<Key32> deriveKeyV1(const Key32& shared_secret, std::string_view salt, detail::Contexts* ws) {
  // SHA-256 over secret, salt and label; the label makes key and IV differ for the same secret and
  // salt. Format 2 uses this too, with its 16-byte salt.
  Key32 key;
  if (!detail::Sha256Concat({shared_secret.view(), salt, "Key"}, key.data(),
                            ws != nullptr ? ws->md : nullptr)) {
    return Errorf("ltsm: {}", W(OpenSSLError("crypto/sha256: digest failed")));
  }
  return key;
}

Result<Block16> deriveIVV1(const Key32& shared_secret, std::string_view salt,
                           detail::Contexts* ws) {
  Key32 h;
  if (!detail::Sha256Concat({shared_secret.view(), salt, "IV"}, h.data(),
                            ws != nullptr ? ws->md : nullptr)) {
    return Errorf("ltsm: {}", W(OpenSSLError("crypto/sha256: digest failed")));
  }
  Block16 iv;
  // Folds the 32-byte digest to 16 by XORing its halves: iv[0] is h[0] ^ h[16].
  for (size_t i = 0; i < 16; ++i) iv[i] = h.data()[i] ^ h.data()[i + 16];
  return iv;
}

// Hashes the data, folds the digest as deriveIVV1 does and encrypts that one block with AES. The
// encryption ties the tag to the key; the hash alone could be computed by anyone.
Result<Block16> computeMACv1(const Key32& key, std::string_view data, detail::Contexts* ws) {
  Key32 h;
  if (!detail::Sha256Concat({data}, h.data(), ws != nullptr ? ws->md : nullptr)) {
    return Errorf("ltsm: {}", W(OpenSSLError("crypto/sha256: digest failed")));
  }
  Block16 folded;
  for (size_t i = 0; i < 16; ++i) folded[i] = h.data()[i] ^ h.data()[i + 16];
  Block16 tag;
  if (base::Error err = detail::AesEncryptBlocks(key.data(), folded.data(), tag.data(), 16, ws)) {
    return Errorf("ltsm: aes.NewCipher: {}", W(err));
  }
  return tag;
}

// Fixed layout: recipient id at 0, sender id at 33, sender key id at 66, receiver key id at 70, a
// constant 2 at 74, content type at 78. Both ends must build identical bytes, so the receiver also
// passes the original sender as sender.
AADv2 buildAADv2(std::string_view recipient_id, std::string_view sender_id, int64_t sender_key_id,
                 int64_t receiver_key_id, int64_t content_type) noexcept {
  AADv2 aad{};
  auto put_id = [&](size_t at, std::string_view id) {
    // A shorter id leaves the rest of its 33 bytes at zero; a longer one is cut.
    size_t n = id.size() < 33 ? id.size() : 33;
    if (n > 0) std::memcpy(aad.data() + at, id.data(), n);
    for (size_t i = at; i < at + n; ++i) {
      // Lower-cases ASCII letters with one unsigned comparison: 'B' gives 66 - 65 = 1 and becomes
      // 'b', while '0' gives 48 - 65, which wraps to 239 and stays. Ids that differ only in case
      // give the same bytes.
      uint8_t c = aad[i];
      aad[i] = static_cast<uint8_t>(c + (static_cast<uint8_t>(c - 'A') < 26 ? 'a' - 'A' : 0));
    }
  };
  auto put_u32 = [&](size_t at, int64_t v) {
    // Keeps the low 32 bits, most significant byte first: 258 becomes 00 00 01 02.
    auto u = static_cast<uint32_t>(static_cast<uint64_t>(v));
    aad[at] = static_cast<uint8_t>(u >> 24);
    aad[at + 1] = static_cast<uint8_t>(u >> 16);
    aad[at + 2] = static_cast<uint8_t>(u >> 8);
    aad[at + 3] = static_cast<uint8_t>(u);
  };
  put_id(0, recipient_id);
  put_id(33, sender_id);
  put_u32(66, sender_key_id);
  put_u32(70, receiver_key_id);
  put_u32(74, 2);
  put_u32(78, content_type);
  return aad;
}

// Returns a view into data, not a copy, so data must outlive it. Sixteen bytes ending in 03 03 03
// give 13; a block of sixteen 0x10 bytes gives an empty view.
Result<std::string_view> pkcs7Unpad(std::string_view data, size_t block_size) {
  if (data.empty() || block_size == 0 || data.size() % block_size != 0) {
    return Errorf("invalid PKCS#7 padded data length: {}", data.size());
  }
  size_t v = static_cast<uint8_t>(data.back());
  if (v == 0 || v > block_size) return Errorf("invalid PKCS#7 padding value: {}", v);
  // The start cannot wrap below zero: data holds at least one block and v is at most a block.
  for (size_t i = data.size() - v; i < data.size(); ++i) {
    if (static_cast<uint8_t>(data[i]) != v) return Errorf("invalid PKCS#7 padding at byte {}", i);
  }
  return data.substr(0, data.size() - v);
}

// ---- keys and channels ----

Workspace::Workspace() : ctx_(std::make_unique<detail::Contexts>()) {}
Workspace::~Workspace() = default;

Result<KeyPair> GenerateKeyPair(RandomSource& random) {
  KeyPair pair;
  if (base::Error err = random.Fill(pair.private_key.data(), Key32::kSize)) {
    return Errorf("ltsm: generate private key: {}", W(err));
  }
  uint8_t* k = pair.private_key.data();
  // Clamping as X25519 defines it: the low three bits and the top bit are cleared, and the bit
  // below the top is set. First and last bytes FF and FF become F8 and 7F; 00 and 00 become 00 and
  // 40.
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
  auto pub = x25519Base(k);
  if (!pub.ok()) return Errorf("ltsm: derive public key: {}", W(pub.error()));
  pair.public_key = *pub;
  return pair;
}

Result<PublicKey> PublicKeyFromPrivate(std::string_view private_key) {
  if (private_key.size() != 32) {
    return Errorf("ltsm: invalid private key length ({})", private_key.size());
  }
  auto pub = x25519Base(reinterpret_cast<const uint8_t*>(private_key.data()));
  if (!pub.ok()) return Errorf("ltsm: derive public key: {}", W(pub.error()));
  return *pub;
}

Result<Channel> NewChannel(std::string_view private_key, std::string_view peer_public_key) {
  // OpenSSL is told to read 32 bytes from each pointer, so other lengths must be refused first.
  if (private_key.size() != 32 || peer_public_key.size() != 32) {
    return Errorf("ltsm: invalid key length (private={}, public={})", private_key.size(),
                  peer_public_key.size());
  }
  Key32 shared;
  if (base::Error err = x25519(reinterpret_cast<const uint8_t*>(private_key.data()),
                               reinterpret_cast<const uint8_t*>(peer_public_key.data()), shared)) {
    return Errorf("ltsm: X25519 failed: {}", W(err));
  }
  return Channel(shared);
}

// ---- format 1 ----

Result<std::string> Channel::EncryptV1(std::string_view plaintext, RandomSource& random,
                                       Workspace* workspace) const {
  detail::Contexts* ws = workspace != nullptr ? workspace->contexts() : nullptr;
  // Padding adds 1 to 16 bytes: 0 or 15 bytes of text give 16, and 16 give 32.
  const size_t ct_len = (plaintext.size() / 16 + 1) * 16;
  std::string out(kV1SaltSize + ct_len + kTagSize, '\0');
  if (base::Error err = random.Fill(B(out), kV1SaltSize)) {
    return Errorf("ltsm: failed to generate salt: {}", W(err));
  }
  std::string_view salt(out.data(), kV1SaltSize);
  FV_ASSIGN_OR_RETURN(Key32 key, deriveKeyV1(shared_, salt, ws));
  FV_ASSIGN_OR_RETURN(Block16 iv, deriveIVV1(shared_, salt, ws));
  auto n =
      cbc(true, key, iv, detail::U(plaintext), plaintext.size(), B(out) + kV1SaltSize, true, ws);
  Wipe(iv.data(), iv.size());
  if (!n.ok()) return n.error();
  // The tag covers only the ciphertext; a changed salt still fails, because it leads to another
  // key and so another tag.
  FV_ASSIGN_OR_RETURN(Block16 tag,
                      computeMACv1(key, std::string_view(out).substr(kV1SaltSize, ct_len), ws));
  std::memcpy(B(out) + kV1SaltSize + ct_len, tag.data(), kTagSize);
  return out;
}

Result<std::string> Channel::DecryptV1(std::string_view sealed, Workspace* workspace) const {
  detail::Contexts* ws = workspace != nullptr ? workspace->contexts() : nullptr;
  if (sealed.size() < kV1Min) {
    return Errorf("ltsm: V1 ciphertext too short ({} bytes)", sealed.size());
  }
  // 24 is salt plus tag, and the rest must be whole CBC blocks: 40 bytes leave 16.
  if ((sealed.size() - 24) % 16 != 0) {
    return Errorf("ltsm: V1 ciphertext not block-aligned ({} bytes)", sealed.size() - 24);
  }
  std::string_view salt = sealed.substr(0, kV1SaltSize);
  std::string_view ct = sealed.substr(kV1SaltSize, sealed.size() - kV1SaltSize - kTagSize);
  std::string_view tag = sealed.substr(sealed.size() - kTagSize);
  FV_ASSIGN_OR_RETURN(Key32 key, deriveKeyV1(shared_, salt, ws));
  // The tag is checked before anything is decrypted, so altered ciphertext is refused before its
  // padding is looked at and padding errors reveal nothing about the plaintext.
  FV_ASSIGN_OR_RETURN(Block16 want, computeMACv1(key, ct, ws));
  if (CRYPTO_memcmp(want.data(), tag.data(), kTagSize) != 0) {
    return base::Error::New("ltsm: V1 MAC verification failed");
  }
  FV_ASSIGN_OR_RETURN(Block16 iv, deriveIVV1(shared_, salt, ws));
  std::string out(ct.size(), '\0');
  auto n = cbc(false, key, iv, detail::U(ct), ct.size(), B(out), false, ws);
  Wipe(iv.data(), iv.size());
  if (!n.ok()) return n.error();
  auto plain = pkcs7Unpad(out, 16);
  if (!plain.ok()) return Errorf("ltsm: {}", W(plain.error()));
  // The unpadded view starts where out starts, so cutting out to its length drops just the
  // padding.
  out.resize(plain->size());
  return out;
}

// ---- format 2 ----

namespace {

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. encrypt: out receives n bytes and the
// tag; decrypt: in holds n bytes followed by the tag, out receives n bytes.
base::Error gcm(bool encrypt, const Key32& key, const uint8_t* nonce, const AADv2& aad,
                const uint8_t* in, size_t n, uint8_t* out, detail::Contexts* ws = nullptr) {
  detail::CipherCtx fresh(ws == nullptr);
  EVP_CIPHER_CTX* ctx = ws != nullptr ? ws->gcm : fresh.get();
  if (ctx == nullptr) {
    return Errorf("ltsm: cipher.NewGCM: {}", W(OpenSSLError("crypto/cipher: GCM set-up failed")));
  }
  // The 12-byte nonce is GCM's default IV length, so key and nonce go in with one call.
  if (!detail::CipherInit(ctx, ws != nullptr ? &ws->gcm_ready : nullptr, detail::Aes256Gcm(),
                          key.data(), nonce, encrypt, false)) {
    return Errorf("ltsm: aes.NewCipher: {}", W(OpenSSLError("crypto/aes: invalid key")));
  }
  int len = 0;
  // A null output marks the input as additional data, which has to go in before the text.
  if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) {
    return Errorf("ltsm: {}", W(OpenSSLError("crypto/cipher: GCM failed")));
  }
  if (encrypt) {
    // Final writes no bytes for GCM but completes the tag, which can be read only afterwards.
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx, out + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + n) != 1) {
      return Errorf("ltsm: {}", W(OpenSSLError("crypto/cipher: GCM failed")));
    }
    return {};
  }
  int fin = 0;
  // Final compares the tags, so the expected one must be set before it. Update has already written
  // unauthenticated plaintext to out; on an error DecryptV2 drops that buffer and returns none of
  // it.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(in + n)) != 1 ||
      EVP_CipherFinal_ex(ctx, out + n, &fin) != 1) {
    ERR_clear_error();
    return Errorf("ltsm: GCM authentication failed: {}",
                  W(base::Error::New("cipher: message authentication failed")));
  }
  return {};
}

}  // namespace

Result<std::string> Channel::EncryptV2(std::string_view recipient_id, std::string_view sender_id,
                                       int64_t sender_key_id, int64_t receiver_key_id,
                                       int64_t content_type, uint64_t sequence,
                                       std::string_view plaintext, RandomSource& random,
                                       Workspace* workspace) const {
  detail::Contexts* ws = workspace != nullptr ? workspace->contexts() : nullptr;
  std::string out(kV2Header + plaintext.size() + kTagSize, '\0');
  uint8_t* p = B(out);
  if (base::Error err = random.Fill(p, kV2SaltSize)) {
    return Errorf("ltsm: failed to generate salt: {}", W(err));
  }
  uint8_t* nonce = p + kV2SaltSize;
  // The nonce is the sequence, big-endian, then four random bytes: sequence 258 starts it with 00
  // 00 00 00 00 00 01 02.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  if (base::Error err = random.Fill(nonce + 8, 4)) {
    return Errorf("ltsm: failed to generate nonce random: {}", W(err));
  }
  // The random salt gives each message its own key, so a repeated sequence does not by itself
  // repeat a key and nonce pair.
  FV_ASSIGN_OR_RETURN(Key32 key,
                      deriveKeyV1(shared_, std::string_view(out.data(), kV2SaltSize), ws));
  AADv2 aad = buildAADv2(recipient_id, sender_id, sender_key_id, receiver_key_id, content_type);
  FV_TRY(gcm(true, key, nonce, aad, detail::U(plaintext), plaintext.size(), p + kV2Header, ws));
  return out;
}

Result<std::string> Channel::DecryptV2(std::string_view recipient_id, std::string_view sender_id,
                                       int64_t sender_key_id, int64_t receiver_key_id,
                                       int64_t content_type, std::string_view sealed,
                                       Workspace* workspace) const {
  detail::Contexts* ws = workspace != nullptr ? workspace->contexts() : nullptr;
  if (sealed.size() < kV2Min) {
    return Errorf("ltsm: V2 ciphertext too short ({} bytes)", sealed.size());
  }
  FV_ASSIGN_OR_RETURN(Key32 key, deriveKeyV1(shared_, sealed.substr(0, kV2SaltSize), ws));
  // Ids, key ids or a content type that differ from the sender's show up as an authentication
  // failure, not as an error of their own.
  AADv2 aad = buildAADv2(recipient_id, sender_id, sender_key_id, receiver_key_id, content_type);
  const size_t n = sealed.size() - kV2Header - kTagSize;
  std::string out(n, '\0');
  FV_TRY(gcm(false, key, detail::U(sealed) + kV2SaltSize, aad, detail::U(sealed) + kV2Header, n,
             B(out), ws));
  return out;
}

// ---- group keys, key chain, confirmation hash ----

Result<std::string> Channel::WrapGroupSharedKey(std::string_view group_key) const {
  if (group_key.size() != 32) {
    return Errorf("ltsm: invalid group key length ({})", group_key.size());
  }
  // The empty salt makes key and IV depend on the shared secret alone, so the other end can derive
  // both without anything sent along.
  FV_ASSIGN_OR_RETURN(Key32 k0, deriveKeyV1(shared_, {}));
  FV_ASSIGN_OR_RETURN(Block16 iv0, deriveIVV1(shared_, {}));
  // EVP's PKCS#7 padding of 32 bytes is exactly the sixteen 0x10 bytes of the format.
  std::string out(48, '\0');
  auto n = cbc(true, k0, iv0, detail::U(group_key), 32, B(out), true);
  Wipe(iv0.data(), iv0.size());
  if (!n.ok()) return n.error();
  return out;
}

Result<Key32> Channel::UnwrapGroupSharedKey(std::string_view wrapped) const {
  if (wrapped.empty() || wrapped.size() % 16 != 0) {
    return Errorf("ltsm: invalid wrapped group key length ({})", wrapped.size());
  }
  FV_ASSIGN_OR_RETURN(Key32 k0, deriveKeyV1(shared_, {}));
  FV_ASSIGN_OR_RETURN(Block16 iv0, deriveIVV1(shared_, {}));
  SecretBuffer plain(wrapped.size());
  auto n = cbc(false, k0, iv0, detail::U(wrapped), wrapped.size(), plain.data(), false);
  Wipe(iv0.data(), iv0.size());
  if (!n.ok()) return n.error();
  auto unpadded = pkcs7Unpad(View(plain), 16);
  if (unpadded.ok() && unpadded->size() == 32) return Key32(plain.data());
  // The 48-byte padded form was handled above. A 32-byte input is taken whole, as a key wrapped
  // without padding, even if its end looks like padding; a key ending in 01 would otherwise count
  // as 31 bytes.
  if (wrapped.size() == 32) return Key32(plain.data());
  return Errorf("ltsm: unexpected unwrapped group key length ({})", wrapped.size());
}

Result<SecretBuffer> Channel::DecryptKeyChain(std::string_view encrypted) const {
  if (encrypted.empty() || encrypted.size() % 16 != 0) {
    return Errorf("ltsm: invalid encrypted keychain length ({})", encrypted.size());
  }
  FV_ASSIGN_OR_RETURN(Key32 k0, deriveKeyV1(shared_, {}));
  FV_ASSIGN_OR_RETURN(Block16 iv0, deriveIVV1(shared_, {}));
  SecretBuffer plain(encrypted.size());
  auto n = cbc(false, k0, iv0, detail::U(encrypted), encrypted.size(), plain.data(), false);
  Wipe(iv0.data(), iv0.size());
  if (!n.ok()) return n.error();
  // Padding is optional here: when it does not check out, the whole decrypted buffer is returned,
  // so success does not prove that the key was right.
  auto unpadded = pkcs7Unpad(View(plain), 16);
  if (unpadded.ok()) plain.resize(unpadded->size());  // shrinking keeps the same block
  return plain;
}

// Both ends of a channel get the same 16 raw bytes for the same data, since the key comes from the
// shared secret alone.
Result<std::string> Channel::GenerateConfirmHash(std::string_view data) const {
  FV_ASSIGN_OR_RETURN(Key32 k0, deriveKeyV1(shared_, {}));
  FV_ASSIGN_OR_RETURN(Block16 tag, computeMACv1(k0, data));
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

}  // namespace ferrovane::ltsm
