// Opening sealed messages (formats 1 and 2), unwrapping group keys and the login key chain, on
// hostile bytes, through the key runner as the account uses it (a long-lived runner, its reused
// contexts and buffers) and with the channel of the reference vectors, so that their seeds open.
//
// Byte 0 picks the operation (modulo 5) and, with bit 7, hands the rest to the runner as its
// base64 text instead of encoding it. Operation 1 gives a format-1 message the tag its
// ciphertext needs, so that hostile ciphertext reaches decryption and the padding check.
// Whatever opens must be exactly what sealing gives for the same salt and nonce.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "fixed_random.h"
#include "lineproto/gen/exported_key.h"
#include "lineproto/gen/runner.h"
#include "lineproto/ltsm/ltsm.h"
#include "lineproto/ltsm/primitives.h"

using namespace ferrovane;

namespace {

// The channel of ltsm.json and the login and server keys of its key chains.
constexpr char kOwnPrivate[] = "608f9b8d47d9993e1556aadcd19eaa8c30527714389a8d652437bf6d27dedc57";
constexpr char kPeerPublic[] = "83b043fdd75626af1a70e5fc12ef83b8501353d1d29ed0242569e71396c2ea28";
constexpr char kLoginPrivate[] = "88cb084239ecc927b57879658fa15d2048402cac3583064c5e2ac89e9f738747";
constexpr char kServerPublicB64[] = "nxgM8z5Wi+DlmPH0m4mSW1ZVNIztbpkgEGHC6Fn7R1w=";

std::string Unhex(std::string_view hex) {
  auto r = base::HexDecode(hex);
  if (!r.ok()) std::abort();
  return *r;
}

using fuzzing::FixedRandom;

struct Setup {
  gen::Runner runner;
  gen::Handle channel = 0;
  std::unique_ptr<ltsm::Channel> plain;  // the same channel outside the runner
};

Setup& Fixture() {
  static Setup* s = [] {
    auto* s = new Setup;
    std::string priv = Unhex(kOwnPrivate);
    auto pub = ltsm::PublicKeyFromPrivate(priv);
    auto key = s->runner.KeyLoad(gen::encodeExportedKey(1, 1, ltsm::Key32::From(priv), *pub));
    if (!key.ok()) std::abort();
    auto ch = s->runner.ChannelCreate(*key, base::Base64Encode(Unhex(kPeerPublic)));
    if (!ch.ok()) std::abort();
    s->channel = *ch;
    auto plain = ltsm::NewChannel(priv, Unhex(kPeerPublic));
    if (!plain.ok()) std::abort();
    s->plain = std::make_unique<ltsm::Channel>(*plain);
    return s;
  }();
  return *s;
}

uint32_t BE32(std::string_view& in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v = v << 8 | (in.empty() ? 0 : static_cast<uint8_t>(in[0]));
    if (!in.empty()) in.remove_prefix(1);
  }
  return v;
}

std::string_view Counted(std::string_view& in) {
  if (in.empty()) return {};
  size_t n = std::min<size_t>(static_cast<uint8_t>(in[0]), in.size() - 1);
  std::string_view out = in.substr(1, n);
  in.remove_prefix(1 + n);
  return out;
}

void OpenV1(Setup& s, std::string_view sealed, bool raw) {
  auto r = s.runner.ChannelDecryptV1(s.channel, 1, 2,
                                     raw ? std::string(sealed) : base::Base64Encode(sealed));
  if (!r.ok() || raw) return;
  FixedRandom salt{std::string(sealed.substr(0, 8))};
  auto again = s.plain->EncryptV1(r->Plaintext, salt);
  if (!again.ok() || *again != sealed) std::abort();
}

void OpenV1Tagged(Setup& s, std::string_view in) {
  if (in.size() < 8) return;
  std::string sealed(in);
  auto key = ltsm::deriveKeyV1(s.plain->SharedSecret(), sealed.substr(0, 8));
  auto tag = ltsm::computeMACv1(*key, std::string_view(sealed).substr(8));
  if (!tag.ok()) std::abort();
  sealed.append(reinterpret_cast<const char*>(tag->data()), tag->size());
  OpenV1(s, sealed, false);
}

void OpenV2(Setup& s, std::string_view in, bool raw) {
  std::string recipient(Counted(in)), sender(Counted(in));
  int64_t sender_key = BE32(in), receiver_key = BE32(in), content_type = BE32(in);
  auto r = s.runner.ChannelDecryptV2(s.channel, recipient, sender, sender_key, receiver_key,
                                     content_type, raw ? std::string(in) : base::Base64Encode(in));
  if (!r.ok() || raw) return;
  if (in.size() < 28) std::abort();
  uint64_t sequence = 0;
  for (int i = 16; i < 24; ++i) sequence = sequence << 8 | static_cast<uint8_t>(in[i]);
  FixedRandom salt_nonce{std::string(in.substr(0, 16)) + std::string(in.substr(24, 4))};
  auto again = s.plain->EncryptV2(recipient, sender, sender_key, receiver_key, content_type,
                                  sequence, r->Plaintext, salt_nonce);
  if (!again.ok() || *again != in) std::abort();
}

void UnwrapGroupKey(Setup& s, std::string_view wrapped, bool raw) {
  auto h = s.runner.ChannelUnwrapGroupSharedKey(
      s.channel, raw ? std::string(wrapped) : base::Base64Encode(wrapped));
  if (h.ok()) s.runner.KeyDestroy(*h);
  if (raw) return;
  auto key = s.plain->UnwrapGroupSharedKey(wrapped);
  if (key.ok() != h.ok()) std::abort();
  if (!key.ok()) return;
  if (wrapped.size() != 32 && wrapped.size() != 48) std::abort();
  auto again = s.plain->WrapGroupSharedKey(key->view());
  if (!again.ok() || again->substr(0, wrapped.size()) != wrapped) std::abort();
}

void UnwrapKeyChain(std::string_view encrypted, bool raw) {
  gen::Runner runner(std::make_shared<FixedRandom>(Unhex(kLoginPrivate)));
  if (!runner.GenerateE2EESecret().ok()) std::abort();
  auto keys = runner.LoginUnwrapKeyChain(
      kServerPublicB64, raw ? std::string(encrypted) : base::Base64Encode(encrypted));
  if (!keys.ok()) {
    if (keys.error().Text().empty()) std::abort();
    return;
  }
  if (keys->empty()) std::abort();
  for (const gen::UnwrappedKey& k : *keys) {
    auto id = runner.KeyGetID(k.KeyID);
    if (!id.ok() || *id != k.RawKeyID) std::abort();
    if (!gen::decodeExportedKey(k.Exported).ok()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& s = Fixture();
  const bool raw = (data[0] & 0x80) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch ((data[0] & 0x7f) % 5) {
    case 0:
      OpenV1(s, in, raw);
      break;
    case 1:
      OpenV1Tagged(s, in);
      break;
    case 2:
      OpenV2(s, in, raw);
      break;
    case 3:
      UnwrapGroupKey(s, in, raw);
      break;
    default:
      UnwrapKeyChain(in, raw);
      break;
  }
  return 0;
}
