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
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// SHA-256 of the concatenation of parts; false on an OpenSSL failure.
bool Sha256Concat(std::initializer_list<std::string_view> parts, uint8_t out[32]);

// The raw AES-256 block function applied to n bytes (n a multiple of 16), block by block, no
// padding. The error is the bare cause; callers add their own prefix.
base::Error AesEncryptBlocks(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t n);

inline const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace ferrovane::ltsm::detail
