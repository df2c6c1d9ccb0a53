// Standard base64 ("+/", padded) for the runner's message path. The results are exactly those of
// base::Base64Encode / base::Base64Decode; well-formed input takes a vectorised path (AVX-512
// VBMI when the processor has it) so that encoding costs little next to the cipher, and anything
// unusual (line breaks, bad characters or padding) is left to the exact decoder, which also
// gives the error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrovane::gen::detail {

std::string Base64EncodeStd(std::string_view data);

// Decodes into buf (grown as needed, never shrunk) and returns a view of the bytes in it.
base::Result<std::string_view> Base64DecodeStdInto(std::string_view text, std::string& buf);

// The same, decoding to buf from offset at and keeping the bytes before it.
base::Result<std::string_view> Base64DecodeStdAt(std::string_view text, std::string& buf,
                                                 size_t at);

// One text of a batch and the offset of its bytes in the shared output.
struct Base64Piece {
  std::string_view text;
  size_t at = 0;
};

// The number of bytes text decodes to when the fast path may take it (a non-empty length that
// is a multiple of 4, with at most two padding signs at the end); SIZE_MAX otherwise. The other
// characters are not looked at.
inline size_t Base64FastDecodedSize(std::string_view text) {
  const size_t n = text.size();
  if (n == 0 || n % 4 != 0) return SIZE_MAX;
  return n / 4 * 3 - (text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0);
}

// The fast path for several texts in one pass (the tables set up once, no per-text call or
// result), for the three chunks of a sealed message. Each piece's bytes go to out + at and nothing
// else is written, so pieces may sit side by side in any order. False when the fast path declines
// any of them; the output is then unspecified and the caller decodes each text the exact way.
bool Base64DecodeStdFastPieces(std::span<const Base64Piece> pieces, char* out);

// The fast path alone, for tests: false when it declines the input.
bool Base64DecodeStdFast(std::string_view text, std::string& buf, size_t* len);

// Whether the vectorised paths are in use on this processor.
bool Base64Vectorised();

}  // namespace ferrovane::gen::detail
