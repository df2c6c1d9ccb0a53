// Content-type sniffing of downloaded bytes: the signature-based detection of the WHATWG MIME
// sniffing standard, in the subset HTTP libraries commonly implement (HTML and XML, PDF and
// PostScript, text byte-order marks, images, audio and video, fonts, archives), falling back to
// "text/plain; charset=utf-8" for text and "application/octet-stream" for anything else.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::base {

// How many leading bytes the detection looks at; later bytes never change the answer.
inline constexpr size_t kSniffLen = 512;

// The media type of data, judged from at most its first kSniffLen bytes.
std::string DetectContentType(std::string_view data);

}  // namespace ferrovane::base
