/*
 * Encrypts and decrypts media files with AES-256-CTR and HMAC-SHA256, whole or as a stream. Each
 * path derives its keys with deriveFileKeys, then runs a Ctr and a Mac over the data, the MAC
 * covering the ciphertext in both directions. Whole files go through ctrAndMac, or through
 * decryptParallel when a large one is decrypted. FileDecrypter keeps both contexts between calls
 * and needs New, then Update in stream order, then one Finish.
 */
#include "lineproto/ltsm/file_encryption.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "lineproto/ltsm/openssl_util.h"

namespace ferrovane::ltsm {

using base::Errorf;
using base::Result;
using base::W;
using detail::OpenSSLError;

namespace {

constexpr size_t kMacSize = 32;
// Both passes over a chunk (HMAC and CTR) run while it is still in a near cache.
constexpr size_t kChunk = 256 * 1024;
// From this size on, decryption runs the CTR pass on a second thread while the calling thread
// computes the HMAC (the slower of the two): both read the same input, nothing depends on the
// other, and the thread costs far less than it saves.
constexpr size_t kParallelMin = 2 * 1024 * 1024;

// Fetched once and kept for the life of the process; the static's initialisation is thread-safe. A
// failed fetch stays null, which the callers test.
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

// CTR XORs the data with a keystream, so one encrypting set-up serves both directions. The context
// keeps the keystream position between Updates, so pieces must come in order.
struct Ctr {
  detail::CipherCtx ctx;
  base::Error Init(const FileKeys& keys) {
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), detail::Aes256Ctr(), keys.encryption_key.data(),
                                    keys.initial_counter.data(), nullptr) != 1) {
      return OpenSSLError("crypto/aes: AES-256-CTR set-up failed");
    }
    return {};
  }
  base::Error Update(const uint8_t* in, size_t n, uint8_t* out) {
    // EVP takes the length as an int, so large input goes in chunks. CTR puts out as many bytes as
    // it gets, so outl is not needed and no final call follows.
    for (size_t at = 0; at < n; at += kChunk) {
      size_t len = std::min(kChunk, n - at);
      int outl = 0;
      if (EVP_EncryptUpdate(ctx.get(), out + at, &outl, in + at, static_cast<int>(len)) != 1) {
        return OpenSSLError("crypto/aes: AES-256-CTR failed");
      }
    }
    return {};
  }
};

struct Mac {
  MacCtx ctx;
  base::Error Init(const FileKeys& keys) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx.get() == nullptr ||
        EVP_MAC_init(ctx.get(), keys.mac_key.data(), keys.mac_key.size(), params) != 1) {
      return OpenSSLError("crypto/hmac: HMAC-SHA256 set-up failed");
    }
    return {};
  }
  base::Error Update(const uint8_t* in, size_t n) {
    if (n > 0 && EVP_MAC_update(ctx.get(), in, n) != 1) {
      return OpenSSLError("crypto/hmac: HMAC failed");
    }
    return {};
  }
  base::Error Final(uint8_t mac[kMacSize]) {
    size_t len = 0;
    if (EVP_MAC_final(ctx.get(), mac, &len, kMacSize) != 1 || len != kMacSize) {
      return OpenSSLError("crypto/hmac: HMAC failed");
    }
    return {};
  }
};

// HMAC-SHA256 and AES-256-CTR over the same bytes, chunk by chunk. encrypt: in is plaintext and
// the MAC covers the output; decrypt: the MAC covers the input.
base::Error ctrAndMac(bool encrypt, const FileKeys& keys, const uint8_t* in, size_t n, uint8_t* out,
                      uint8_t mac[kMacSize]) {
  Ctr ctr;
  Mac hmac;
  FV_TRY(ctr.Init(keys));
  FV_TRY(hmac.Init(keys));
  for (size_t at = 0; at < n; at += kChunk) {
    size_t len = std::min(kChunk, n - at);
    // Decrypting, the MAC reads the input before CTR runs; encrypting, it reads the output
    // afterwards. It thus sees ciphertext even when in and out are the same buffer.
    if (!encrypt) FV_TRY(hmac.Update(in + at, len));
    FV_TRY(ctr.Update(in + at, len, out + at));
    if (encrypt) FV_TRY(hmac.Update(out + at, len));
  }
  return hmac.Final(mac);
}

