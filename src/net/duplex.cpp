// The full-duplex HTTP/2 stream. libcurl opens the connection (DNS, connect time-out, keep-alive,
// every proxy handshake) with CONNECT_ONLY in a multi handle of its own, so that no other transfer
// can reuse, evict or age out that connection; TLS (ALPN "h2") and the HTTP/2 framing are done
// here with OpenSSL and nghttp2, all on the engine thread. TLS bytes travel through
// curl_easy_send/curl_easy_recv, which also covers a TLS connection to an "https" proxy.
#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "base/url.h"
#include "net/engine_internal.h"

namespace ferrovane::net {

using detail::DuplexState;
using Phase = detail::DuplexState::Phase;

namespace {

// Announced in SETTINGS as the initial window of a stream. OnData never refuses bytes, so this
// window is what bounds the unread body held in memory.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
// Tested before a chunk is appended, so the buffer can pass this size by one chunk.
constexpr size_t kWbufMax = 64 << 10;       // HTTP/2 bytes buffered ahead of TLS
// Tested before data is queued, not after: with 255 KiB waiting, a write of 1 MiB is still taken
// whole, and the next one waits.
constexpr size_t kMaxQueued = 256 << 10;    // request bytes a writer may queue before blocking
// Two reads of 20 KiB cause one report of 40 KiB. A remainder below this size stays unreported,
// which is harmless because it is small beside the 1 MiB stream window.
constexpr size_t kConsumeBatch = 32 << 10;  // read bytes handed back to flow control at once

const Error kErrReadClosed = Error::New("http: read on closed response body");

// OpenSSL's write hook. The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a
// full socket would look like a broken connection.
int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  size_t n = 0;
  CURLcode rc = curl_easy_send(static_cast<CURL*>(BIO_get_data(b)), data, len, &n);
  if (rc == CURLE_OK) {
    *written = n;
    return 1;
  }
  if (rc == CURLE_AGAIN) BIO_set_retry_write(b);
  return 0;
}

// CURLE_OK with zero bytes means the peer has closed. It leaves the retry flag unset, so OpenSSL
// sees an end rather than a reason to wait.
int BioRead(BIO* b, char* data, size_t len, size_t* got) {
  BIO_clear_retry_flags(b);
  size_t n = 0;
  CURLcode rc = curl_easy_recv(static_cast<CURL*>(BIO_get_data(b)), data, len, &n);
  if (rc == CURLE_OK && n > 0) {
    *got = n;
    return 1;
  }
  if (rc == CURLE_AGAIN) BIO_set_retry_read(b);
  return 0;  // end of stream or failure
}

// OpenSSL flushes its BIO during the handshake and takes a zero as failure. Nothing is buffered at
// this level, so a flush has succeeded at once.
long BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* CurlBioMethod() {
  // Built once, on first use, and shared by the BIOs of all streams; what differs per stream is
  // the CURL handle stored as BIO data.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "libcurl connection");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Expects an IPv6 address without brackets, which is how OpenDuplex stores the host. The 16 bytes
// fit the larger of the two address kinds.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The verify result comes first because it names the certificate problem, where the error queue
// has only a general text. ERR_get_error takes the oldest queued entry, so callers clear the queue
// before the SSL call that may fail.
std::string TLSFailure(SSL* ssl) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) {
    return fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
  }
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls: connection closed during handshake";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("tls: {}", buf);
}

