/*
 * Turns a key pair with its version and id into one base64 text and back. Both directions rely on
 * the same byte offsets (4, 8, 12 and 44), so a layout change must touch both. The raw record
 * holds the private key, so each function wipes it once its contents are copied out.
 */
#include "lineproto/gen/exported_key.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/encoding.h"

namespace ferrovane::gen {

namespace {
void PutU32(std::string& out, size_t at, int64_t v) {
  // Keeps the low 32 bits, so -1 is stored as ff ff ff ff.
  auto u = static_cast<uint32_t>(static_cast<uint64_t>(v));
  out[at] = static_cast<char>(u >> 24);
  out[at + 1] = static_cast<char>(u >> 16);
  out[at + 2] = static_cast<char>(u >> 8);
  out[at + 3] = static_cast<char>(u);
}
uint32_t GetU32(std::string_view s, size_t at) {
  // Going through uint8_t keeps a signed char such as 0x80 from sign-extending over the higher
  // bytes.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
}  // namespace

std::string encodeExportedKey(int64_t version, int64_t raw_key_id, const ltsm::Key32& private_key,
                              const ltsm::PublicKey& public_key) {
  std::string raw(kExportedKeyBytes, '\0');
  std::memcpy(raw.data(), "LKEY", 4);
  PutU32(raw, 4, version);
  PutU32(raw, 8, raw_key_id);
  std::memcpy(raw.data() + 12, private_key.data(), 32);
  std::memcpy(raw.data() + 44, public_key.data(), 32);
  std::string text = base::Base64Encode(raw);
  ltsm::WipeString(raw);
  return text;
}

base::Result<ExportedKey> decodeExportedKey(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw.ok()) return base::Errorf("invalid key: {}", base::W(raw.error()));
  std::string& bytes = *raw;
  // An exact size match guarantees that the fixed-offset reads below, up to byte 75, stay in
  // range.
  if (bytes.size() != kExportedKeyBytes || bytes.compare(0, 4, "LKEY") != 0) {
    ltsm::WipeString(bytes);
    return base::Error::New("unsupported legacy LTSM key format; re-login required");
  }
  ExportedKey key;
  key.version = GetU32(bytes, 4);
  key.raw_key_id = GetU32(bytes, 8);
  key.private_key = ltsm::Key32(reinterpret_cast<const uint8_t*>(bytes.data() + 12));
  std::memcpy(key.public_key.data(), bytes.data() + 44, 32);
  ltsm::WipeString(bytes);
  auto derived = ltsm::PublicKeyFromPrivate(key.private_key.view());
  if (!derived.ok()) return derived.error();
  if (CRYPTO_memcmp(derived->data(), key.public_key.data(), 32) != 0) {
    return base::Error::New("exported E2EE key pair mismatch");
  }
  return key;
}

}  // namespace ferrovane::gen
