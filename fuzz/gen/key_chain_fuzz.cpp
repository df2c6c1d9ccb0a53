// Key-chain plaintexts: the fuzzed bytes are sealed for a runner's login key, so that its
// channel decrypts them to exactly those bytes, and unwrapped. Never a crash; every key that
// comes back loads again from its exported form.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "lineproto/gen/runner.h"
#include "lineproto/ltsm/ltsm.h"
#include "lineproto/ltsm/primitives.h"

using namespace ferrovane;

namespace {

// The login key pair's private half, then zero PIN draws.
class FixedRandom : public ltsm::RandomSource {
 public:
  base::Error Fill(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(pos_ < 32 ? 0x40 + pos_ : 0);
    pos_ += n;
    return {};
  }

 private:
  size_t pos_ = 0;
};

struct Setup {
  std::string server_b64;
  std::unique_ptr<ltsm::Channel> server_side;
};

const Setup& Fixture() {
  static const Setup setup = [] {
    Setup s;
    std::string server_priv(32, '\x21');
    auto server_pub = ltsm::PublicKeyFromPrivate(server_priv);
    s.server_b64 = base::Base64Encode(ltsm::View(*server_pub));
    FixedRandom random;
    auto login = ltsm::GenerateKeyPair(random);
    auto ch = ltsm::NewChannel(server_priv, ltsm::View(login->public_key));
    s.server_side = std::make_unique<ltsm::Channel>(*ch);
    return s;
  }();
  return setup;
}

// AES-256-CBC with PKCS#7 under the channel's empty-salt key and IV: what the service sends.
std::string Seal(const ltsm::Channel& ch, std::string_view plain) {
  auto k0 = ltsm::deriveKeyV1(ch.SharedSecret(), {});
  auto iv0 = ltsm::deriveIVV1(ch.SharedSecret(), {});
  std::string out(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k0->data(), iv0->data());
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = Fixture();
  std::string_view plain(reinterpret_cast<const char*>(data), size);
  gen::Runner runner(std::make_shared<FixedRandom>());
  if (!runner.GenerateE2EESecret().ok()) std::abort();
  std::string encrypted = base::Base64Encode(Seal(*s.server_side, plain));
  auto keys = runner.LoginUnwrapKeyChain(s.server_b64, encrypted);
  if (!keys.ok()) {
    if (keys.error().Text().empty()) std::abort();
    return 0;
  }
  if (keys->empty()) std::abort();
  gen::Runner check;
  for (const gen::UnwrappedKey& k : *keys) {
    if (k.RawKeyID < 1) std::abort();
    auto h = check.KeyLoad(k.Exported);
    if (!h.ok()) std::abort();
    auto id = check.KeyGetID(*h);
    if (!id.ok() || *id != k.RawKeyID) std::abort();
    auto pub_a = runner.KeyGetPublic(k.KeyID);
    auto pub_b = check.KeyGetPublic(*h);
    if (!pub_a.ok() || !pub_b.ok() || *pub_a != *pub_b) std::abort();
  }
  return 0;
}
