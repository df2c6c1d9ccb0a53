/*
 * Wraps the EVP calls of OpenSSL 3 that the crypto code shares: fetched algorithms, error text,
 * cipher set-up, SHA-256 over several parts and raw AES-256 blocks. Sha256Concat and
 * AesEncryptBlocks work either on a context lent by the caller, which outlives the call, or on a
 * fresh one freed before they return. AesEncryptBlocks goes through CipherInit, which keeps the
 * ready flag of a lent context in step with what that context holds. Failures come back as false
 * or as an Error from OpenSSLError, to be called before another OpenSSL call changes the thread's
 * error queue.
 */
#include "lineproto/ltsm/openssl_util.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <string>

namespace ferrovane::ltsm::detail {

// A missing algorithm (a broken OpenSSL installation) leaves a null pointer, with which every
// initialisation then fails cleanly.
const EVP_MD* Sha256() {
  // A function-local static is initialised once even when first callers race, and it is not freed
  // here, so the pointer stays valid for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* Aes256Ecb() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return c;
}
const EVP_CIPHER* Aes256Cbc() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return c;
}
const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
const EVP_CIPHER* Aes256Ctr() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return c;
}

base::Error OpenSSLError(std::string_view what) {
  std::string text(what);
  // Takes the oldest queued entry, normally the one closest to the cause.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Drops the remaining entries, so that a later failure is not reported with this one's reason.
  ERR_clear_error();
  return base::Error::New(std::move(text));
}

Contexts::Contexts()
    : md(EVP_MD_CTX_new()),
      gcm(EVP_CIPHER_CTX_new()),
      cbc(EVP_CIPHER_CTX_new()),
      ecb(EVP_CIPHER_CTX_new()) {}

Contexts::~Contexts() {
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(gcm);
  EVP_CIPHER_CTX_free(cbc);
  EVP_CIPHER_CTX_free(ecb);
}

bool CipherInit(EVP_CIPHER_CTX* ctx, bool* ready, const EVP_CIPHER* cipher, const uint8_t* key,
                const uint8_t* iv, bool encrypt, bool padding) {
  if (ctx == nullptr) return false;
  unsigned int pad = padding ? 1 : 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &pad),
                         OSSL_PARAM_construct_end()};
  // GCM takes no padding parameter.
  OSSL_PARAM* p = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE ? nullptr : params;
  bool reuse = ready != nullptr && *ready;
  // A null cipher makes OpenSSL keep the one already in the context and replace just the key and
  // IV.
  if (EVP_CipherInit_ex2(ctx, reuse ? nullptr : cipher, key, iv, encrypt ? 1 : 0, p) != 1) {
    // A failed initialisation leaves the context in doubt, so the next call passes the cipher
    // again and sets it up in full.
    if (ready != nullptr) *ready = false;
    return false;
  }
  if (ready != nullptr) *ready = true;
  return true;
}

bool Sha256Concat(std::initializer_list<std::string_view> parts, uint8_t out[32], EVP_MD_CTX* md) {
  EVP_MD_CTX* ctx = md != nullptr ? md : EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Initialising also resets a lent context, so input left by an earlier, broken-off digest cannot
  // enter this one.
  bool ok = EVP_DigestInit_ex2(ctx, Sha256(), nullptr) == 1;
  for (std::string_view p : parts) {
    if (!ok) break;
    ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
  if (md == nullptr) EVP_MD_CTX_free(ctx);  // frees the provider state with a wipe
  return ok;
}

base::Error AesEncryptBlocks(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t n,
                             Contexts* ws) {
  CipherCtx fresh(ws == nullptr);
  EVP_CIPHER_CTX* ctx = ws != nullptr ? ws->ecb : fresh.get();
  if (!CipherInit(ctx, ws != nullptr ? &ws->ecb_ready : nullptr, Aes256Ecb(), key, nullptr, true,
                  false)) {
    return OpenSSLError("crypto/aes: cannot set up the AES-256 key");
  }
  int len = 0;
  // Without padding, ECB puts out each full block at once, so no final call is needed. With n =
  // 32, len is 32; with n = 20 it would be 16, and the length check fails.
  if (EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1 ||
      static_cast<size_t>(len) != n) {
    return OpenSSLError("crypto/aes: block encryption failed");
  }
  return {};
}

}  // namespace ferrovane::ltsm::detail