// ---- nghttp2 callbacks (engine thread) ----

ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* d = static_cast<DuplexState*>(user);
  // WOULDBLOCK makes nghttp2_session_send stop without an error and keep its remaining frames.
  // DriveDuplex calls it again once TLS has taken bytes from the buffer.
  if (d->wbuf.size() >= kWbufMax) return NGHTTP2_ERR_WOULDBLOCK;
  d->wbuf.append(reinterpret_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

// Collects fields one by one in the pending members, which need no lock because callers never read
// them. OnFrameRecv publishes them when the whole block has arrived.
int OnHeaderField(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                  const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* d = static_cast<DuplexState*>(user);
  if (frame->hd.stream_id != d->stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (d->headers_ready) return 0;  // trailers
  if (n == ":status") {
    Result<int> code = detail::ParseStatusCode(v);
    if (!code.ok()) {
      {
        std::lock_guard lock(d->mu);
        // Recorded before the callback fails, so that this text is kept: DriveDuplex then ends the
        // stream with a general nghttp2 error, and EndDuplex does not replace an earlier one.
        if (!d->err) d->err = detail::TransportFailure(d->req, code.error().Text(), 0);
      }
      return NGHTTP2_ERR_CALLBACK_FAILURE;  // ends the session
    }
    d->pending_status = *code;
  } else if (!n.empty() && n[0] != ':') {
    d->pending_headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* d = static_cast<DuplexState*>(user);
  if (frame->hd.stream_id != d->stream_id) return 0;
  bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    bool publish = false;
    {
      std::lock_guard lock(d->mu);
      // Interim responses are not published. For a 103 followed by a 200, the 103 fails this test
      // and its fields are dropped by the clear below; the 200 then becomes the response. Once
      // headers_ready is set, status and headers are not written again.
      if (!d->headers_ready && d->pending_status >= 200) {
        d->status = d->pending_status;
        d->headers = std::move(d->pending_headers);
        d->headers_ready = true;
        publish = true;
      }
      d->pending_headers.clear();
      // The flag on a HEADERS frame means either a response without a body or trailers after one;
      // both end the body.
      if (end) d->in_eof = true;
    }
    if (publish || end) d->cv.notify_all();
  } else if (frame->hd.type == NGHTTP2_DATA && end) {
    {
      std::lock_guard lock(d->mu);
      d->in_eof = true;
    }
    d->cv.notify_all();
  }
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
           void* user) {
  auto* d = static_cast<DuplexState*>(user);
  if (stream_id != d->stream_id) return 0;
  {
    std::lock_guard lock(d->mu);
    // The buffer starts afresh only when the reader has taken everything. Until then the bytes
    // already read stay in front and in_off skips them.
    if (d->in_off > 0 && d->in_off == d->in.size()) {
      d->in.clear();
      d->in_off = 0;
    }
    d->in.append(reinterpret_cast<const char*>(data), len);
  }
  d->cv.notify_all();
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t code, void* user) {
  auto* d = static_cast<DuplexState*>(user);
  if (stream_id != d->stream_id) return 0;
  {
    std::lock_guard lock(d->mu);
    d->stream_closed = true;
    // A stream that closes after the full response is no error, whatever the code. If the body had
    // not ended, the reader must learn that it was cut short.
    if (!d->in_eof && !d->err) {
      d->err = detail::TransportFailure(
          d->req,
          fmt::format("stream error: stream ID {}; {}", stream_id, nghttp2_http2_strerror(code)),
          0);
    }
  }
  d->cv.notify_all();
  // Makes the next poll return at once, so that DriveDuplex runs again and can end the stream
  // without waiting for the socket.
  d->kick = true;
  return 0;
}

// nghttp2 calls this for the next piece of the request body. With 20,000 bytes queued and a length
// of 16,384, the first call gives 16,384 and the second 3,616. The second also sets the EOF flag
// if the write side is closed; with nothing queued, closing yields an empty final piece.
ssize_t OnDataRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source*, void* user) {
  auto* d = static_cast<DuplexState*>(user);
  size_t k = 0;
  {
    std::lock_guard lock(d->mu);
    size_t avail = d->out.size() - d->out_off;
    if (avail == 0 && !d->write_closed) {
      // After DEFERRED nghttp2 does not ask for this stream's data again until
      // nghttp2_session_resume_data. The tasks posted by QueueLocked and CloseWrite look at this
      // flag to know that they must call it.
      d->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    k = std::min(length, avail);
    std::memcpy(buf, d->out.data() + d->out_off, k);
    d->out_off += k;
    if (d->out_off == d->out.size()) {
      d->out.clear();
      d->out_off = 0;
      if (d->write_closed) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  d->cv.notify_all();  // room for blocked writers
  return static_cast<ssize_t>(k);
}

int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* d = static_cast<DuplexState*>(user);
  if (what == CURL_POLL_REMOVE) {
    d->socks.erase(s);
  } else {
    d->socks[s] = what;
  }
  return 0;
}

int OnTimer(CURLM*, long ms, void* user) {
  auto* d = static_cast<DuplexState*>(user);
  // libcurl passes -1 to cancel its timer.
  d->timer_armed = ms >= 0;
  if (ms >= 0) d->timer_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  return 0;
}

// Takes names already in lower case. The host travels as :authority, and HTTP/2 forbids the
// connection-level fields. The content length is left out because writers may still add to the
// body after the headers are sent.
bool IsHopByHop(std::string_view lower) {
  return lower == "host" || lower == "connection" || lower == "keep-alive" ||
         lower == "proxy-connection" || lower == "transfer-encoding" || lower == "upgrade" ||
         lower == "te" || lower == "content-length";
}

}  // namespace

// Returns 0 or a negative nghttp2 code. Everything submitted here is only queued; the bytes leave
// when DriveDuplex calls nghttp2_session_send.
int detail::OpenH2Session(DuplexState& d) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, OnSend);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderField);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* o = nullptr;
  nghttp2_option_new(&o);
  // Window updates follow what the reader has taken, so a slow reader slows the server.
  nghttp2_option_set_no_auto_window_update(o, 1);
  nghttp2_session_client_new2(&d.session, cbs, &d, o);
  nghttp2_option_del(o);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(d.session, NGHTTP2_FLAG_NONE, settings, 2);
  // Stream 0 stands for the whole connection. The SETTINGS value applies to streams only, so
  // without this call the connection would keep the protocol's default of 65,535 bytes.
  nghttp2_session_set_local_window_size(d.session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  std::vector<std::string> store;
  // Four pseudo-headers plus the request's own, two strings each: 6 request headers reserve 20
  // slots.
  store.reserve(2 * (d.req.headers.size() + 4));
  auto add = [&](std::string n, std::string v) {
    store.push_back(std::move(n));
    store.push_back(std::move(v));
  };
  // HTTP/2 requires the pseudo-headers to come before all regular fields.
  add(":method", d.req.method);
  add(":scheme", "https");
  add(":authority", d.authority);
  add(":path", d.path);
  for (const Header& h : d.req.headers) {
    std::string lower = h.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (IsHopByHop(lower)) continue;
    add(std::move(lower), h.value);
  }
  // The entries point into the stored strings, so they are built only after the last string is in
  // place. nghttp2 copies names and values on submission, so the strings may go when this function
  // returns.
  std::vector<nghttp2_nv> nv;
  for (size_t i = 0; i < store.size(); i += 2) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(store[i].data()),
                            reinterpret_cast<uint8_t*>(store[i + 1].data()), store[i].size(),
                            store[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  // With a data provider the request headers do not end the stream; it stays open for writing
  // until OnDataRead reports EOF.
  prd.read_callback = OnDataRead;
  d.stream_id = nghttp2_submit_request(d.session, nullptr, nv.data(), nv.size(), &prd, &d);
  return d.stream_id < 0 ? d.stream_id : 0;
}

Error Engine::Impl::InitDuplexTLS() {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return Error::New("tls: cannot create a TLS context");
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // The system's folder only, looked up by hash as chains need it, as the engine's transfers do:
  // the default paths would also parse the whole bundle file into this context.
  SSL_CTX_load_verify_dir(c, X509_get_default_cert_dir());
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  // The store takes its own reference, so extra_certs keeps its certificates.
  for (X509* x : extra_certs) X509_STORE_add_cert(store, x);
  // With no callback of our own, a chain that fails verification fails the handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // ALPN lists put a length byte before each name, here 2 for "h2".
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN);
  // Between a blocked SSL_write and its retry, wbuf may grow and move in memory. OpenSSL rejects a
  // retry from another address unless told to accept it. Partial writes let it report each record
  // as soon as it is sent.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  duplex_tls = c;
  return {};
}

