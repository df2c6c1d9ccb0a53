// Media file decryption on hostile objects and key material. Byte 0 even: the next 32 bytes are
// the key material (given base64-encoded, as messages carry it); odd: the next byte counts the
// bytes of the key material's text. The rest is the stored object. Never a crash; what
// decrypts with a matching MAC is exactly what encrypting gives with that key material, and a
// mismatch still yields the whole ciphertext's plaintext. The decrypter for objects in pieces
// (the pieces' size from byte 0) gives the same outcome: the same error, the same MAC verdict,
// the same plaintext.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "fixed_random.h"
#include "lineproto/ltsm/file_encryption.h"

using namespace ferrovane;

using fuzzing::FixedRandom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string key_text;
  std::string key_bytes;
  if ((data[0] & 1) == 0) {
    key_bytes = std::string(in.substr(0, 32));
    in.remove_prefix(key_bytes.size());
    key_text = base::Base64Encode(key_bytes);
  } else {
    size_t n = in.empty() ? 0 : std::min<size_t>(static_cast<uint8_t>(in[0]), in.size() - 1);
    key_text = std::string(in.substr(in.empty() ? 0 : 1, n));
    in.remove_prefix(in.empty() ? 0 : 1 + n);
  }
  auto r = ltsm::decryptFileData(in, key_text);

  const size_t step = (data[0] >> 1) + 1;
  std::string streamed;
  base::Result<bool> verdict = false;
  if (auto d = ltsm::FileDecrypter::New(key_text); !d.ok()) {
    verdict = d.error();
  } else {
    for (size_t at = 0; at < in.size(); at += step) {
      base::Error e = d->Update(in.substr(at, step), [&](std::string_view piece) {
        if (piece.size() > ltsm::kFilePieceSize) std::abort();
        streamed.append(piece);
        return base::Error{};
      });
      if (e) std::abort();  // the sink never fails here
    }
    verdict = d->Finish();
  }
  if (r.ok() != verdict.ok()) std::abort();
  if (!r.ok()) {
    if (r.error().Text().empty() || r.error().Text() != verdict.error().Text()) std::abort();
    return 0;
  }
  if (*verdict != r->mac_ok || streamed != r->plaintext) std::abort();
  if (in.size() < 32 || r->plaintext.size() != in.size() - 32) std::abort();
  if (!r->mac_ok || key_bytes.size() != 32) return 0;
  FixedRandom random(key_bytes);
  auto again = ltsm::encryptFileData(r->plaintext, random);
  if (!again.ok() || again->stored != in || again->key_material_b64 != key_text) std::abort();
  return 0;
}
