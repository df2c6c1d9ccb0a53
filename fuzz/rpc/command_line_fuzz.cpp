// The command line and the start-up checks of its values: arguments are the input split at NUL
// bytes. Every outcome is one the process can act on (run, or exit 0 or 2 with a text), and the
// proxy and base URL checkers give settings the transport can use or a failure with its prefix
// that does not show a password.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/options.h"
#include "bridge/transport.h"

using namespace ferrovane;

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Schemes are case-insensitive; a base URL keeps the case it was given in.
bool HasWebScheme(std::string_view url) {
  std::string head(url.substr(0, 8));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return StartsWith(head, "http://") || StartsWith(head, "https://");
}

// A failure that quotes a URL with a password shows it masked: the text never holds the URL's
// ":password@" as given.
void CheckNoPassword(std::string_view url, std::string_view error) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view user_info = authority.substr(0, at);
  size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return;
  std::string needle = ":" + std::string(user_info.substr(colon + 1)) + "@";
  // Judged only where the password's text occurs nowhere else in the URL.
  if (needle == ":xxxxx@" || url.find(needle) != url.rfind(needle)) return;
  if (url.find(needle) != scheme + 3 + colon) return;
  if (error.find(needle) != std::string_view::npos) std::abort();
}

void CheckProxy(const std::string& text) {
  auto p = bridge::parseProxy(text);
  if (!p.ok()) {
    if (!StartsWith(p.error().Text(), "proxy: ")) std::abort();
    CheckNoPassword(text, p.error().Text());
    return;
  }
  if (!p->has_value()) {
    if (!text.empty()) std::abort();
    return;
  }
  const bridge::ProxyConfig& c = **p;
  if (c.Scheme != "http" && c.Scheme != "https" && !c.socks()) std::abort();
  if (c.Host.empty() || c.Port < 1 || c.Port > 65535) std::abort();
  if (!c.HasUser && (!c.Username.empty() || c.Password)) std::abort();
}

void CheckBase(const std::string& text) {
  auto b = bridge::parseBaseURL("--obs", text);
  if (!b.ok()) {
    if (!StartsWith(b.error().Text(), "--obs: ")) std::abort();
    CheckNoPassword(text, b.error().Text());
    return;
  }
  if (!HasWebScheme(*b)) std::abort();
  if (b->back() == '/') std::abort();
  auto again = bridge::parseBaseURL("--obs", *b);
  if (!again.ok() || *again != *b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= in.size();) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  for (const std::string& a : args) {
    CheckProxy(a);
    CheckBase(a);
  }

  bridge::CommandLine cl = bridge::parseCommandLine(args);
  if (!cl.run) {
    if (cl.status != 0 && cl.status != 2) std::abort();
    if (cl.status == 2 && cl.err.empty()) std::abort();
    if (!cl.out.empty() && cl.out != std::string(bridge::kVersion) + "\n") std::abort();
    return 0;
  }
  if (cl.status != 0 || cl.opt.DataDir.empty() || !cl.out.empty() || !cl.err.empty()) std::abort();
  // The CA file is left out: it names a file to read.
  auto tr = bridge::newTransport(cl.opt.Proxy, cl.opt.Bases, "");
  if (!tr.ok()) {
    std::string_view e = tr.error().Text();
    if (!StartsWith(e, "proxy: ") && !StartsWith(e, "--gateway: ") && !StartsWith(e, "--obs: ") &&
        !StartsWith(e, "--profile-cdn: ") && !StartsWith(e, "--sticker-cdn: "))
      std::abort();
    return 0;
  }
  for (const std::string* b :
       {&tr->Bases.Gateway, &tr->Bases.OBS, &tr->Bases.ProfileCDN, &tr->Bases.StickerCDN}) {
    if (b->empty() || b->back() == '/') std::abort();
  }
  if (tr->Proxy.has_value() == cl.opt.Proxy.empty()) std::abort();
  return 0;
}
