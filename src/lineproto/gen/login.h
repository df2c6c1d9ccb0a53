// The steps of LINE's E2EE login that the runner performs, exposed for the reference vectors.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "lineproto/ltsm/ltsm.h"
#include "lineproto/ltsm/random.h"

namespace ferrovane::gen {

// Six decimal digits from 4-byte big-endian draws; draws above 4293999999 are thrown away so
// that every PIN is equally likely.
base::Result<std::string> generateLoginPIN(ltsm::RandomSource& random);

// base64 of the two 16-byte halves of the login public key, each encrypted alone with the raw
// AES-256 block function under SHA-256 of the PIN's digits.
base::Result<std::string> buildLoginSecret(std::string_view pin, std::string_view public_key);

// Standard base64 only; the last 32 bytes of the decoded key, re-encoded.
base::Result<std::string> normalizeServerPublicKeyB64(std::string_view text);

}  // namespace ferrovane::gen
