/*
 * Turns the start-up options into one checked TransportConfig and then into the HTTP engine.
 * newTransport passes the proxy to parseProxy and the four base URLs to parseBaseURL, reads the CA
 * file, and returns at the first failure, so no half-checked record gets out. startTransport
 * checks nothing itself: it copies the record into the engine's options and relies on the scheme
 * and port limits that parseProxy enforced. No state is shared between calls.
 */
#include "bridge/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/format.h"
#include "base/url.h"
#include "bridge/store.h"
#include "net/engine.h"

namespace ferrovane::bridge {

base::Result<std::optional<ProxyConfig>> parseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<ProxyConfig>{};
  base::Result<base::Url> u = base::ParseUrl(proxy);
  if (!u.ok()) return base::Errorf("proxy: {}", base::W(u.error()));
  ProxyConfig p;
  p.URL = proxy;
  p.Scheme = u->scheme;
  if (p.Scheme != "http" && p.Scheme != "https" && p.Scheme != "socks5" && p.Scheme != "socks5h") {
    return base::Error::New("proxy: unsupported scheme " + base::Quote(p.Scheme));
  }
  p.Host = u->Hostname();
  if (p.Host.empty()) return base::Error::New("proxy: missing host");
  std::string port = u->Port();
  if (port.empty()) {
    p.Port = p.socks() ? 1080 : (p.Scheme == "https" ? 443 : 80);
  } else {
    // A number too large for int is reported through ec, while one that fits but is no port, such
    // as 0 or 70000, falls to the range test.
    auto res = std::from_chars(port.data(), port.data() + port.size(), p.Port);
    if (res.ec != std::errc() || p.Port < 1 || p.Port > 65535) {
      return base::Error::New("proxy: invalid port " + base::Quote(port));
    }
  }
  p.HasUser = u->hasUser;
  p.Username = u->username;
  p.Password = u->password;
  return std::optional<ProxyConfig>(std::move(p));
}

base::Result<std::string> parseBaseURL(const std::string& name, const std::string& url) {
  base::Result<base::Url> u = base::ParseUrl(url);
  if (!u.ok()) return base::Errorf("{}: {}", name, base::W(u.error()));
  // The '#' is sought in the raw text, so even an empty fragment is refused. User info is refused
  // too, and the message shows the URL redacted because it may hold a password.
  if ((u->scheme != "http" && u->scheme != "https") || !u->opaque.empty() ||
      u->Hostname().empty() || !u->rawQuery.empty() || url.find('#') != std::string::npos ||
      u->hasUser) {
    return base::Error::New(fmt::format("{}: not an absolute http or https base URL: {}", name,
                                        base::Quote(base::RedactedUrl(url))));
  }
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<TransportConfig> newTransport(const std::string& proxy, const Endpoints& bases,
                                           const std::string& caFile) {
  TransportConfig tc;
  FV_ASSIGN_OR_RETURN(tc.Proxy, parseProxy(proxy));
  FV_ASSIGN_OR_RETURN(tc.Bases.Gateway, parseBaseURL("--gateway", bases.Gateway));
  FV_ASSIGN_OR_RETURN(tc.Bases.OBS, parseBaseURL("--obs", bases.OBS));
  FV_ASSIGN_OR_RETURN(tc.Bases.ProfileCDN, parseBaseURL("--profile-cdn", bases.ProfileCDN));
  FV_ASSIGN_OR_RETURN(tc.Bases.StickerCDN, parseBaseURL("--sticker-cdn", bases.StickerCDN));
  if (!caFile.empty()) {
    int fd = ::open(caFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return base::Error::New(fmt::format("--ca-file: open {}: {}", caFile, errnoText(errno)));
    }
    std::string pem;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may overwrite errno, so the error of the read is kept first.
        int err = errno;
        ::close(fd);
        return base::Error::New(fmt::format("--ca-file: read {}: {}", caFile, errnoText(err)));
      }
      if (n == 0) break;
      pem.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Only the marker is looked for; whether the certificate parses is not checked here. An empty
    // file fails this test too.
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return base::Error::New(fmt::format("--ca-file: {} holds no PEM certificate", caFile));
    }
    tc.CAFile = caFile;
    tc.CAPem = std::move(pem);
  }
  return tc;
}

base::Result<std::shared_ptr<net::Engine>> startTransport(const TransportConfig& tr) {
  net::EngineOptions o;
  if (tr.Proxy) {
    const ProxyConfig& p = *tr.Proxy;
    net::ProxyConfig np;
    if (p.Scheme == "http") np.scheme = net::ProxyScheme::kHTTP;
    if (p.Scheme == "https") np.scheme = net::ProxyScheme::kHTTPS;
    if (p.Scheme == "socks5") np.scheme = net::ProxyScheme::kSOCKS5;
    if (p.Scheme == "socks5h") np.scheme = net::ProxyScheme::kSOCKS5H;
    np.host = p.Host;
    // The narrowing loses nothing: parseProxy let only 1 to 65535 through.
    np.port = static_cast<uint16_t>(p.Port);
    if (p.HasUser) np.user = p.Username;
    np.password = p.Password;
    o.proxy = std::move(np);
  }
  o.ca_file = tr.CAFile;
  o.max_idle_connections = TransportConfig::kMaxIdleConns;
  o.connect_timeout = TransportConfig::kDialTimeout;
  o.keepalive_interval = TransportConfig::kKeepAlive;
  o.idle_timeout = TransportConfig::kIdleConnTimeout;
  return net::Engine::New(std::move(o));
}

}  // namespace ferrovane::bridge
