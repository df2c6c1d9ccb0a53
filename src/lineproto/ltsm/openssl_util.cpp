#include "lineproto/ltsm/openssl_util.h"

#include <openssl/err.h>

#include <string>

namespace ferrovane::ltsm::detail {

// A missing algorithm (a broken OpenSSL installation) leaves a null pointer, with which every
// initialisation then fails cleanly.
const EVP_MD* Sha256() {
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
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::Error::New(std::move(text));
}

bool Sha256Concat(std::initializer_list<std::string_view> parts, uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex2(ctx, Sha256(), nullptr) == 1;
  for (std::string_view p : parts) {
    if (!ok) break;
    ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);  // frees the provider state with a wipe
  return ok;
}

base::Error AesEncryptBlocks(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t n) {
  CipherCtx ctx;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), Aes256Ecb(), key, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return OpenSSLError("crypto/aes: cannot set up the AES-256 key");
  }
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1 ||
      static_cast<size_t>(len) != n) {
    return OpenSSLError("crypto/aes: block encryption failed");
  }
  return {};
}

}  // namespace ferrovane::ltsm::detail
