// The HTTP engine: one libcurl multi handle driven by one event-loop thread, shared by every HTTP
// client of the process. Clients are cheap views on the engine with their own overall time limit.
// Requests may be submitted from any thread; each is bound to a Context that cancels it.
//
// Every libcurl call that acts on a transfer runs on the engine thread; other threads only queue
// work and wake the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace ferrovane::net {

using base::Context;
using base::Duration;
using base::Error;
using base::Result;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of a header, name compared without regard to case; empty when absent.
std::string_view HeaderValue(const Headers& headers, std::string_view name);

enum class ProxyScheme { kHTTP, kHTTPS, kSOCKS5, kSOCKS5H };

// An already validated proxy. SOCKS5 proxies always get target host names unresolved.
struct ProxyConfig {
  ProxyScheme scheme = ProxyScheme::kHTTP;
  std::string host;  // name or IP literal, IPv6 without brackets
  uint16_t port = 0;
  std::optional<std::string> user;      // authentication when present
  std::optional<std::string> password;  // sent only with a user
};

struct EngineOptions {
  std::optional<ProxyConfig> proxy;
  // PEM file whose certificates are trusted in addition to the system store; empty for none.
  std::string ca_file;
  size_t max_idle_connections = 20;
  Duration connect_timeout = std::chrono::seconds(20);  // TCP connect, proxy and TLS handshake
  Duration keepalive_interval = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(90);
  // Request bodies larger than this go over HTTP/1.1 (libcurl's HTTP/2 upload path is not
  // trustworthy when the send window runs out).
  size_t http1_body_threshold = 4096;
};

// Payload of every error that means the HTTP client could not complete a request: connection,
// name resolution, TLS, proxy, time-out, cancellation while under way.
struct TransportError {
  int curl_code = 0;  // 0 when the failure did not come from libcurl
};

// True when err carries a TransportError anywhere in its chain.
bool IsTransportError(const Error& err);

// "io: read/write on closed pipe": writing into a duplex stream that has been closed.
extern const Error kErrClosedPipe;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order; an empty value sends the header with no value
  std::string body;
  // When set, sent instead of body: a large body that the caller may need again (a retry) is
  // shared with the transfer rather than copied into it.
  std::shared_ptr<const std::string> shared_body;
  // The response body may hold at most this many bytes (the transfer fails beyond); < 0: no cap.
  int64_t max_body_bytes = -1;
  // HTTP/1.1 whatever the body's size (uploads whose size the caller does not want to matter).
  bool http1 = false;
};

// The bytes a request sends.
inline std::string_view RequestBody(const Request& r) {
  return r.shared_body ? std::string_view(*r.shared_body) : std::string_view(r.body);
}

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
};

class Engine;
namespace detail {
struct Transfer;
struct DuplexState;
}  // namespace detail

// A response whose headers have arrived and whose body is read as it comes.
class StreamingResponse {
 public:
  ~StreamingResponse();
  StreamingResponse(const StreamingResponse&) = delete;
  StreamingResponse& operator=(const StreamingResponse&) = delete;

  int status() const;
  const Headers& headers() const;
  std::string_view Header(std::string_view name) const { return HeaderValue(headers(), name); }

  // Up to n bytes of the body; 0 at its end. Blocks until data, the end or a failure.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the body.
  Result<std::string> ReadAll();
  // Abandons the rest of the body (also done by the destructor). Safe from any thread.
  void Close();

 private:
  friend class Client;
  StreamingResponse(std::shared_ptr<Engine> engine, std::shared_ptr<detail::Transfer> t);
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<detail::Transfer> t_;
};

// A full-duplex HTTP/2 exchange: the request body is written while the response body is read.
// It runs on a connection of its own (HTTP/2 framing done here, over a socket that libcurl
// connects, through the proxy when there is one).
class DuplexStream {
 public:
  ~DuplexStream();
  DuplexStream(const DuplexStream&) = delete;
  DuplexStream& operator=(const DuplexStream&) = delete;

  int status() const;
  const Headers& headers() const;
  std::string_view Header(std::string_view name) const { return HeaderValue(headers(), name); }

  // Queues bytes of the request body. Blocks while too much is queued (the peer is not reading);
  // fails with the context's error, or with kErrClosedPipe once the stream is closed.
  Error Write(const Context& ctx, std::string_view data);
  // Queues the bytes when that needs no wait; false, with nothing queued, while too much is
  // queued or once the stream is closed (Write then tells which).
  bool TryWrite(std::string_view data);
  // Ends the request body (END_STREAM after everything queued).
  void CloseWrite();
  // Up to n bytes of the response body; 0 at its end. Blocks until data, the end or a failure.
  Result<size_t> Read(char* buf, size_t n);
  // Ends both directions at once; blocked reads and writes return. Safe from any thread.
  void Close();

 private:
  friend class Client;
  DuplexStream(std::shared_ptr<Engine> engine, std::shared_ptr<detail::DuplexState> s);
  void QueueLocked(std::string_view data);  // the state's lock held
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<detail::DuplexState> s_;
};

// A view on the engine with an overall time limit per request (0: none). The limit covers the
// whole exchange, body included; it is measured on the request context's clock.
class Client {
 public:
  Client() = default;
  explicit Client(std::shared_ptr<Engine> engine, Duration timeout = Duration::zero())
      : engine_(std::move(engine)), timeout_(timeout) {}

  bool valid() const { return engine_ != nullptr; }
  Duration timeout() const { return timeout_; }
  const std::shared_ptr<Engine>& engine() const { return engine_; }
  // The same transport with another time limit.
  Client WithTimeout(Duration timeout) const { return Client(engine_, timeout); }

  // Sends the request; returns once the response headers are there.
  Result<std::unique_ptr<StreamingResponse>> Send(const Context& ctx, Request req) const;
  // Sends the request and reads the whole body.
  Result<Response> Do(const Context& ctx, Request req) const;
  // Opens a full-duplex exchange for an https URL; req.body is queued first. Returns once the
  // response headers are there.
  Result<std::unique_ptr<DuplexStream>> OpenDuplex(const Context& ctx, Request req) const;

 private:
  std::shared_ptr<Engine> engine_;
  Duration timeout_ = Duration::zero();
};

// Checks that a URL can be requested (an absolute http or https URL); the parser's error otherwise.
Error ValidateURL(std::string_view url);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Impl;

  // Starts the event loop. Fails when the CA file cannot be read or holds no certificate.
  static Result<std::shared_ptr<Engine>> New(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineOptions& options() const;

  // Counters for tests and diagnostics.
  struct Stats {
    size_t active_transfers = 0;  // HTTP requests not yet finished
    size_t active_streams = 0;    // duplex streams not yet torn down
    size_t paused_transfers = 0;  // held back until their reader catches up
    uint64_t connections_opened = 0;
    uint64_t loop_wakeups = 0;  // times another thread woke the loop
  };
  Stats GetStats() const;

  Impl& impl() { return *impl_; }

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrovane::net
