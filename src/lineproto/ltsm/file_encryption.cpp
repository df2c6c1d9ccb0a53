#include "lineproto/ltsm/file_encryption.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "lineproto/ltsm/openssl_util.h"

namespace ferrovane::ltsm {

using base::Errorf;
using base::Result;
using base::W;
using detail::OpenSSLError;

namespace {

constexpr size_t kMacSize = 32;
// Both passes over a chunk (HMAC and CTR) run while it is still in the first-level cache, so
// a large object is read from memory once.
constexpr size_t kChunk = 16 * 1024;

const EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
const EVP_MAC* Hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

class MacCtx {
 public:
  MacCtx() : ctx_(Hmac() ? EVP_MAC_CTX_new(const_cast<EVP_MAC*>(Hmac())) : nullptr) {}
  ~MacCtx() { EVP_MAC_CTX_free(ctx_); }
  MacCtx(const MacCtx&) = delete;
  MacCtx& operator=(const MacCtx&) = delete;
  EVP_MAC_CTX* get() const { return ctx_; }

 private:
  EVP_MAC_CTX* ctx_;
};

// HMAC-SHA256 and AES-256-CTR over the same bytes in one pass. encrypt: in is plaintext, the
// MAC covers the output; decrypt: the MAC covers the input.
base::Error ctrAndMac(bool encrypt, const FileKeys& keys, const uint8_t* in, size_t n, uint8_t* out,
                      uint8_t mac[kMacSize]) {
  detail::CipherCtx cipher;
  if (!cipher || EVP_EncryptInit_ex2(cipher.get(), detail::Aes256Ctr(), keys.encryption_key.data(),
                                     keys.initial_counter.data(), nullptr) != 1) {
    return OpenSSLError("crypto/aes: AES-256-CTR set-up failed");
  }
  MacCtx hmac;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (hmac.get() == nullptr ||
      EVP_MAC_init(hmac.get(), keys.mac_key.data(), keys.mac_key.size(), params) != 1) {
    return OpenSSLError("crypto/hmac: HMAC-SHA256 set-up failed");
  }
  for (size_t at = 0; at < n; at += kChunk) {
    size_t len = std::min(kChunk, n - at);
    int outl = 0;
    if (!encrypt && EVP_MAC_update(hmac.get(), in + at, len) != 1) {
      return OpenSSLError("crypto/hmac: HMAC failed");
    }
    if (EVP_EncryptUpdate(cipher.get(), out + at, &outl, in + at, static_cast<int>(len)) != 1) {
      return OpenSSLError("crypto/aes: AES-256-CTR failed");
    }
    if (encrypt && EVP_MAC_update(hmac.get(), out + at, len) != 1) {
      return OpenSSLError("crypto/hmac: HMAC failed");
    }
  }
  size_t maclen = 0;
  if (EVP_MAC_final(hmac.get(), mac, &maclen, kMacSize) != 1 || maclen != kMacSize) {
    return OpenSSLError("crypto/hmac: HMAC failed");
  }
  return {};
}

}  // namespace

Result<FileKeys> deriveFileKeys(std::string_view key_material) {
  uint8_t okm[76];
  EVP_KDF_CTX* ctx = Hkdf() ? EVP_KDF_CTX_new(const_cast<EVP_KDF*>(Hkdf())) : nullptr;
  if (ctx == nullptr) return OpenSSLError("hkdf: HKDF-SHA256 unavailable");
  char digest[] = "SHA256";
  char info[] = "FileEncryption";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key_material.data()),
                                        key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(ctx, okm, sizeof okm, params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    Wipe(okm, sizeof okm);
    return OpenSSLError("hkdf: key derivation failed");
  }
  FileKeys keys;
  keys.encryption_key = Key32(okm);
  keys.mac_key = Key32(okm + 32);
  std::memcpy(keys.initial_counter.data(), okm + 64, 12);
  std::memset(keys.initial_counter.data() + 12, 0, 4);
  Wipe(okm, sizeof okm);
  return keys;
}

Result<EncryptedFile> encryptFileData(std::string_view plaintext, RandomSource& random) {
  Key32 material;
  if (base::Error err = random.Fill(material.data(), material.size())) {
    return Errorf("generate file key material: {}", W(err));
  }
  FV_ASSIGN_OR_RETURN(FileKeys keys, deriveFileKeys(material.view()));
  EncryptedFile file;
  file.stored.resize(plaintext.size() + kMacSize);
  auto* out = reinterpret_cast<uint8_t*>(file.stored.data());
  FV_TRY(
      ctrAndMac(true, keys, detail::U(plaintext), plaintext.size(), out, out + plaintext.size()));
  file.key_material_b64 = base::Base64Encode(material.view());
  return file;
}

Result<DecryptedFile> decryptFileData(std::string_view stored, std::string_view key_material_b64) {
  FV_ASSIGN_OR_RETURN(std::string material, base::Base64Decode(key_material_b64));
  if (stored.size() < kMacSize) {
    WipeString(material);
    return base::Error::New("encrypted file too short");
  }
  auto keys = deriveFileKeys(material);
  WipeString(material);
  if (!keys.ok()) return keys.error();
  const size_t n = stored.size() - kMacSize;
  DecryptedFile file;
  file.plaintext.resize(n);
  uint8_t mac[kMacSize];
  FV_TRY(ctrAndMac(false, *keys, detail::U(stored), n,
                   reinterpret_cast<uint8_t*>(file.plaintext.data()), mac));
  file.mac_ok = CRYPTO_memcmp(mac, stored.data() + n, kMacSize) == 0;
  return file;
}

}  // namespace ferrovane::ltsm
