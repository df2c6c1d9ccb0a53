// The settings of the one shared HTTP transport of the process, checked at start-up: the proxy,
// the service's base URLs and an extra trust anchor. The HTTP engine is built from this record.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace ferrovane::net {
class Engine;
}  // namespace ferrovane::net

namespace ferrovane::bridge {

// The service's real base URLs; the paths under them are fixed.
inline constexpr char kDefaultGateway[] = "https://legy.line-apps.com";
inline constexpr char kDefaultOBS[] = "https://obs.line-apps.com";
inline constexpr char kDefaultProfileCDN[] = "https://profile.line-scdn.net";
inline constexpr char kDefaultStickerCDN[] = "https://stickershop.line-scdn.net";

struct ProxyConfig {
  std::string URL;     // as given on the command line
  std::string Scheme;  // "http", "https", "socks5" or "socks5h"
  std::string Host;    // without brackets for IPv6
  int Port = 0;        // 1080 for SOCKS5, 80 for http and 443 for https when the URL names none
  bool HasUser = false;
  std::string Username;
  std::optional<std::string> Password;

  bool socks() const { return Scheme == "socks5" || Scheme == "socks5h"; }
};

struct Endpoints {
  std::string Gateway = kDefaultGateway;
  std::string OBS = kDefaultOBS;
  std::string ProfileCDN = kDefaultProfileCDN;
  std::string StickerCDN = kDefaultStickerCDN;
};

struct TransportConfig {
  std::optional<ProxyConfig> Proxy;  // none: direct connections
  Endpoints Bases;                   // no trailing slash
  std::string CAFile;                // extra trust anchor beside the system store; empty = none
  std::string CAPem;                 // its contents

  // Connection settings of the pool.
  static constexpr bool kHTTP2 = true;
  static constexpr int kMaxIdleConns = 20;  // in total
  static constexpr std::chrono::seconds kTLSHandshakeTimeout{20};
  static constexpr std::chrono::seconds kIdleConnTimeout{90};
  static constexpr std::chrono::seconds kDialTimeout{20};
  static constexpr std::chrono::seconds kKeepAlive{30};
};

// Checks the proxy URL (empty = direct). Failures: "proxy: <parser's text>",
// "proxy: unsupported scheme %q", "proxy: missing host", "proxy: invalid port %q".
base::Result<std::optional<ProxyConfig>> parseProxy(const std::string& proxy);

// Checks one base URL: an absolute http or https URL with a host and no query or fragment.
// name is the option's name, shown in the failure ("--gateway: ...").
base::Result<std::string> parseBaseURL(const std::string& name, const std::string& url);

// The transport's settings from the options; the first failure ends start-up.
base::Result<TransportConfig> newTransport(const std::string& proxy, const Endpoints& bases,
                                           const std::string& caFile);

// The one HTTP engine of the process, built from the checked settings.
base::Result<std::shared_ptr<net::Engine>> startTransport(const TransportConfig& tr);

}  // namespace ferrovane::bridge
