// Internal OpenSSL helpers shared by the crypto modules (ltsm, gen, password). Not a public
// interface: it pulls in OpenSSL headers.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace ferrovane::ltsm::detail {

// Algorithms fetched once per process: implicit fetching (EVP_sha256() and friends) costs a
// name lookup under a lock on every initialisation in OpenSSL 3.
const EVP_MD* Sha256();
const EVP_CIPHER* Aes256Ecb();
const EVP_CIPHER* Aes256Cbc();
const EVP_CIPHER* Aes256Gcm();
const EVP_CIPHER* Aes256Ctr();

// An error whose text is `what` followed by OpenSSL's queued reason, if any; drains the queue.
base::Error OpenSSLError(std::string_view what);

// Owns an EVP_CIPHER_CTX; freeing it wipes the key schedule.
class CipherCtx {
 public:
  explicit CipherCtx(bool make = true) : ctx_(make ? EVP_CIPHER_CTX_new() : nullptr) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Contexts kept by a Workspace (see ltsm.h): each is set up with its algorithm on first use and
// only re-keyed afterwards, which saves the provider's allocation and look-ups per call.
struct Contexts {
  EVP_MD_CTX* md = nullptr;
  EVP_CIPHER_CTX* gcm = nullptr;
  EVP_CIPHER_CTX* cbc = nullptr;
  EVP_CIPHER_CTX* ecb = nullptr;
  bool gcm_ready = false, cbc_ready = false, ecb_ready = false;
  Contexts();
  ~Contexts();  // freeing wipes the key schedules
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
};

// Initialises ctx for cipher with key and iv, or only re-keys it when ctx already holds that
// cipher (*ready). padding: EVP's PKCS#7 on or off. ctx null: a fresh one is not made here.
bool CipherInit(EVP_CIPHER_CTX* ctx, bool* ready, const EVP_CIPHER* cipher, const uint8_t* key,
                const uint8_t* iv, bool encrypt, bool padding);

// SHA-256 of the concatenation of parts; false on an OpenSSL failure. md: a context to reuse,
// or null for a fresh one.
bool Sha256Concat(std::initializer_list<std::string_view> parts, uint8_t out[32],
                  EVP_MD_CTX* md = nullptr);

// The raw AES-256 block function applied to n bytes (n a multiple of 16), block by block, no
// padding. The error is the bare cause; callers add their own prefix. ws: contexts to reuse.
base::Error AesEncryptBlocks(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t n,
                             Contexts* ws = nullptr);

inline const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace ferrovane::ltsm::detail