// Decryption of a large object with the CTR pass on a helper thread; falls back to the single
// pass when no thread can be started.
base::Error decryptParallel(const FileKeys& keys, const uint8_t* in, size_t n, uint8_t* out,
                            uint8_t mac[kMacSize]) {
  // Written by the worker and read only after join, so the two threads never touch it at the same
  // time.
  base::Error ctr_err;
  std::thread worker;
  try {
    worker = std::thread([&] {
      Ctr ctr;
      ctr_err = ctr.Init(keys);
      if (!ctr_err) ctr_err = ctr.Update(in, n, out);
    });
  } catch (const std::system_error&) {
    return ctrAndMac(false, keys, in, n, out, mac);
  }
  // Nothing may return between here and join: destroying a joinable std::thread ends the process.
  // Errors are collected instead, and a CTR error takes precedence.
  Mac hmac;
  base::Error mac_err = hmac.Init(keys);
  if (!mac_err) mac_err = hmac.Update(in, n);
  if (!mac_err) mac_err = hmac.Final(mac);
  worker.join();
  return ctr_err ? ctr_err : mac_err;
}

}  // namespace

Result<FileKeys> deriveFileKeys(std::string_view key_material) {
  // Bytes 0 to 31 become the cipher key, 32 to 63 the MAC key and 64 to 75 the nonce.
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
  // These four bytes count 16-byte blocks from 0, so byte 32 of a file is encrypted with counter
  // 2.
  std::memset(keys.initial_counter.data() + 12, 0, 4);
  Wipe(okm, sizeof okm);
  return keys;
}

Result<EncryptedFile> encryptFileData(std::string_view plaintext, RandomSource& random) {
  // Fresh material for each file gives fresh keys and a fresh nonce, so files do not share a
  // keystream.
  Key32 material;
  if (base::Error err = random.Fill(material.data(), material.size())) {
    return Errorf("generate file key material: {}", W(err));
  }
  FV_ASSIGN_OR_RETURN(FileKeys keys, deriveFileKeys(material.view()));
  EncryptedFile file;
  // The MAC lands directly behind the ciphertext: 100 bytes of plaintext give 132 stored bytes,
  // and an empty file is the MAC alone.
  file.stored.resize(plaintext.size() + kMacSize);
  auto* out = reinterpret_cast<uint8_t*>(file.stored.data());
  FV_TRY(
      ctrAndMac(true, keys, detail::U(plaintext), plaintext.size(), out, out + plaintext.size()));
  file.key_material_b64 = base::Base64Encode(material.view());
  return file;
}

Result<std::string> encryptFileDataInPlace(std::string& data, RandomSource& random) {
  Key32 material;
  if (base::Error err = random.Fill(material.data(), material.size())) {
    return Errorf("generate file key material: {}", W(err));
  }
  FV_ASSIGN_OR_RETURN(FileKeys keys, deriveFileKeys(material.view()));
  // The old length is taken before the resize and the pointer after it, since growing the string
  // may move its bytes.
  const size_t n = data.size();
  data.resize(n + kMacSize);
  // CTR reads each block before it writes it, so input and output may be the same bytes.
  auto* p = reinterpret_cast<uint8_t*>(data.data());
  FV_TRY(ctrAndMac(true, keys, p, n, p, p + n));
  return base::Base64Encode(material.view());
}

Result<DecryptedFile> decryptFileData(std::string_view stored, std::string_view key_material_b64) {
  FV_ASSIGN_OR_RETURN(std::string material, base::Base64Decode(key_material_b64));
  // Keeps the subtraction below from wrapping; exactly 32 bytes pass and give an empty plaintext.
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
  auto* out = reinterpret_cast<uint8_t*>(file.plaintext.data());
  FV_TRY(n >= kParallelMin ? decryptParallel(*keys, detail::U(stored), n, out, mac)
                           : ctrAndMac(false, *keys, detail::U(stored), n, out, mac));
  file.mac_ok = CRYPTO_memcmp(mac, stored.data() + n, kMacSize) == 0;
  return file;
}