void Engine::Impl::StartDuplex(const std::shared_ptr<DuplexState>& d) {
  if (d->phase == Phase::kDone) return;  // ended before it reached the loop
  bool ended;
  {
    std::lock_guard lock(d->mu);
    // Close or the deadline may have set this while the task was queued. They only mark the state,
    // so the phase and the stream count still have to be settled by EndDuplex.
    ended = d->ended;
  }
  // EndDuplex takes the state's lock itself.
  if (ended) {
    EndDuplex(*d, {});
    return;
  }
  duplexes.push_back(d);
  // The trust store is loaded on first use: parsing the system bundle costs tens of milliseconds
  // and megabytes at start-up, before any stream is wanted.
  if (!duplex_tls) {
    if (Error e = InitDuplexTLS()) {
      EndDuplex(*d, detail::TransportFailure(d->req, e.Text(), 0));
      return;
    }
  }
  d->pm = curl_multi_init();
  d->easy = curl_easy_init();
  if (!d->pm || !d->easy) {
    EndDuplex(*d, detail::TransportFailure(d->req, "cannot create a libcurl handle", 0));
    return;
  }
  curl_multi_setopt(d->pm, CURLMOPT_SOCKETFUNCTION, &OnSocket);
  curl_multi_setopt(d->pm, CURLMOPT_SOCKETDATA, d.get());
  curl_multi_setopt(d->pm, CURLMOPT_TIMERFUNCTION, &OnTimer);
  curl_multi_setopt(d->pm, CURLMOPT_TIMERDATA, d.get());
  std::string url = "http://" + d->authority + "/";
  curl_easy_setopt(d->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(d->easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(d->easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // libcurl writes to this buffer for as long as the handle lives, so it sits in the same state as
  // the handle.
  curl_easy_setopt(d->easy, CURLOPT_ERRORBUFFER, d->errbuf);
  ApplyConnectionOptions(d->easy);
  curl_multi_add_handle(d->pm, d->easy);
  int running = 0;
  // Starts the connection: a multi handle driven by sockets does nothing until its first timeout
  // action.
  curl_multi_socket_action(d->pm, CURL_SOCKET_TIMEOUT, 0, &running);
  DriveDuplex(*d, 0);
}

// Adds what this stream waits for to the loop's poll set. The timeout is only ever lowered, since
// other streams may need an earlier wake-up.
void Engine::Impl::CollectDuplexFds(DuplexState& d, std::vector<curl_waitfd>& fds,
                                    long& timeout_ms) {
  auto now = std::chrono::steady_clock::now();
  auto clamp = [&](std::chrono::steady_clock::time_point at) {
    // The cast drops fractions, so one is added to avoid waking early and spinning: 2.7 ms left
    // becomes 3. A time already past is raised to 0 below.
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1);
    timeout_ms = std::max(0L, std::min(timeout_ms, ms));
  };
  switch (d.phase) {
    case Phase::kConnecting:
      for (auto [s, what] : d.socks) {
        short ev = 0;
        if (what & CURL_POLL_IN) ev |= POLLIN;
        if (what & CURL_POLL_OUT) ev |= POLLOUT;
        fds.push_back(curl_waitfd{s, ev, 0});
      }
      if (d.timer_armed) clamp(d.timer_at);
      break;
    case Phase::kHandshake:
      fds.push_back(curl_waitfd{d.fd, static_cast<short>(d.ssl_wants_write ? POLLOUT : POLLIN), 0});
      clamp(d.handshake_deadline);
      break;
    case Phase::kOpen: {
      short ev = POLLIN;
      // An idle socket is nearly always writable, so asking for POLLOUT with nothing to send would
      // keep the loop spinning.
      if (d.ssl_wants_write || !d.wbuf.empty()) ev |= POLLOUT;
      fds.push_back(curl_waitfd{d.fd, ev, 0});
      if (d.kick) timeout_ms = 0;
      break;
    }
    case Phase::kDone:
      break;
  }
}

// Moves the stream as far as it can go without blocking: one call may finish the connect, do the
// handshake and exchange data. It must run on the engine thread without d.mu held, since the
// nghttp2 callbacks take that lock.
void Engine::Impl::DriveDuplex(DuplexState& d, short revents) {
  // Cleared first, because a callback or the round limit below may set it again during this pass.
  d.kick = false;
  if (d.phase == Phase::kConnecting) {
    int running = 0;
    if (revents) {
      std::vector<curl_socket_t> socks;
      // Copied first: curl_multi_socket_action can call OnSocket, which changes the map while it
      // would be walked.
      for (auto& kv : d.socks) socks.push_back(kv.first);
      for (curl_socket_t s : socks) curl_multi_socket_action(d.pm, s, 0, &running);
    }
    if (d.timer_armed && std::chrono::steady_clock::now() >= d.timer_at) {
      // Disarmed before the call, because OnTimer may arm a new time during it, and clearing the
      // flag afterwards would lose that.
      d.timer_armed = false;
      curl_multi_socket_action(d.pm, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    CURLMsg* m = nullptr;
    while ((m = curl_multi_info_read(d.pm, &left))) {
      if (m->msg != CURLMSG_DONE) continue;
      CURLcode rc = m->data.result;
      if (rc != CURLE_OK) {
        std::string detail = d.errbuf[0] ? std::string(d.errbuf) : curl_easy_strerror(rc);
        EndDuplex(d, detail::TransportFailure(d.req, detail, rc));
        return;
      }
      curl_socket_t fd = CURL_SOCKET_BAD;
      curl_easy_getinfo(d.easy, CURLINFO_ACTIVESOCKET, &fd);
      if (fd == CURL_SOCKET_BAD) {
        EndDuplex(d, detail::TransportFailure(d.req, "connection lost after connect", 0));
        return;
      }
      n_connects++;
      d.fd = fd;
      d.timer_armed = false;
      d.ssl = SSL_new(duplex_tls);
      BIO* bio = BIO_new(CurlBioMethod());
      // The BIO only borrows the CURL handle, so EndDuplex has to free the SSL object before the
      // handle.
      BIO_set_data(bio, d.easy);
      SSL_set_bio(d.ssl, bio, bio);
      // Server name indication does not allow addresses, so an IP literal is only checked against
      // the certificate's IP entries. A name is both sent to the server and checked.
      if (IsIPLiteral(d.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(d.ssl), d.host.c_str());
      } else {
        SSL_set_tlsext_host_name(d.ssl, d.host.c_str());
        SSL_set1_host(d.ssl, d.host.c_str());
      }
      SSL_set_connect_state(d.ssl);
      d.phase = Phase::kHandshake;
      // The handshake gets a full connect_timeout of its own, counted from the end of the connect.
      d.handshake_deadline = std::chrono::steady_clock::now() + opt.connect_timeout;
      break;
    }
    if (d.phase != Phase::kHandshake) return;
  }

  if (d.phase == Phase::kHandshake) {
    // SSL_get_error also looks at the thread's error queue, which all streams share here. An entry
    // left by another connection would turn a mere wait into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(d.ssl);
    if (r != 1) {
      int e = SSL_get_error(d.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        d.ssl_wants_write = e == SSL_ERROR_WANT_WRITE;
        if (std::chrono::steady_clock::now() >= d.handshake_deadline)
          EndDuplex(d, detail::TransportFailure(d.req, "net/http: TLS handshake timeout", 0));
        return;
      }
      EndDuplex(d, detail::TransportFailure(d.req, TLSFailure(d.ssl), 0));
      return;
    }
    d.ssl_wants_write = false;
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(d.ssl, &proto, &proto_len);
    // Without a common protocol the length is 0 and the pointer null; testing the length first
    // keeps memcmp away from it.
    if (proto_len != 2 || std::memcmp(proto, "h2", 2) != 0) {
      EndDuplex(d, detail::TransportFailure(d.req, "server did not negotiate HTTP/2 (ALPN h2)", 0));
      return;
    }
    if (int rv = detail::OpenH2Session(d)) {
      EndDuplex(d,
                detail::TransportFailure(d.req, fmt::format("http2: {}", nghttp2_strerror(rv)), 0));
      return;
    }
    d.phase = Phase::kOpen;
  }

  if (d.phase != Phase::kOpen) return;

  // Inbound: drain TLS completely (level-triggered poll cannot see bytes buffered inside libcurl
  // or OpenSSL), in bounded rounds so one busy stream cannot starve the loop.
  char buf[32 << 10];
  int rounds = 0;
  d.ssl_wants_write = false;
  while (true) {
    // At most 64 buffers of 32 KiB, or 2 MiB, are read in one pass. The kick makes the next poll
    // return at once, as the rest may lie in OpenSSL where poll cannot see it.
    if (++rounds > 64) {
      d.kick = true;
      break;
    }
    ERR_clear_error();
    int n = SSL_read(d.ssl, buf, sizeof buf);
    if (n > 0) {
      ssize_t rv = nghttp2_session_mem_recv(d.session, reinterpret_cast<uint8_t*>(buf),
                                            static_cast<size_t>(n));
      if (rv < 0) {
        EndDuplex(d,
                  detail::TransportFailure(
                      d.req, fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))), 0));
        return;
      }
      continue;
    }
    int e = SSL_get_error(d.ssl, n);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_WANT_WRITE) {
      d.ssl_wants_write = true;
      break;
    }
    Error why;
    {
      std::lock_guard lock(d.mu);
      // Once the response has ended, the server may drop the connection without causing an error.
      if (!d.in_eof) {
        why = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL
                  ? detail::TransportFailure(d.req, "unexpected EOF", 0)
                  : detail::TransportFailure(d.req, TLSFailure(d.ssl), 0);
      }
    }
    EndDuplex(d, why);
    return;
  }

  // Outbound: let nghttp2 fill the buffer, hand it to TLS until TLS would block.
  while (true) {
    if (d.wbuf.size() < kWbufMax) {
      int rv = nghttp2_session_send(d.session);
      if (rv != 0) {
        EndDuplex(
            d, detail::TransportFailure(d.req, fmt::format("http2: {}", nghttp2_strerror(rv)), 0));
        return;
      }
    }
    if (d.wbuf.empty()) break;
    ERR_clear_error();
    int n = SSL_write(d.ssl, d.wbuf.data(), static_cast<int>(d.wbuf.size()));
    if (n > 0) {
      // TLS may take only part of the buffer. The rest moves to the front, and the loop lets
      // nghttp2 refill the space.
      d.wbuf.erase(0, static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(d.ssl, n);
    if (e == SSL_ERROR_WANT_WRITE) {
      d.ssl_wants_write = true;
      break;
    }
    if (e == SSL_ERROR_WANT_READ) break;
    EndDuplex(d, detail::TransportFailure(d.req, TLSFailure(d.ssl), 0));
    return;
  }

  bool closed;
  {
    std::lock_guard lock(d.mu);
    closed = d.stream_closed;
  }
  // The stream has closed, but its last frames may still be in wbuf; the teardown waits until they
  // are written.
  if (closed && d.wbuf.empty()) EndDuplex(d, {});
}

// Frees everything the stream holds, on the engine thread. Close, the deadline and DriveDuplex can
// each ask for it, so the phase makes later calls do nothing and the stream count drop only once.
// It tests the phase and not `ended`, which callers set in advance.
void Engine::Impl::EndDuplex(DuplexState& d, Error why) {
  if (d.phase == Phase::kDone) return;
  if (d.session) {
    bool open;
    {
      std::lock_guard lock(d.mu);
      open = !d.stream_closed;
    }
    // Tells the server to stop working on a request that nobody will read any further.
    if (open) nghttp2_submit_rst_stream(d.session, NGHTTP2_FLAG_NONE, d.stream_id, NGHTTP2_CANCEL);
    nghttp2_session_terminate_session(d.session, NGHTTP2_NO_ERROR);
    nghttp2_session_send(d.session);
    if (!d.wbuf.empty() && d.ssl) {
      ERR_clear_error();
      SSL_write(d.ssl, d.wbuf.data(), static_cast<int>(d.wbuf.size()));  // best effort
    }
    nghttp2_session_del(d.session);
    d.session = nullptr;
  }
  if (d.ssl) {
    ERR_clear_error();
    SSL_shutdown(d.ssl);  // best effort, never waits
    SSL_free(d.ssl);
    d.ssl = nullptr;
  }
  ERR_clear_error();
  if (d.easy) {
    if (d.pm) curl_multi_remove_handle(d.pm, d.easy);  // closes the connection
    curl_easy_cleanup(d.easy);
    d.easy = nullptr;
  }
  if (d.pm) {
    curl_multi_cleanup(d.pm);
    d.pm = nullptr;
  }
  d.phase = Phase::kDone;
  n_streams--;
  {
    std::lock_guard lock(d.mu);
    d.stream_closed = true;
    d.ended = true;
    if (why && !d.err) d.err = std::move(why);
  }
  d.cv.notify_all();
}

// ---- caller side ----

DuplexStream::DuplexStream(std::shared_ptr<Engine> engine, std::shared_ptr<DuplexState> s)
    : engine_(std::move(engine)), s_(std::move(s)) {}

DuplexStream::~DuplexStream() {
  Close();
  s_->deadline.Release();
}

// Needs no lock: OpenDuplex hands out the stream only after the headers are published, and they do
// not change afterwards.
int DuplexStream::status() const {
  return s_->status;
}

const Headers& DuplexStream::headers() const {
  return s_->headers;
}

// Waits while the queue is full, then queues the data whole. Success means queued, not sent.
Error DuplexStream::Write(const Context& ctx, std::string_view data) {
  DuplexState& s = *s_;
  std::unique_lock lock(s.mu);
  uint64_t wake = 0;
  Error result;
  while (true) {
    if (s.ended || s.stream_closed || s.write_closed) {
      result = kErrClosedPipe;
      break;
    }
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (s.out.size() - s.out_off < kMaxQueued) break;
    if (wake == 0) {
      // The callback takes the same mutex, so it is registered with the lock released. The state
      // may change meanwhile, hence the jump back to repeat every test before waiting.
      lock.unlock();
      std::weak_ptr<DuplexState> weak = s_;
      wake = ctx.OnDone([weak] {
        if (auto sp = weak.lock()) {
          std::lock_guard l(sp->mu);
          sp->cv.notify_all();
        }
      });
      lock.lock();
      continue;
    }
    s.cv.wait(lock);
  }
  if (!result) QueueLocked(data);
  lock.unlock();
  if (wake != 0) ctx.RemoveOnDone(wake);
  return result;
}

bool DuplexStream::TryWrite(std::string_view data) {
  DuplexState& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.ended || s.stream_closed || s.write_closed) return false;
  if (s.out.size() - s.out_off >= kMaxQueued) return false;
  QueueLocked(data);
  return true;
}

// The caller must hold the state's lock. However many writes arrive before the loop runs, one
// posted task serves them all.
void DuplexStream::QueueLocked(std::string_view data) {
  DuplexState& s = *s_;
  s.out.append(data);
  if (s.resume_posted) return;  // the loop has yet to take up what came before
  s.resume_posted = true;
  std::shared_ptr<DuplexState> sp = s_;
  s.mb->Post([sp](Engine::Impl& e) {
    {
      std::lock_guard l(sp->mu);
      // Cleared before the queue is read, so bytes appended from now on post a task of their own.
      sp->resume_posted = false;
    }
    // Before the stream is open nothing is lost: the bytes stay in the queue until nghttp2 first
    // asks for body data.
    if (sp->phase != Phase::kOpen) return;
    if (sp->deferred) {
      sp->deferred = false;
      nghttp2_session_resume_data(sp->session, sp->stream_id);
    }
    e.DriveDuplex(*sp, 0);
  });
}

// Ends the request body only; the response can still be read. Bytes already queued go out first,
// and OnDataRead then sets EOF.
void DuplexStream::CloseWrite() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->write_closed) return;
    s_->write_closed = true;
  }
  std::shared_ptr<DuplexState> sp = s_;
  s_->mb->Post([sp](Engine::Impl& e) {
    if (sp->phase != Phase::kOpen) return;
    if (sp->deferred) {
      sp->deferred = false;
      nghttp2_session_resume_data(sp->session, sp->stream_id);
    }
    e.DriveDuplex(*sp, 0);
  });
}

