// The gateway transport: one HTTPS POST per Thrift call, with the device's identity headers, the
// reply decoded into a generic struct and declared service exceptions turned into typed errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "lineproto/line/errors.h"
#include "lineproto/thrift/value.h"
#include "net/engine.h"

namespace ferrovane::line {

// The encoding of a call: 3 is the binary protocol; anything else the compact protocol (4).
using ThriftProtocol = int;
inline constexpr ThriftProtocol kProtocolBinary = 3;
inline constexpr ThriftProtocol kProtocolCompact = 4;

// LINE's real gateway; the endpoint options override it.
inline constexpr char kGatewayBaseURL[] = "https://legy.line-apps.com";

// LINE's real object storage; the endpoint options override it.
inline constexpr char kOBSBaseURL[] = "https://obs.line-apps.com";

// The overall time limit of the gateway client NewClient makes.
inline constexpr std::chrono::seconds kDefaultCallTimeout{30};

// Gateway reply bodies beyond this are refused unread: no real reply comes near it, and a
// decoded reply takes many times its wire size.
inline constexpr int64_t kMaxReplyBytes = 8 << 20;

struct DeviceProfile {
  std::string Name;
  std::string AppVersion;
  std::string SystemName;
  std::string SystemVersion;
  std::string ModelName;
  std::string AuthPath;
  ThriftProtocol AuthProtocol = kProtocolCompact;
  std::string PageInfoApp;

  // Name, AppVersion, SystemName and SystemVersion joined by tabs.
  std::string ApplicationHeader() const;
  // "Line/" + AppVersion.
  std::string UserAgent() const;
};

// The identity this client presents by default.
const DeviceProfile& DefaultDeviceProfile();

// A plain HTTP failure; its text is the text given.
struct HTTPError {
  int StatusCode = 0;
  std::string text;
};
base::Error newHTTPError(int status, std::string text);
// StatusCode of the first HTTPError in the chain, else 0.
int HTTPStatusCode(const base::Error& err);

// Base-10 signed 64-bit number after trimming white space; 0 when it does not parse.
int64_t parseInt64String(std::string_view s);

// The last object-storage token and the moment after which it must not be used; shared by the
// clients of one account. The store ties a token to the access token it was fetched with, so the
// cache remembers that access token too.
class OBSTokenCache {
 public:
  explicit OBSTokenCache(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}
  // The token when it is set and not expired.
  std::optional<std::string> get() const;
  // The same, only when it was fetched with this access token: a fetch that was under way
  // while the access token was refreshed must not outlive the refresh.
  std::optional<std::string> get(std::string_view accessToken) const;
  void set(std::string token, base::WallTime expiry, std::string accessToken = "");
  void Invalidate();
  base::Clock& clock() const { return *clock_; }

 private:
  base::Clock* clock_;
  mutable std::mutex mu_;
  std::string token_;
  std::string access_;
  base::WallTime expiry_{};
};

class LoginAttempt;  // the QR and password login protocols own it

// One client per account or login attempt. Owners fill the fields before sharing the client and
// leave them alone afterwards; a changed token means a new client.
struct Client {
  // When present, calls made without a context run under the attempt's own context, so that
  // cancelling the attempt ends them.
  std::shared_ptr<line::LoginAttempt> LoginAttempt;
  DeviceProfile Device;    // the default profile is used when Name is empty
  std::string BaseURL;     // empty: the built-in gateway
  std::string OBSBaseURL;  // empty: the built-in object storage
  // Gateway calls and object storage, both over the process's one shared transport (so that
  // the proxy and the trust anchors apply). A call without HTTPClient is a programming error
  // and fails at once.
  net::Client HTTPClient;
  net::Client OBSClient;
  std::string AccessToken;
  std::shared_ptr<line::OBSTokenCache> OBSTokenCache;
  std::function<void(const std::string&)> OnNextAccessToken;  // may be unset

  const DeviceProfile& device() const;
  std::string baseURL() const;
  std::string obsBaseURL() const;
  base::Context requestContext() const;
  // Sets the identity headers for a request with the given HTTP method.
  void setLEGYHeaders(net::Request& req, std::string_view method, bool access) const;

  // One Thrift call: POST to baseURL() + path. extra_headers: a non-empty value sets that
  // header, an empty value removes it. timeout > 0 replaces the client's overall time limit.
  base::Result<thrift::Struct> callThrift(const base::Context& ctx, std::string_view path,
                                          ThriftProtocol protocol, std::string_view method,
                                          const thrift::FieldList& fields,
                                          const std::map<std::string, std::string>& extra_headers,
                                          base::Duration timeout) const;
  // The Talk service: "/S4", compact, no extra headers, no timeout.
  base::Result<thrift::Struct> callTalk(const base::Context& ctx, std::string_view method,
                                        const thrift::FieldList& fields) const;
  // The authentication service of the device, always without the access token.
  base::Result<thrift::Struct> callAuth(const base::Context& ctx, std::string_view method,
                                        const thrift::FieldList& fields) const;
};

// A client with the default profile, a 30-second gateway client, an object-storage client without
// time limit, the token and a new token cache, on the given (the process's shared) transport.
Client NewClient(std::shared_ptr<net::Engine> transport, std::string access_token);

// The typed error of a declared exception (exception may be null: none or not a struct).
base::Error decodeThriftException(std::string_view path, std::string_view method,
                                  const thrift::Struct* exception);

// The process-wide push-stream client (no overall time limit); invalid (every request fails)
// until SetSSETransport has given it the shared transport.
net::Client SSEClient();
// Replaces the push-stream client by one over the given transport, without time limit; null
// releases the transport (the client is invalid again).
void SetSSETransport(std::shared_ptr<net::Engine> transport);

}  // namespace ferrovane::line
