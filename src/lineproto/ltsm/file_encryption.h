// The media file encryption format of encrypted chats: per-file key material (32 random bytes,
// carried as standard base64) expanded by HKDF-SHA256 (no salt, info "FileEncryption") into an
// AES-256-CTR key, an HMAC-SHA256 key and a 12-byte nonce. A stored object is the CTR
// ciphertext followed by the HMAC of the ciphertext (32 bytes).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "lineproto/ltsm/primitives.h"
#include "lineproto/ltsm/random.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::ltsm {

struct FileKeys {
  Key32 encryption_key;
  Key32 mac_key;
  Block16 initial_counter;  // the nonce, then four zero bytes
};

struct EncryptedFile {
  std::string stored;            // ciphertext || HMAC
  std::string key_material_b64;  // 44 characters
};

struct DecryptedFile {
  std::string plaintext;  // produced even when the MAC does not match; the caller decides
  bool mac_ok = false;
};

base::Result<FileKeys> deriveFileKeys(std::string_view key_material);
base::Result<EncryptedFile> encryptFileData(std::string_view plaintext,
                                            RandomSource& random = SystemRandom());
// The same format without a second buffer: data becomes ciphertext || HMAC (reserve 32 bytes of
// capacity beyond its size to spare the reallocation); returns the key material in base64. On
// failure data is unusable.
base::Result<std::string> encryptFileDataInPlace(std::string& data,
                                                 RandomSource& random = SystemRandom());
// A key-material decoding error is returned unchanged; fewer than 32 bytes fail with
// "encrypted file too short".
base::Result<DecryptedFile> decryptFileData(std::string_view stored,
                                            std::string_view key_material_b64);

}  // namespace ferrovane::ltsm
