// Message chunks as they arrive from the service: the chunk readers agree with the exact base64
// codec (same bytes, same errors), and opening them one-to-one or as a group message never
// crashes. Input: chunks separated by newlines, optionally after a first line
// "group:<encryptedSharedKey>" that is unwrapped as the chat's group key first. The own key has
// raw id 1, the peer's 2, so that the seeds sealed by the peer open.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/fixed_keys.h"
#include "base/encoding.h"
#include "base/format.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/gen/exported_key.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/ltsm/ltsm.h"

using namespace ferrovane;

namespace {

struct Keys {
  e2ee::Manager mgr;
  Keys() {
    if (mgr.LoadMyKey(fuzzing::MakeFixedKey(fuzzing::kOwnKeyID).exported)) std::abort();
    mgr.RegisterPeerPublicKey(fuzzing::kPeerKeyID,
                              fuzzing::MakeFixedKey(fuzzing::kPeerKeyID).public_b64);
  }
};

void checkAgainstExact(const std::vector<std::string>& chunks) {
  for (const std::string& c : chunks) {
    auto id = e2ee::DecodeKeyID(c);
    auto exact = base::Base64Decode(c);
    if (!exact.ok()) {
      if (id.ok() || id.error().Text() != exact.error().Text()) std::abort();
    } else if (exact->size() != 4) {
      if (id.ok() || id.error().Text() != "invalid key id length") std::abort();
    } else {
      uint32_t v = 0;
      for (unsigned char b : *exact) v = v << 8 | b;
      if (!id.ok() || *id != v) std::abort();
    }
  }
  if (chunks.size() >= 3) {
    std::string want;
    std::string parts[3];
    std::string first_error;
    for (int i = 0; i < 3; ++i) {
      auto d = base::Base64Decode(base::TrimSpace(chunks[i]));
      if (!d.ok()) {
        first_error = d.error().Text();
        break;
      }
      parts[i] = *d;
    }
    auto v1 = e2ee::assembleCipherV1(chunks);
    auto v2 = e2ee::assembleCipher(chunks);
    if (!first_error.empty()) {
      if (v1.ok() || v2.ok() || v1.error().Text() != first_error) std::abort();
    } else {
      if (!v1.ok() || *v1 != parts[0] + parts[1] + parts[2]) std::abort();
      if (!v2.ok() || *v2 != parts[0] + parts[2] + parts[1]) std::abort();
      auto version = e2ee::cipherVersion(chunks);
      if (!version.ok() || *version != (parts[0].size() == 16 ? 2 : 1)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys keys;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<line::E2EEGroupSharedKey> group;
  constexpr std::string_view kGroup = "group:";
  if (input.substr(0, kGroup.size()) == kGroup) {
    size_t nl = input.find('\n');
    std::string_view wrapped =
        input.substr(kGroup.size(), nl == input.npos ? input.npos : nl - kGroup.size());
    line::E2EEGroupSharedKey k;
    k.KeyVersion = 1;
    k.GroupKeyID = fuzzing::kGroupKeyID;
    k.Creator = fuzzing::kPeerMid;
    k.CreatorKeyID = fuzzing::kPeerKeyID;
    k.Receiver = fuzzing::kOwnMid;
    k.ReceiverKeyID = fuzzing::kOwnKeyID;
    k.EncryptedSharedKey = std::string(wrapped);
    group = std::move(k);
    input = nl == input.npos ? std::string_view() : input.substr(nl + 1);
  }
  std::vector<std::string> chunks;
  size_t pos = 0;
  while (pos <= input.size() && chunks.size() < 8) {
    size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) nl = input.size();
    chunks.emplace_back(input.substr(pos, nl - pos));
    pos = nl + 1;
  }
  checkAgainstExact(chunks);
  line::Message m;
  m.From = fuzzing::kPeerMid;
  m.To = fuzzing::kOwnMid;
  m.Chunks = chunks;
  (void)keys.mgr.DecryptMessageV2(m);
  if (group) {
    // A fresh manager each time, so that a group key of one input does not open another's.
    Keys fresh;
    m.To = fuzzing::kGroupMid;
    m.ToType = 2;
    (void)fresh.mgr.UnwrapGroupSharedKey(fuzzing::kGroupMid, *group);
    (void)fresh.mgr.DecryptGroupMessage(m, fuzzing::kGroupMid);
  } else {
    m.To = fuzzing::kGroupMid;
    (void)keys.mgr.DecryptGroupMessage(m, fuzzing::kGroupMid);
  }
  return 0;
}