// Lives on the heap, so moving a FileDecrypter leaves the contexts where they are. A moved-from
// object has no state and may only be destroyed or assigned to.
struct FileDecrypter::State {
  Ctr ctr;
  Mac hmac;
  std::string tail;   // the last bytes seen: at most the MAC
  std::string piece;  // plaintext on its way to the sink
  size_t total = 0;
  ~State() {
    WipeString(tail);
    WipeString(piece);
  }
};

FileDecrypter::FileDecrypter(std::unique_ptr<State> s) : s_(std::move(s)) {}
FileDecrypter::FileDecrypter(FileDecrypter&&) noexcept = default;
FileDecrypter& FileDecrypter::operator=(FileDecrypter&&) noexcept = default;
FileDecrypter::~FileDecrypter() = default;

Result<FileDecrypter> FileDecrypter::New(std::string_view key_material_b64) {
  FV_ASSIGN_OR_RETURN(std::string material, base::Base64Decode(key_material_b64));
  auto keys = deriveFileKeys(material);
  WipeString(material);
  if (!keys.ok()) return keys.error();
  auto s = std::make_unique<State>();
  FV_TRY(s->ctr.Init(*keys));
  FV_TRY(s->hmac.Init(*keys));
  return FileDecrypter(std::move(s));
}

// The piece buffer is reused, so the view given to the sink is valid only during that call. Both
// contexts have moved past the piece by then, so the stream cannot be resumed after a sink error.
base::Error FileDecrypter::Decrypt(std::string_view cipher, const PlaintextSink& sink) {
  for (size_t at = 0; at < cipher.size(); at += kFilePieceSize) {
    size_t len = std::min(kFilePieceSize, cipher.size() - at);
    const auto* in = detail::U(cipher.substr(at, len));
    s_->piece.resize(len);
    FV_TRY(s_->hmac.Update(in, len));
    FV_TRY(s_->ctr.Update(in, len, reinterpret_cast<uint8_t*>(s_->piece.data())));
    FV_TRY(sink(s_->piece));
  }
  return {};
}

base::Error FileDecrypter::Update(std::string_view stored, const PlaintextSink& sink) {
  s_->total += stored.size();
  const size_t have = s_->tail.size() + stored.size();
  if (have <= kMacSize) {
    s_->tail.append(stored);
    return {};
  }
  // Everything but the last kMacSize bytes is ciphertext: first what was kept back, then the
  // new bytes straight from the caller's buffer.
  size_t emit = have - kMacSize;
  // With 20 bytes kept and 100 new ones, have is 120 and emit 88: the 20 kept bytes go first, then
  // 68 new ones, and the last 32 stay. With 32 kept and 10 new, 10 kept bytes go and none of the
  // new.
  size_t fromTail = std::min(s_->tail.size(), emit);
  if (fromTail > 0) FV_TRY(Decrypt(std::string_view(s_->tail).substr(0, fromTail), sink));
  FV_TRY(Decrypt(stored.substr(0, emit - fromTail), sink));
  // The tail changes only now because Decrypt read from it through a view.
  s_->tail.erase(0, fromTail);
  s_->tail.append(stored.substr(emit - fromTail));
  return {};
}

Result<bool> FileDecrypter::Finish() {
  // Once 32 bytes have come, tail holds exactly 32, so the comparison below reads a full MAC.
  if (s_->total < kMacSize) return base::Error::New("encrypted file too short");
  uint8_t mac[kMacSize];
  FV_TRY(s_->hmac.Final(mac));
  return CRYPTO_memcmp(mac, s_->tail.data(), kMacSize) == 0;
}

}  // namespace ferrovane::ltsm