Result<size_t> DuplexStream::Read(char* buf, size_t n) {
  DuplexState& s = *s_;
  std::unique_lock lock(s.mu);
  // Buffered bytes are handed out even after the stream has ended, so an end or an error shows
  // only once they are used up.
  s.cv.wait(lock, [&] { return s.in_off < s.in.size() || s.in_eof || s.ended; });
  if (s.in_off < s.in.size()) {
    size_t k = std::min(n, s.in.size() - s.in_off);
    std::memcpy(buf, s.in.data() + s.in_off, k);
    s.in_off += k;
    s.unreported += k;
    if (s.unreported >= kConsumeBatch && !s.consume_posted && !s.ended) {
      s.consume_posted = true;
      std::shared_ptr<DuplexState> sp = s_;
      s.mb->Post([sp](Engine::Impl& e) {
        size_t amount;
        {
          std::lock_guard l(sp->mu);
          // Takes the total as it stands now, including reads made since the task was posted.
          amount = sp->unreported;
          sp->unreported = 0;
          sp->consume_posted = false;
        }
        if (sp->phase != Phase::kOpen) return;
        // Gives the window back to the server. The drive that follows sends any update nghttp2
        // makes of it.
        nghttp2_session_consume(sp->session, sp->stream_id, amount);
        e.DriveDuplex(*sp, 0);
      });
    }
    return k;
  }
  if (s.in_eof) return size_t{0};
  return s.err ? s.err : kErrReadClosed;
}

