// Standard base64 ("+/", padded) for the runner's message path. The results are exactly those of
// base::Base64Encode / base::Base64Decode; well-formed input takes a vectorised path (AVX-512
// VBMI when the processor has it) so that encoding costs little next to the cipher, and anything
// unusual (line breaks, bad characters or padding) is left to the exact decoder, which also
// gives the error text.
#pragma once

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

// The fast path alone, for tests: false when it declines the input.
bool Base64DecodeStdFast(std::string_view text, std::string& buf, size_t* len);

// Whether the vectorised paths are in use on this processor.
bool Base64Vectorised();

}  // namespace ferrovane::gen::detail
