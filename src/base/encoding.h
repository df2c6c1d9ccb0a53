// Base64 (standard and URL-safe, padded and unpadded) and hexadecimal codecs. Bytes travel in
// std::string. Decoding errors use the texts of Go's encoding packages, which error texts embed.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrovane::base {

enum class Base64 {
  kStd,     // "+/" with "=" padding
  kStdRaw,  // "+/" without padding
  kUrl,     // "-_" with "=" padding
  kUrlRaw,  // "-_" without padding
};

std::string Base64Encode(std::string_view data, Base64 variant = Base64::kStd);
// Fails with "illegal base64 data at input byte N". Carriage returns and newlines are skipped.
Result<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);

std::string HexEncode(std::string_view data);  // lower case
// Fails with "encoding/hex: invalid byte: U+0067 'g'" or "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace ferrovane::base
