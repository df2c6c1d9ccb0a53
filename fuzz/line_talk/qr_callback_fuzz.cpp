// The QR code's callback URL, as the service sends it, rewritten with the login key. Whatever is
// accepted comes out as a URL that parses, keeps everything but the query as it was, carries
// exactly one "secret" and one "e2eeVersion", and rewrites to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "base/url.h"
#include "lineproto/line/qr_login.h"

using namespace ferrovane;

namespace {

constexpr char kKeyHex[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// The URL up to its query, and its fragment (with "#"), as the rewrite keeps them.
std::pair<std::string_view, std::string_view> Outside(std::string_view url) {
  std::string_view fragment;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  return {url.substr(0, url.find('?')), fragment};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto out = line::CallbackWithSecret(in, kKeyHex);
  if (!out.ok()) {
    if (out.error().Text() != "QR login returned an invalid callback URL") std::abort();
    return 0;
  }
  if (!base::ParseUrl(*out).ok()) std::abort();
  if (Outside(*out) != Outside(in)) std::abort();
  std::string_view query = *out;
  query = query.substr(0, query.find('#'));
  query = query.substr(query.find('?') + 1);
  static const std::string secret =
      "secret=" + base::QueryEscape(base::Base64Encode(*base::HexDecode(kKeyHex)));
  std::string amp = "&" + std::string(query) + "&";
  if (Count(amp, "&" + secret + "&") != 1 || Count(amp, "&secret=") != 1) std::abort();
  if (Count(amp, "&e2eeVersion=1&") != 1 || Count(amp, "&e2eeVersion=") != 1) std::abort();
  auto again = line::CallbackWithSecret(*out, kKeyHex);
  if (!again.ok() || *again != *out) std::abort();
  return 0;
}
