/*
 * Turns a login's session key, e-mail and password into a length-prefixed plaintext, reads the RSA
 * key from hexadecimal text, and encrypts the one under the other through OpenSSL. EncryptPassword
 * runs these steps in that order and names the failed step in its error. Once built, the plaintext
 * is wiped on every return path, since it holds the password. OpenSSL objects sit in unique_ptrs
 * with small deleters, so that an early return frees them.
 */
#include "lineproto/line/password/password.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "lineproto/ltsm/openssl_util.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::line::password {

using base::Errorf;
using base::Result;
using base::W;

namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

bool IsHexDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A big number from hexadecimal digits only (no sign, no prefix).
Bn ParseHex(std::string_view s) {
  // BN_hex2bn alone would accept a leading minus and stop quietly at the first character that is
  // no digit, so the text is checked first. Empty text is refused here too.
  if (!IsHexDigits(s)) return nullptr;
  std::string text(s);
  // Must start as null: BN_hex2bn then allocates the number itself. It returns the count of
  // characters it consumed, which has to equal the whole length.
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(bn);
    return nullptr;
  }
  return Bn(bn);
}

// Session key "abc", e-mail "a@b" and password "pw" give 03 "abc" 03 "a@b" 02 "pw", 11 bytes in
// all.
Result<std::string> buildPayload(std::string_view session_key, std::string_view email,
                                 std::string_view password) {
  std::string out;
  // Never kept inside the string object itself: returning it would leave a copy behind.
  out.reserve(std::max<size_t>(64, 3 + session_key.size() + email.size() + password.size()));
  // The field order is part of the format. The reservation above counts the three length bytes as
  // well, so these appends never reallocate and leave an unwiped copy in freed memory.
  for (std::string_view field : {session_key, email, password}) {
    // One length byte reaches 255; a field of 256 bytes would be written with length 0. Earlier
    // fields may already be in the buffer, hence the wipe before returning.
    if (field.size() >= 256) {
      ltsm::WipeString(out);
      return Errorf("field is too long: {} bytes", field.size());
    }
    out += static_cast<char>(field.size());
    out += field;
  }
  return out;
}

// e_value repeats e as a plain integer, for the range checks in rsaEncrypt.
struct PublicKey {
  Bn n, e;
  uint64_t e_value = 0;
};

Result<PublicKey> parsePublicKey(std::string_view modulus_hex, std::string_view exponent_hex) {
  PublicKey key;
  key.n = ParseHex(modulus_hex);
  if (!key.n) return Errorf("invalid modulus hex: '{}'", modulus_hex);
  key.e = ParseHex(exponent_hex);
  if (!key.e) return base::Error::New("invalid exponent hex");
  // BN_get_word returns an all-ones word for a number that does not fit, so the size is limited
  // before the conversion.
  if (BN_num_bits(key.e.get()) > 63) return base::Error::New("exponent too large for int");
  key.e_value = BN_get_word(key.e.get());
  return key;
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

Result<std::string> rsaEncrypt(const PublicKey& key, std::string_view payload) {
  // The checks of the service's reference client: an exponent below 2 would leave the payload
  // readable, one above 2^31-1 is refused as well.
  if (key.e_value < 2) return base::Error::New("crypto/rsa: public exponent too small");
  if (key.e_value > 0x7fffffff) return base::Error::New("crypto/rsa: public exponent too large");
  // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus length: a 2048-bit modulus has k =
  // 256 and leaves 245 for the payload. k < 11 is tested first because the unsigned subtraction
  // would wrap; this also refuses a zero modulus.
  const size_t k = static_cast<size_t>(BN_num_bytes(key.n.get()));
  if (k < 11 || payload.size() > k - 11) {
    return base::Error::New("crypto/rsa: message too long for RSA key size");
  }

  // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so key must
  // outlive that call.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, key.n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, key.e.get()) != 1) {
    return ltsm::detail::OpenSSLError("crypto/rsa: building the public key failed");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> from(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return ltsm::detail::OpenSSLError("crypto/rsa: invalid public key");
  }
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(raw);

  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return ltsm::detail::OpenSSLError("crypto/rsa: encryption set-up failed");
  }
  size_t out_len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
  // With a null output this call only reports the largest ciphertext size; the second call writes
  // the bytes and sets the real length, to which the string is then cut.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, payload.size()) != 1) {
    return ltsm::detail::OpenSSLError("crypto/rsa: encryption failed");
  }
  std::string out(out_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in,
                       payload.size()) != 1) {
    return ltsm::detail::OpenSSLError("crypto/rsa: encryption failed");
  }
  out.resize(out_len);
  return out;
}

}  // namespace

Result<std::string> EncryptPassword(std::string_view email, std::string_view password,
                                    std::string_view session_key, std::string_view modulus_hex,
                                    std::string_view exponent_hex) {
  auto payload = buildPayload(session_key, email, password);
  if (!payload.ok()) return Errorf("failed to create password payload: {}", W(payload.error()));
  auto key = parsePublicKey(modulus_hex, exponent_hex);
  if (!key.ok()) {
    ltsm::WipeString(*payload);
    return Errorf("failed to parse public key: {}", W(key.error()));
  }
  auto cipher = rsaEncrypt(*key, *payload);
  // Wiped before the result is looked at, so that success and failure are both covered.
  ltsm::WipeString(*payload);
  if (!cipher.ok()) return Errorf("failed to encrypt payload: {}", W(cipher.error()));
  return base::HexEncode(*cipher);
}

}  // namespace ferrovane::line::password