void DuplexStream::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->ended) return;
    // Set on the caller's thread so that blocked calls return at once; the connection itself is
    // torn down later by the posted task.
    s_->ended = true;
    if (!s_->err && !s_->in_eof) s_->err = kErrReadClosed;
  }
  s_->cv.notify_all();
  std::shared_ptr<DuplexState> sp = s_;
  s_->mb->Post([sp](Engine::Impl& e) { e.EndDuplex(*sp, {}); });
}

Result<std::unique_ptr<DuplexStream>> Client::OpenDuplex(const Context& ctx, Request req) const {
  auto s = std::make_shared<DuplexState>();
  s->req = std::move(req);
  if (!engine_) return detail::TransportFailure(s->req, "http: no transport", 0);
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, s->req.url.c_str(), 0);
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
    if (rc == CURLUE_OK) {
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
      curl_url_get(u, CURLUPART_HOST, &host, 0);
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      curl_url_get(u, CURLUPART_PATH, &path, 0);
      curl_url_get(u, CURLUPART_QUERY, &query, 0);
    }
    std::string sc = scheme ? scheme : "";
    std::string h = host ? host : "";
    s->port = port ? port : "443";
    s->path = path ? path : "/";
    if (query) s->path += std::string("?") + query;
    for (char* p : {scheme, host, port, path, query}) curl_free(p);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return base::Errorf("parse {:?}: {}", base::RedactedUrl(s->req.url), curl_url_strerror(rc));
    }
    if (sc != "https") {
      return base::Errorf("duplex stream needs an https URL, got {:?}",
                          base::RedactedUrl(s->req.url));
    }
    s->authority = h + ":" + s->port;
    // For "[::1]" the authority keeps the brackets, while the host becomes "::1", the form that
    // address parsing and certificate checks need.
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    s->host = h;
  }
  if (ctx.Done()) {
    Error why = ctx.Err();
    return detail::TransportFailure(s->req, why.Text(), 0, {why});
  }
  Engine::Impl& impl = engine_->impl();
  s->mb = impl.mb;
  // The request's body becomes the first queued data. It may exceed the queue limit, in which case
  // writers wait until enough has been sent.
  s->out = std::move(s->req.body);
  s->req.body.clear();
  impl.n_streams++;
  // The state owns the deadline, so a strong pointer in its callback would keep the state alive
  // through itself.
  std::weak_ptr<DuplexState> weak = s;
  s->deadline.Arm(ctx, timeout_, [weak](Error reason) {
    auto sp = weak.lock();
    if (!sp) return;
    {
      std::lock_guard lock(sp->mu);
      if (sp->ended) return;
      sp->ended = true;
      if (!reason) reason = detail::ClientTimeout(sp->headers_ready);
      if (!sp->err) sp->err = detail::TransportFailure(sp->req, reason.Text(), 0, {reason});
    }
    sp->cv.notify_all();
    sp->mb->Post([sp](Engine::Impl& e) { e.EndDuplex(*sp, {}); });
  });
  // Made before the task is posted, so that the failure returns below also run the destructor,
  // which closes the state and releases the deadline.
  auto stream = std::unique_ptr<DuplexStream>(new DuplexStream(engine_, s));
  if (!s->mb->Post([s](Engine::Impl& e) { e.StartDuplex(s); })) {
    impl.n_streams--;
    return detail::TransportFailure(s->req, "http: engine closed", 0);
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->headers_ready || s->ended; });
  // A stream that has already ended is still returned if its headers came, so the caller can read
  // the response and what was buffered.
  if (!s->headers_ready) {
    Error err =
        s->err ? s->err : detail::TransportFailure(s->req, "stream ended before the response", 0);
    // Returning destroys the stream, whose Close takes this mutex.
    lock.unlock();
    return err;
  }
  return stream;
}

}  // namespace ferrovane::net
