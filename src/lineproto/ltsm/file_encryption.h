// The media file encryption format of encrypted chats: per-file key material (32 random bytes,
// carried as standard base64) expanded by HKDF-SHA256 (no salt, info "FileEncryption") into an
// AES-256-CTR key, an HMAC-SHA256 key and a 12-byte nonce. A stored object is the CTR
// ciphertext followed by the HMAC of the ciphertext (32 bytes).
#pragma once

#include <functional>
#include <memory>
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

// Receives the plaintext of a stored object piece by piece; an error stops the decryption.
using PlaintextSink = std::function<base::Error(std::string_view piece)>;
// The largest piece a sink is handed.
inline constexpr size_t kFilePieceSize = 256 * 1024;

// decryptFileData for an object that arrives in pieces (a download), so that it is never held
// whole: each piece is checked and decrypted as it comes, its plaintext handed on at once, and
// only the last 32 bytes seen are kept back as the possible MAC. The plaintext handed on is
// unchecked until Finish says that the MAC matched: the receiver must keep it provisional.
class FileDecrypter {
 public:
  // A key-material decoding error is returned unchanged.
  static base::Result<FileDecrypter> New(std::string_view key_material_b64);
  FileDecrypter(FileDecrypter&&) noexcept;
  FileDecrypter& operator=(FileDecrypter&&) noexcept;
  ~FileDecrypter();

  // The next bytes of the stored object; plaintext goes to sink in pieces of at most
  // kFilePieceSize bytes.
  base::Error Update(std::string_view stored, const PlaintextSink& sink);
  // Whether the MAC matched; "encrypted file too short" when fewer than 32 bytes came.
  base::Result<bool> Finish();

 private:
  struct State;
  explicit FileDecrypter(std::unique_ptr<State> s);
  base::Error Decrypt(std::string_view cipher, const PlaintextSink& sink);
  std::unique_ptr<State> s_;
};

}  // namespace ferrovane::ltsm
