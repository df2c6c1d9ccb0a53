// Internals of the engine shared by engine.cpp (HTTP transfers) and duplex.cpp (duplex streams).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/engine.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct nghttp2_session;

namespace ferrovane::net::detail {

// The queue of work for the engine thread. It outlives the engine (callbacks of contexts may
// still post after the engine has gone); posting then does nothing.
struct Mailbox {
  std::mutex mu;
  std::vector<std::function<void(Engine::Impl&)>> ops;
  CURLM* multi = nullptr;
  bool closed = false;
  // The loop is in (or about to enter) its wait and must be woken for new work; while it runs,
  // it takes up queued work before it waits again by itself.
  bool sleeping = false;
  uint64_t wakeups = 0;

  // Queues fn for the engine thread and wakes it when it waits; false when the engine has stopped.
  bool Post(std::function<void(Engine::Impl&)> fn);
};

// Binds a request to its context and the client's time limit. The caller side owns it.
struct Deadline {
  Context parent;
  Context ctx;  // parent, or a child with the client's time limit
  base::CancelFunc cancel;
  uint64_t done_id = 0;
  std::atomic<bool> released{false};

  // ctx with the time limit applied; fn(reason) is called once when it ends, with the parent's
  // error, or with no error when the time limit passed (the caller knows the phase).
  void Arm(const Context& parent_ctx, Duration timeout, std::function<void(Error)> fn);
  // Withdraws the callback and frees the timer; idempotent.
  void Release();
};

// The client's time limit passed, while awaiting headers or while reading the body.
const Error& ClientTimeout(bool reading_body);

// The code of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"), and of a bare status: exactly
// three digits, or the error of a malformed response.
Result<int> ParseStatusLine(std::string_view line);
Result<int> ParseStatusCode(std::string_view code);

// The error a transport failure gets: `Post "url": detail`, carrying TransportError and causes.
Error TransportFailure(const Request& req, std::string_view detail, int curl_code,
                       std::vector<Error> causes = {});

struct Transfer {
  std::shared_ptr<Mailbox> mb;
  Request req;
  bool whole = false;  // the body is read in one piece (no pausing)
  Deadline deadline;
  // The client's time limit, kept by the engine loop itself when the context runs on the system
  // clock (no timer per request).
  bool has_deadline = false;
  std::chrono::steady_clock::time_point deadline_at;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  int pending_status = 0;
  Headers pending_headers;
  bool cap_exceeded = false;
  Error malformed;  // why the response could not be read
  int64_t received = 0;
  bool in_multi = false;
  std::atomic<size_t>* paused_count = nullptr;  // the engine's, counted under mu

  // Shared, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool headers_ready = false;
  int status = 0;
  Headers headers;
  std::string buf;
  size_t off = 0;
  bool done = false;
  Error err;
  bool paused = false;
  bool unpause_posted = false;
};

struct DuplexState {
  std::shared_ptr<Mailbox> mb;
  Request req;
  std::string host;  // without brackets
  std::string port;
  std::string authority;
  std::string path;
  Deadline deadline;

  // Shared, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool headers_ready = false;
  int status = 0;
  Headers headers;
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  std::string out;
  size_t out_off = 0;
  bool write_closed = false;
  bool stream_closed = false;  // the HTTP/2 stream is gone: writes fail
  bool ended = false;          // nothing more will move in either direction
  Error err;                   // why it ended (empty after a clean end of both sides)
  size_t unreported = 0;       // bytes read by the caller and not yet handed back to flow control
  bool consume_posted = false;
  bool resume_posted = false;

  // Engine thread only.
  enum class Phase { kConnecting, kHandshake, kOpen, kDone } phase = Phase::kConnecting;
  CURLM* pm = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::map<curl_socket_t, int> socks;  // libcurl's wishes while connecting
  bool timer_armed = false;
  std::chrono::steady_clock::time_point timer_at;
  curl_socket_t fd = CURL_SOCKET_BAD;
  ssl_st* ssl = nullptr;
  std::chrono::steady_clock::time_point handshake_deadline;
  bool ssl_wants_write = false;
  nghttp2_session* session = nullptr;
  int32_t stream_id = -1;
  int pending_status = 0;
  Headers pending_headers;
  std::string wbuf;  // HTTP/2 bytes not yet taken by TLS
  bool deferred = false;
  bool kick = false;  // drive on the next loop turn
};

// libcurl's header and body callbacks of a transfer (user: the Transfer), on the engine thread.
size_t OnHeader(char* data, size_t size, size_t n, void* user);
size_t OnBody(char* data, size_t size, size_t n, void* user);

// Every certificate of a PEM file (the caller frees them); fails when there is none.
Result<std::vector<x509_st*>> LoadCerts(const std::string& path);

// The HTTP/2 client session of d with the stream's callbacks and settings, its request
// submitted (d.stream_id); an nghttp2 error code when submitting failed.
int OpenH2Session(DuplexState& d);

}  // namespace ferrovane::net::detail

namespace ferrovane::net {

struct Engine::Impl {
  EngineOptions opt;
  std::vector<x509_st*> extra_certs;
  ssl_ctx_st* duplex_tls = nullptr;
  CURLM* multi = nullptr;
  std::shared_ptr<detail::Mailbox> mb;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> n_transfers{0};
  std::atomic<size_t> n_streams{0};
  std::atomic<size_t> n_paused{0};
  std::atomic<uint64_t> n_connects{0};

  // Engine thread only.
  std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> transfers;
  std::vector<CURL*> free_easy;
  size_t deadlines = 0;  // transfers in the loop with has_deadline
  std::vector<std::shared_ptr<detail::DuplexState>> duplexes;

  ~Impl();
  void Loop();
  void Start(const std::shared_ptr<detail::Transfer>& t);
  void Abort(const std::shared_ptr<detail::Transfer>& t, const Error& why);
  void Finish(detail::Transfer& t, Error err);
  void Reap();
  // Ends transfers whose time limit has passed; lowers timeout_ms to the next limit.
  void ExpireDeadlines(long& timeout_ms);
  // Proxy, time-outs, keep-alive and trust settings shared by every handle.
  void ApplyConnectionOptions(CURL* easy);

  // duplex.cpp
  Error InitDuplexTLS();
  void StartDuplex(const std::shared_ptr<detail::DuplexState>& d);
  void CollectDuplexFds(detail::DuplexState& d, std::vector<curl_waitfd>& fds, long& timeout_ms);
  void DriveDuplex(detail::DuplexState& d, short revents);
  void EndDuplex(detail::DuplexState& d, Error why);
};

}  // namespace ferrovane::net
