/*
 * Checks EncryptPassword against stored vectors and hand-made keys. PKCS#1 v1.5 padding is random,
 * so the same input gives a different ciphertext each time; the tests therefore decrypt the result
 * with the private key from the vectors and compare payloads. Refused input is checked by its
 * message text, which pins down the step that refused it.
 */
#include "lineproto/line/password/password.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "test_support.h"

namespace ferrovane::line::password {
namespace {

using testsupport::Hex;
using testsupport::Json;
using testsupport::ToHex;
using testsupport::Vectors;

const Json& P() {
  return Vectors("password.json");
}

// PKCS#1 v1.5 decryption with the vector key's private half.
std::string Decrypt(const std::string& ciphertext) {
  std::string pem = P()["rsa_key"]["private_key_pem"].get<std::string>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Failures return a text in place of the plaintext, so the caller's comparison fails and the run
  // goes on.
  if (key == nullptr) return "no key";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string out(512, '\0');
  // Goes in as the buffer's capacity and comes out as the plaintext length. 512 bytes are enough
  // for RSA keys of up to 4096 bits.
  size_t len = out.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(ciphertext.data()),
                             ciphertext.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return "decryption failed";
  out.resize(len);
  return out;
}

TEST(PasswordVectors, EncryptionDecryptsToThePayload) {
  const Json& key = P()["rsa_key"];
  // With no cases the loop would pass without checking anything.
  ASSERT_FALSE(P()["cases"].empty());
  for (const Json& v : P()["cases"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    // Both forms of the modulus in the vectors must lead to the same payload, or to the same
    // refusal.
    for (const char* n : {"n_hex", "n_hex_upper"}) {
      auto hex =
          EncryptPassword(Hex(v["email_hex"]), Hex(v["password_hex"]), Hex(v["session_key_hex"]),
                          key[n].get<std::string>(), key["e_hex"].get<std::string>());
      if (!v["fits_key"].get<bool>()) {
        ASSERT_FALSE(hex.ok());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(hex.error().Text().rfind(v["error_prefix"].get<std::string>(), 0), 0u)
            << hex.error().Text();
        continue;
      }
      ASSERT_TRUE(hex.ok()) << hex.error().Text();
      // 512 hex digits are 256 bytes, one block of a 2048-bit key.
      EXPECT_EQ(hex->size(), 512u);
      EXPECT_EQ(*hex, ToHex(Hex(Json(*hex))));  // lower case
      EXPECT_EQ(ToHex(Decrypt(Hex(Json(*hex)))), v["payload"].get<std::string>());
    }
    // This check does not involve EncryptPassword: it ties the key, the padding mode and the
    // expected payload to a stored ciphertext.
    if (v.contains("sample_ciphertext_hex")) {
      EXPECT_EQ(ToHex(Decrypt(Hex(v["sample_ciphertext_hex"]))), v["payload"].get<std::string>());
    }
  }
}

TEST(PasswordVectors, Errors) {
  const Json& key = P()["rsa_key"];
  for (const Json& v : P()["errors"]) {
    // A vector lists just the inputs that matter for its error. The others fall back to the shared
    // key and short fixed strings.
    auto n = v.contains("n_hex") ? v["n_hex"].get<std::string>() : key["n_hex"].get<std::string>();
    auto e = v.contains("e_hex") ? v["e_hex"].get<std::string>() : key["e_hex"].get<std::string>();
    auto sk = v.contains("session_key_hex") ? Hex(v["session_key_hex"]) : std::string("sk");
    auto email = v.contains("email_hex") ? Hex(v["email_hex"]) : std::string("a@b.jp");
    auto pw = v.contains("password_hex") ? Hex(v["password_hex"]) : std::string("pw");
    auto hex = EncryptPassword(email, pw, sk, n, e);
    ASSERT_FALSE(hex.ok()) << v["name"];
    EXPECT_EQ(hex.error().Text(), v["error"].get<std::string>());
  }
}

TEST(Password, UnsafeOrBrokenKeysAreRefused) {
  std::string n = P()["rsa_key"]["n_hex"].get<std::string>();
  // The exponents sit on the limits: 80000000 is 2^31, one above the largest 32-bit signed value,
  // and 8000000000000000 is 2^63, which already fails while parsing and so has another message.
  // The modulus ff is a single byte, too short for the payload and its padding.
  struct Case {
    std::string n, e, error;
  } cases[] = {
      {n, "1", "failed to encrypt payload: crypto/rsa: public exponent too small"},
      {n, "0", "failed to encrypt payload: crypto/rsa: public exponent too small"},
      {n, "80000000", "failed to encrypt payload: crypto/rsa: public exponent too large"},
      {"", "10001", "failed to parse public key: invalid modulus hex: ''"},
      {"-" + n, "10001", "failed to parse public key: invalid modulus hex: '-" + n + "'"},
      {"0x" + n, "10001", "failed to parse public key: invalid modulus hex: '0x" + n + "'"},
      {n, "", "failed to parse public key: invalid exponent hex"},
      {n, "8000000000000000", "failed to parse public key: exponent too large for int"},
      {"ff", "3", "failed to encrypt payload: crypto/rsa: message too long for RSA key size"},
  };
  for (const Case& c : cases) {
    auto hex = EncryptPassword("e", "p", "k", c.n, c.e);
    ASSERT_FALSE(hex.ok()) << c.e;
    EXPECT_EQ(hex.error().Text(), c.error);
  }
  // The exponent may carry leading zeros and still fit.
  EXPECT_TRUE(EncryptPassword("e", "p", "k", n, "0000000000000000010001").ok());
}

TEST(Password, PayloadFieldsInOrderAndLengthLimit) {
  std::string n = P()["rsa_key"]["n_hex"].get<std::string>();
  auto hex = EncryptPassword("e", "p", "k", n, "10001");
  ASSERT_TRUE(hex.ok());
  // Each field follows its length byte: 01 6b is "k", 01 65 is "e" and 01 70 is "p". The session
  // key thus comes first, then the email and the password.
  EXPECT_EQ(ToHex(Decrypt(Hex(Json(*hex)))), "016b01650170");
  // 255 is the largest length one byte can hold. The payload is then 258 bytes, more than a
  // 256-byte block can take, so the modulus is made twice as long. There is no private key for it,
  // so only success is checked.
  EXPECT_TRUE(
      EncryptPassword(std::string(255, 'e'), "", "", std::string(n.size() * 2, 'f'), "10001").ok());
  // 256 is the first length refused. The payload would not fit this key either, so the message
  // also shows that field lengths are checked first.
  EXPECT_EQ(EncryptPassword("e", std::string(256, 'p'), "k", n, "10001").error().Text(),
            "failed to create password payload: field is too long: 256 bytes");
}

}  // namespace
}  // namespace ferrovane::line::password
