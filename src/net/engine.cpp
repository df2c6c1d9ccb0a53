/*
 * Runs HTTP requests from many threads on one libcurl multi handle that a single loop thread
 * drives. A caller fills a Transfer, Submit binds it to its context and posts a closure to the
 * Mailbox, and the loop runs Start, which gives it an easy handle. libcurl then calls OnHeader and
 * OnBody, which store the response in the Transfer under its mutex and wake a streaming reader.
 * Success, failure, cancellation and shutdown settle a started transfer through Finish. The handle
 * pool and the transfer map have no lock of their own, so Start, Finish, Abort and Reap must run
 * on the loop thread.
 */
#include "net/engine.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/url.h"
#include "net/engine_internal.h"

namespace ferrovane::net {

using detail::Deadline;
using detail::DuplexState;
using detail::Mailbox;
using detail::Transfer;

const Error kErrClosedPipe = Error::New("io: read/write on closed pipe");

namespace {

// Unread bytes at which a streaming transfer is paused, and resumed again.
constexpr size_t kHighWater = 1 << 20;
// The gap between the marks keeps a transfer from flipping on each read: one paused at 1 MiB
// unread resumes only below 256 KiB, after about 768 KiB has been consumed.
constexpr size_t kLowWater = 256 << 10;
// Finish keeps at most this many idle easy handles for Start to reuse and destroys the rest.
constexpr size_t kMaxFreeHandles = 16;

// Process-wide, since curl_global_init is to run once however many engines are created.
std::once_flag g_curl_init;

// The result is a view into the same bytes, valid only as long as they are. CR and LF are cut at
// the end only, which is where a raw header line has them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Go names the operation of a failed request after the method: "Post", "Get".
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); i++) {
    // The casts matter: toupper and tolower are undefined for negative values, which a plain char
    // above 127 can be.
    op[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(op[i]))
                                     : std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// Rounds toward zero: 1.9 ms gives 1, and less than a millisecond gives 0.
long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

namespace detail {

// libcurl calls this once per header line, and any return value other than the line's length
// aborts the transfer. Lines collect in pending_headers and are published at the blank line that
// ends a final response, so a reader never sees half a header block.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Read without the lock because only code on the loop thread writes this flag.
  if (t->headers_ready) return len;  // trailers
  // A status line opens a new block, so whatever an earlier interim response left behind is
  // dropped.
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending_headers.clear();
    t->pending_status = 0;
    Result<int> code = detail::ParseStatusLine(Trim(line));
    if (!code.ok()) {
      // Kept aside because libcurl will report the abort as a mere write error; Reap looks here
      // first.
      t->malformed = code.error();
      return 0;  // ends the transfer
    }
    t->pending_status = *code;
    return len;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    // With "100 Continue" followed by "200 OK", the first blank line finds 100 and publishes
    // nothing; the second finds 200 and does.
    if (t->pending_status >= 200) {
      std::lock_guard lock(t->mu);
      t->status = t->pending_status;
      t->headers = std::move(t->pending_headers);
      t->headers_ready = true;
      // Whole-body callers wait for the end only: waking them now would be wasted.
      if (!t->whole) t->cv.notify_all();
    }
    t->pending_headers.clear();
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->pending_headers.push_back({std::string(Trim(trimmed.substr(0, colon))),
                                  std::string(Trim(trimmed.substr(colon + 1)))});
  }
  return len;
}

// Returning 0 for a non-empty chunk aborts the transfer. Returning CURL_WRITEFUNC_PAUSE makes
// libcurl keep the chunk and deliver it again later, so nothing of it may be stored before the
// pause is decided.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // With a cap of 10 and 8 bytes received, a chunk of 2 passes and a chunk of 3 is refused whole,
  // since 8 + 3 > 10. A negative cap turns the test off.
  if (t->req.max_body_bytes >= 0 &&
      t->received + static_cast<int64_t>(len) > t->req.max_body_bytes) {
    t->cap_exceeded = true;
    return 0;
  }
  std::lock_guard lock(t->mu);
  // The test looks at the unread bytes before this chunk, so the buffer can pass the mark by up to
  // one chunk. Whole-body transfers are exempt: nobody drains them before the end, so a pause
  // would never lift.
  if (!t->whole && t->buf.size() - t->off >= kHighWater) {
    // Counted only on the change to paused, so that a repeated pause does not count the same
    // transfer twice.
    if (!t->paused) ++*t->paused_count;
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Body bytes imply that the header phase is over; publishing here guarantees that a reader with
  // data also has a status.
  if (!t->headers_ready) {
    t->status = t->pending_status;
    t->headers = std::move(t->pending_headers);
    t->headers_ready = true;
  }
  // Once the reader has caught up, the storage is reused from the start. Until then, bytes already
  // read stay in front of off.
  if (t->off > 0 && t->off == t->buf.size()) {
    t->buf.clear();
    t->off = 0;
  }
  t->buf.append(data, len);
  t->received += static_cast<int64_t>(len);
  if (!t->whole) t->cv.notify_all();
  return len;
}

}  // namespace detail

namespace {

// Runs for a TLS context that libcurl is setting up, adding the extra certificates to the anchors
// already configured. The store takes its own reference to a certificate, so Impl still owns and
// frees its copies.
int AddTrustAnchors(CURL*, void* sslctx, void* user) {
  auto* impl = static_cast<Engine::Impl*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : impl->extra_certs) X509_STORE_add_cert(store, cert);
  return CURLE_OK;
}

std::string ProxyURL(const ProxyConfig& p) {
  const char* scheme = "http";
  switch (p.scheme) {
    case ProxyScheme::kHTTP:
      scheme = "http";
      break;
    case ProxyScheme::kHTTPS:
      scheme = "https";
      break;
    case ProxyScheme::kSOCKS5:
    case ProxyScheme::kSOCKS5H:
      // Host names always travel to the proxy unresolved.
      scheme = "socks5h";
      break;
  }
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  uint16_t port = p.port;
  if (port == 0) {
    port = (p.scheme == ProxyScheme::kSOCKS5 || p.scheme == ProxyScheme::kSOCKS5H) ? 1080
           : p.scheme == ProxyScheme::kHTTPS                                       ? 443
                                                                                   : 80;
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

}  // namespace

namespace detail {

// The caller owns the returned certificates and must release them with X509_free; Engine::Impl
// does so in its destructor.
Result<std::vector<X509*>> LoadCerts(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Errorf("open CA file {}: {}", path, std::strerror(errno));
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
  std::fclose(f);
  // A configured file that adds no anchor is an error here, rather than a puzzling TLS failure
  // later.
  if (certs.empty()) return base::Errorf("CA file {}: no PEM certificate found", path);
  return certs;
}

}  // namespace detail

// The view points into headers, which must outlive it. A header present with an empty value looks
// the same as an absent one.
std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

bool IsTransportError(const Error& err) {
  return base::As<TransportError>(err) != nullptr;
}

Error ValidateURL(std::string_view url) {
  CURLU* u = curl_url();
  std::string s(url);
  // Without flags the parser does not guess a scheme, so "example.com/x" fails here. A scheme that
  // it accepts but this client does not speak is caught by the check below.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  Error err;
  if (rc != CURLUE_OK) {
    err = base::Errorf("parse {:?}: {}", base::RedactedUrl(s), curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    // Copied because curl_free releases libcurl's string on the next line.
    std::string sc = scheme ? scheme : "";
    curl_free(scheme);
    if (sc != "http" && sc != "https") err = base::Errorf("unsupported protocol scheme {:?}", sc);
  }
  curl_url_cleanup(u);
  return err;
}

namespace detail {

// "HTTP/1.1 200 OK" yields "200". "HTTP/2 404" works too: with no second space, the rest of the
// line is taken as the code.
Result<int> ParseStatusLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos)
    return Error::New("malformed HTTP response " + base::Quote(line));
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  return ParseStatusCode(status.substr(0, status.find(' ')));
}

// Exactly three ASCII digits are accepted: "204" gives 2*100 + 0*10 + 4, while "20" and "2x4" are
// errors.
Result<int> ParseStatusCode(std::string_view code) {
  bool digits = code.size() == 3 &&
                std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Error::New("malformed HTTP status code " + base::Quote(code));
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// Callers pass headers_ready, so the text tells which phase the limit cut short. Both errors wrap
// kDeadlineExceeded, which lets callers match either one as a deadline.
const Error& ClientTimeout(bool reading_body) {
  // Built on first use: they wrap a constant of another translation unit.
  static const Error awaiting_headers =
      Error::Make("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                  {base::kDeadlineExceeded});
  static const Error reading = Error::Make(
      "context deadline exceeded (Client.Timeout or context cancellation while "
      "reading body)",
      {base::kDeadlineExceeded});
  return reading_body ? reading : awaiting_headers;
}

// Queued closures run on the loop thread in the order posted. False means that the loop has closed
// the mailbox and fn will not run, so the caller must settle its own state.
bool Mailbox::Post(std::function<void(Engine::Impl&)> fn) {
  std::lock_guard lock(mu);
  if (closed) return false;
  ops.push_back(std::move(fn));
  if (sleeping) {
    sleeping = false;  // one wake-up serves everything queued until the loop runs
    // Called with the lock held on purpose: the loop sets closed under this lock before it
    // destroys multi, so the handle still exists here.
    curl_multi_wakeup(multi);
    wakeups++;
  }
  return true;
}

// With a positive timeout the callback watches a child context, otherwise the parent itself. fn
// gets the parent's error if the parent ended, and an empty Error if only the time limit ran out.
void Deadline::Arm(const Context& parent_ctx, Duration timeout, std::function<void(Error)> fn) {
  parent = parent_ctx;
  if (timeout > Duration::zero()) {
    auto [child, c] = base::WithTimeout(parent_ctx, timeout);
    ctx = child;
    cancel = c;
  } else {
    ctx = parent_ctx;
  }
  Context p = parent;
  done_id = ctx.OnDone([p, fn = std::move(fn)] { fn(p.Done() ? p.Err() : Error()); });
}

void Deadline::Release() {
  // The exchange makes repeated or concurrent calls harmless: only the first goes on.
  if (released.exchange(true)) return;
  // Must come before cancel(), which ends the child context and would otherwise fire the callback
  // as if time had run out.
  ctx.RemoveOnDone(done_id);
  if (cancel) cancel();
}

// Method "POST" and detail "timed out" give: Post "<url>": timed out. The causes stay in the error
// chain, so callers can still match a deadline or a cancellation beneath the text.
Error TransportFailure(const Request& req, std::string_view detail, int curl_code,
                       std::vector<Error> causes) {
  return Error::WithPayload(
      fmt::format("{} \"{}\": {}", OpName(req.method), base::RedactedUrl(req.url), detail),
      TransportError{curl_code}, std::move(causes));
}

}  // namespace detail

// ---- Engine -------------------------------------------------------------------------------------

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  impl_->stopping = true;
  {
    std::lock_guard lock(impl_->mb->mu);
    curl_multi_wakeup(impl_->multi);
  }
  // Loop works on a raw pointer to the Impl, so the thread must have ended before impl_ is freed.
  // It is not joinable when New could not start it.
  if (impl_->thread.joinable()) impl_->thread.join();
}

Engine::Impl::~Impl() {
  for (X509* c : extra_certs) X509_free(c);
  if (duplex_tls) SSL_CTX_free(duplex_tls);
}

const EngineOptions& Engine::options() const {
  return impl_->opt;
}

// The counters are read one after another, so the snapshot may mix moments while the loop is busy.
Engine::Stats Engine::GetStats() const {
  Stats s;
  s.active_transfers = impl_->n_transfers.load();
  s.active_streams = impl_->n_streams.load();
  s.paused_transfers = impl_->n_paused.load();
  s.connections_opened = impl_->n_connects.load();
  {
    std::lock_guard lock(impl_->mb->mu);
    s.loop_wakeups = impl_->mb->wakeups;
  }
  return s;
}

Result<std::shared_ptr<Engine>> Engine::New(EngineOptions options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  if (!impl->opt.ca_file.empty()) {
    FV_ASSIGN_OR_RETURN(impl->extra_certs, detail::LoadCerts(impl->opt.ca_file));
  }
  impl->multi = curl_multi_init();
  if (!impl->multi) return Error::New("http: cannot create the libcurl multi handle");
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(impl->opt.max_idle_connections));
  // Lets requests to the same host share one HTTP/2 connection; CURLOPT_PIPEWAIT in Start makes a
  // new one wait for such a connection.
  curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  impl->mb = std::make_shared<Mailbox>();
  impl->mb->multi = impl->multi;
  // Loop uses multi and the mailbox from its first round, so both are set before the thread
  // starts.
  Impl* raw = impl.get();
  std::shared_ptr<Engine> engine(new Engine(std::move(impl)));
  try {
    raw->thread = std::thread([raw] { raw->Loop(); });
  } catch (const std::system_error& err) {
    // At the process's thread limit: a failed start, not a crash.
    return base::Errorf("http: cannot start the transport thread: {}", err.what());
  }
  return engine;
}

// Depends on the engine's options alone, not on a request, which is why a pooled handle can keep
// these settings.
void Engine::Impl::ApplyConnectionOptions(CURL* e) {
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(opt.connect_timeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl takes whole seconds here: 30 s gives 30, while 500 ms would round down to 0 and is
  // raised to 1.
  long ka = std::max<long>(1, Millis(opt.keepalive_interval) / 1000);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, Millis(opt.idle_timeout) / 1000));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The system's trust anchors come from its hashed certificate folder, one file read when a
  // chain needs it; the bundle file would be parsed whole (some 140 certificates, close to 1 MB
  // of heap) into the store of every connection kept in the pool. Same anchors, same checks.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, X509_get_default_cert_dir());
  // An empty proxy and an empty no-proxy list keep libcurl away from the environment's settings.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (opt.proxy) {
    const ProxyConfig& p = *opt.proxy;
    std::string url = ProxyURL(p);
    // libcurl copies string options, so the local url may go out of scope.
    curl_easy_setopt(e, CURLOPT_PROXY, url.c_str());
    if (p.user) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, p.user->c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, p.password ? p.password->c_str() : "");
    }
    if (p.scheme == ProxyScheme::kHTTPS) {
      // The proxy's own TLS: its anchors from the same folder.
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, X509_get_default_cert_dir());
    }
    if (p.scheme == ProxyScheme::kHTTP || p.scheme == ProxyScheme::kHTTPS) {
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (!extra_certs.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddTrustAnchors);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
}

// Takes a handle from the pool or makes one, sets what belongs to this request, and adds it to the
// multi handle. Anything a request sets must be reset here or in Finish, or it would leak into the
// next request on the same handle.
void Engine::Impl::Start(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mu);
    if (t->done) return;  // cancelled before it reached the loop
  }
  CURL* e;
  if (!free_easy.empty()) {
    e = free_easy.back();
    free_easy.pop_back();
  } else {
    // Settings that never change are set once per handle; handles are kept for reuse.
    e = curl_easy_init();
    if (!e) {
      // With no easy handle yet, Finish skips the libcurl steps and only records the error and
      // wakes the waiter.
      Finish(*t, detail::TransportFailure(t->req, "cannot create a libcurl handle", 0));
      return;
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::OnHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::OnBody);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // Otherwise a proxy's answer to CONNECT would pass through OnHeader, and its 200 would be
    // published as the response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    ApplyConnectionOptions(e);
  }
  t->easy = e;
  t->paused_count = &n_paused;
  const Request& r = t->req;
  const std::string_view body = RequestBody(r);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // Reap takes an empty first byte to mean that libcurl left no detailed message.
  t->errbuf[0] = 0;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // With the default threshold, a body of 4096 bytes may still use HTTP/2 and one of 4097 goes
  // over HTTP/1.1. The 2TLS mode tries HTTP/2 on https only.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   r.http1 || body.size() > opt.http1_body_threshold
                       ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                       : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Counted only once the transfer has an easy handle, the same condition under which Finish
  // counts it down. The loop skips the deadline scan while this is 0.
  if (t->has_deadline) deadlines++;

  bool has_accept = false, has_ctype = false;
  for (const Header& h : r.headers) {
    has_accept |= base::EqualFoldASCII(h.name, "Accept");
    has_ctype |= base::EqualFoldASCII(h.name, "Content-Type");
    // In libcurl's list syntax "X-A;" sends the header with no value, while "X-A:" removes it,
    // which is how the defaults are dropped below.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->slist = curl_slist_append(t->slist, line.c_str());
  }
  // Send only what the caller asked for: no libcurl defaults, no 100-continue round trip.
  if (!has_accept) t->slist = curl_slist_append(t->slist, "Accept:");
  if (!has_ctype) t->slist = curl_slist_append(t->slist, "Content-Type:");
  t->slist = curl_slist_append(t->slist, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->slist);

  // A pooled handle may still carry a custom method or the no-body flag from its last request, so
  // both are cleared before the method is chosen.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  if (r.method == "GET" && body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Takes in the other methods, and also a GET with a body: libcurl prepares a POST and
    // CUSTOMREQUEST then replaces the verb.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl does not copy this buffer, so the request must keep its body until Finish. The
    // explicit size allows zero bytes inside it.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  CURLMcode mc = curl_multi_add_handle(multi, e);
  if (mc != CURLM_OK) {
    Finish(*t, detail::TransportFailure(t->req, curl_multi_strerror(mc), 0));
    return;
  }
  t->in_multi = true;
  // This reference keeps the Transfer alive while libcurl holds raw pointers to it.
  transfers.emplace(e, t);
}

// Detaches the transfer from libcurl, recycles its handle and publishes the outcome; an empty err
// means success. It leaves the transfers map alone, so callers erase the entry themselves.
void Engine::Impl::Finish(Transfer& t, Error err) {
  if (t.in_multi) {
    // Comes first: once removed, the handle makes no more callbacks, and its options and header
    // list can be taken away.
    curl_multi_remove_handle(multi, t.easy);
    t.in_multi = false;
  }
  if (t.easy) {
    long connects = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
      n_connects += static_cast<uint64_t>(connects);
    CURL* e = t.easy;
    t.easy = nullptr;
    if (t.has_deadline) deadlines--;
    if (free_easy.size() < kMaxFreeHandles) {
      // Nothing may point into the finished transfer.
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
      free_easy.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }
  if (t.slist) {
    curl_slist_free_all(t.slist);
    t.slist = nullptr;
  }
  // libcurl is done with the body: a shared one is let go before the waiter hears of the end,
  // so that the caller holds the last reference and frees a large body on its own thread.
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(t.mu);
    body = std::move(t.req.shared_body);
  }
  body.reset();
  {
    std::lock_guard lock(t.mu);
    // A transfer can end while held back. Clearing the flag here also stops a resume closure still
    // in the queue from lowering the counter again.
    if (t.paused) {
      t.paused = false;
      n_paused--;
    }
    // The first outcome stands, and n_transfers drops only once per transfer.
    if (!t.done) {
      t.done = true;
      t.err = std::move(err);
      n_transfers--;
    }
  }
  // For whole-body callers this is the one wake-up they get.
  t.cv.notify_all();
}

// Also works before Start has run: the transfer is marked done, and Start then returns at its
// first check.
void Engine::Impl::Abort(const std::shared_ptr<Transfer>& t, const Error& why) {
  {
    std::lock_guard lock(t->mu);
    if (t->done) return;
  }
  // Saved because Finish clears t->easy, which is the key of the map entry.
  CURL* e = t->easy;
  Finish(*t, why);
  if (e) transfers.erase(e);
}

void Engine::Impl::Reap() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    auto it = transfers.find(m->easy_handle);
    if (it == transfers.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    transfers.erase(it);
    // Read before Finish, because removing the handle from the multi handle invalidates the
    // message.
    CURLcode rc = m->data.result;
    Error err;
    // The order matters: a refused chunk or a bad status line also ends with a libcurl write
    // error, so the specific causes are tested before rc. The size error carries no
    // TransportError, unlike the two below.
    if (t->cap_exceeded) {
      err = base::Errorf("response body exceeds {} bytes", t->req.max_body_bytes);
    } else if (t->malformed) {
      err = detail::TransportFailure(t->req, t->malformed.Text(), 0);
    } else if (rc != CURLE_OK) {
      std::string detail = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(rc);
      err = detail::TransportFailure(t->req, detail, rc);
    } else {
      std::lock_guard lock(t->mu);
      // A transfer can succeed without having published headers. Send must still see
      // headers_ready, or it would take this for a failure with no error to report.
      if (!t->headers_ready) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->status = static_cast<int>(code);
        t->headers = std::move(t->pending_headers);
        t->headers_ready = true;
      }
    }
    Finish(*t, std::move(err));
  }
}

// Aborts the overdue transfers and lowers timeout_ms to the nearest remaining deadline. They are
// collected first because Abort erases from the map being walked.
void Engine::Impl::ExpireDeadlines(long& timeout_ms) {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Transfer>> expired;
  for (auto& [easy, t] : transfers) {
    if (!t->has_deadline) continue;
    if (t->deadline_at <= now) {
      expired.push_back(t);
    } else {
      // The extra millisecond makes up for truncation: 2.4 ms left gives 3. Waiting only 2 would
      // wake the loop before the deadline and have it spin.
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline_at - now).count() + 1);
      timeout_ms = std::min(timeout_ms, ms);
    }
  }
  for (auto& t : expired) {
    bool reading_body;
    {
      std::lock_guard lock(t->mu);
      reading_body = t->headers_ready;
    }
    const Error& why = detail::ClientTimeout(reading_body);
    Abort(t, detail::TransportFailure(t->req, why.Text(), 0, {why}));
  }
}

// One round runs posted work, lets libcurl progress, settles finished transfers, drives the duplex
// streams, then sleeps until a socket, a timer or a Post wakes it.
void Engine::Impl::Loop() {
  std::vector<std::function<void(Impl&)>> ops;
  std::vector<curl_waitfd> fds;
  std::vector<size_t> owner;  // duplex index per extra fd
  while (true) {
    {
      std::lock_guard lock(mb->mu);
      // Swapped out so that closures run without the mailbox lock; they take transfer locks and
      // may post again.
      ops.swap(mb->ops);
    }
    for (auto& op : ops) op(*this);
    ops.clear();
    if (stopping) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    Reap();

    for (size_t i = 0; i < duplexes.size(); i++) {
      if (duplexes[i]->kick) DriveDuplex(*duplexes[i], 0);
    }
    // Finished streams go before owner is filled, since it stores indexes into duplexes that must
    // hold until after the poll.
    duplexes.erase(
        std::remove_if(duplexes.begin(), duplexes.end(),
                       [](const auto& d) { return d->phase == DuplexState::Phase::kDone; }),
        duplexes.end());

    fds.clear();
    owner.clear();
    // The longest sleep in milliseconds; deadlines and duplex streams can only shorten it.
    long timeout = 60000;
    if (deadlines > 0) ExpireDeadlines(timeout);
    for (size_t i = 0; i < duplexes.size(); i++) {
      size_t before = fds.size();
      CollectDuplexFds(*duplexes[i], fds, timeout);
      // If stream 0 adds one descriptor and stream 1 adds two, owner becomes 0, 1, 1, and the poll
      // results can be traced back to their stream.
      owner.insert(owner.end(), fds.size() - before, i);
    }
    {
      // Checking the queue and setting sleeping under one lock prevents a lost wake-up: a Post
      // either lands before this and is seen here, or finds sleeping set and wakes the poll.
      std::lock_guard lock(mb->mu);
      if (mb->ops.empty()) {
        mb->sleeping = true;
      } else {
        timeout = 0;  // work came in meanwhile
      }
    }
    int numfds = 0;
    curl_multi_poll(multi, fds.data(), static_cast<unsigned>(fds.size()), static_cast<int>(timeout),
                    &numfds);
    {
      std::lock_guard lock(mb->mu);
      mb->sleeping = false;
    }
    std::vector<short> revents(duplexes.size(), 0);
    for (size_t k = 0; k < fds.size(); k++) revents[owner[k]] |= fds[k].revents;
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < duplexes.size(); i++) {
      DuplexState& d = *duplexes[i];
      // A stream with a due timer is driven even when its sockets are quiet.
      bool timer_due = d.timer_armed && now >= d.timer_at;
      bool handshake_due = d.phase == DuplexState::Phase::kHandshake && now >= d.handshake_deadline;
      if (revents[i] || timer_due || handshake_due) DriveDuplex(d, revents[i]);
    }
  }

  // Shut down: nothing more can be posted; everything still running fails.
  {
    // Closing and taking the last batch form one step: a later Post gets false. The batch is then
    // destroyed without being run, outside the lock.
    std::lock_guard lock(mb->mu);
    mb->closed = true;
    ops.swap(mb->ops);
  }
  ops.clear();
  Error closed = Error::New("http: engine closed");
  while (!transfers.empty()) {
    std::shared_ptr<Transfer> t = transfers.begin()->second;
    transfers.erase(transfers.begin());
    Finish(*t, detail::TransportFailure(t->req, closed.Text(), 0, {closed}));
  }
  for (auto& d : duplexes) EndDuplex(*d, closed);
  duplexes.clear();
  // Easy handles are cleaned up before the multi handle, once no transfer or duplex stream is
  // left.
  for (CURL* e : free_easy) curl_easy_cleanup(e);
  free_easy.clear();
  curl_multi_cleanup(multi);
}

// ---- Client -------------------------------------------------------------------------------------

StreamingResponse::StreamingResponse(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t)
    : engine_(std::move(engine)), t_(std::move(t)) {}

StreamingResponse::~StreamingResponse() {
  Close();
  // Close may only have queued the abort; releasing the deadline keeps its callback from posting
  // another.
  t_->deadline.Release();
}

int StreamingResponse::status() const {
  // Needs no lock: Send hands out the response only after seeing headers_ready under the lock, and
  // status and headers do not change after that.
  return t_->status;
}

const Headers& StreamingResponse::headers() const {
  return t_->headers;
}

namespace {

// Moves the read offset; once a held-back transfer's buffer has drained below the low-water mark,
// asks the engine thread to let it go on. Every consumer of the buffer comes through here, so no
// reader can leave a transfer paused for good. Called under t.mu.
void Consume(const std::shared_ptr<Transfer>& tp, size_t k) {
  Transfer& t = *tp;
  t.off += k;
  // unpause_posted keeps a fast reader from queueing one resume per read.
  if (!t.paused || t.unpause_posted || t.buf.size() - t.off >= kLowWater) return;
  t.unpause_posted = true;
  std::weak_ptr<Transfer> weak = tp;
  // Takes the mailbox lock while the transfer's lock is held. That order must stay one-way: no
  // code may take a transfer's lock while holding the mailbox's.
  t.mb->Post([weak](Engine::Impl&) {
    auto p = weak.lock();
    if (!p) return;
    {
      std::lock_guard l(p->mu);
      if (p->paused) --*p->paused_count;
      p->paused = false;
      p->unpause_posted = false;
    }
    // Called after the lock is released, because curl_easy_pause can deliver the held chunk at
    // once through OnBody, which takes the same mutex.
    if (p->in_multi) curl_easy_pause(p->easy, CURLPAUSE_CONT);
  });
}

}  // namespace

// Buffered bytes are handed out before the end or an error is reported, so data received ahead of
// a failure is not lost. Passing n as 0 can also return 0, which looks like the end.
Result<size_t> StreamingResponse::Read(char* buf, size_t n) {
  Transfer& t = *t_;
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, [&] { return t.off < t.buf.size() || t.done; });
  if (t.off < t.buf.size()) {
    size_t k = std::min(n, t.buf.size() - t.off);
    std::memcpy(buf, t.buf.data() + t.off, k);
    Consume(t_, k);
    return k;
  }
  if (t.err) return t.err;
  return size_t{0};
}

Result<std::string> StreamingResponse::ReadAll() {
  std::string out;
  {
    Transfer& t = *t_;
    std::lock_guard lock(t.mu);
    // Takes the whole backlog in one copy, so the loop below deals only with what arrives later. A
    // failure there discards what was gathered.
    out.assign(t.buf, t.off);
    Consume(t_, t.buf.size() - t.off);
  }
  char chunk[64 << 10];
  while (true) {
    FV_ASSIGN_OR_RETURN(size_t k, Read(chunk, sizeof chunk));
    if (k == 0) return out;
    out.append(chunk, k);
  }
}

void StreamingResponse::Close() {
  {
    std::lock_guard lock(t_->mu);
    if (t_->done) return;
  }
  std::shared_ptr<Transfer> t = t_;
  Error why = detail::TransportFailure(t_->req, "response body closed", 0);
  // The closure holds a strong reference, so the transfer outlives this object until the loop has
  // aborted it. Abort checks done again, as the transfer may end in between.
  t_->mb->Post([t, why](Engine::Impl& e) { e.Abort(t, why); });
}

namespace {

// Binds the transfer to its context and time limit and hands it to the engine loop. Returns the
// failure when it cannot even start.
Error Submit(const std::shared_ptr<Engine>& engine, Duration timeout, const Context& ctx,
             const std::shared_ptr<Transfer>& t) {
  if (!engine) return detail::TransportFailure(t->req, "http: no transport", 0);
  Engine::Impl& impl = engine->impl();
  t->mb = impl.mb;
  if (ctx.Done()) {
    Error why = ctx.Err();
    return detail::TransportFailure(t->req, why.Text(), 0, {why});
  }
  // On the real clock the loop enforces the limit through deadline_at, so no context timer is
  // needed and the timeout is zeroed before Arm. Any other clock goes through Arm, which follows
  // the context's own time.
  if (timeout > Duration::zero() && &ctx.clock() == &base::SystemClock()) {
    t->has_deadline = true;
    t->deadline_at = std::chrono::steady_clock::now() + timeout;
    timeout = Duration::zero();
  }
  // Raised before Arm, whose callback may lead to an Abort that lowers it again.
  impl.n_transfers++;
  // Weak, because the callback is registered through the transfer's own deadline and a strong
  // reference could keep the transfer alive.
  std::weak_ptr<Transfer> weak = t;
  t->deadline.Arm(ctx, timeout, [weak](Error reason) {
    auto tp = weak.lock();
    if (!tp) return;
    if (!reason) {
      std::lock_guard lock(tp->mu);
      reason = detail::ClientTimeout(tp->headers_ready);
    }
    Error why = detail::TransportFailure(tp->req, reason.Text(), 0, {reason});
    tp->mb->Post([tp, why](Engine::Impl& e) { e.Abort(tp, why); });
  });
  // On refusal the transfer is settled here and Submit still returns no error; the caller's wait
  // then finds done and err at once.
  if (!t->mb->Post([t](Engine::Impl& e) { e.Start(t); })) {
    std::lock_guard lock(t->mu);
    t->done = true;
    t->err = detail::TransportFailure(t->req, "http: engine closed", 0);
    impl.n_transfers--;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<StreamingResponse>> Client::Send(const Context& ctx, Request req) const {
  auto t = std::make_shared<Transfer>();
  t->req = std::move(req);
  FV_TRY(Submit(engine_, timeout_, ctx, t));
  // Built before the wait so that a failed return also runs its destructor, which releases the
  // deadline.
  auto resp = std::unique_ptr<StreamingResponse>(new StreamingResponse(engine_, t));
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_ready || t->done; });
  if (!t->headers_ready) {
    Error err = t->err;
    lock.unlock();
    return err;
  }
  return resp;
}

Result<Response> Client::Do(const Context& ctx, Request req) const {
  auto t = std::make_shared<Transfer>();
  t->req = std::move(req);
  // Set before Submit because the callbacks read it without further checks. It turns off pausing
  // and the wake-ups for partial data.
  t->whole = true;
  FV_TRY(Submit(engine_, timeout_, ctx, t));
  Response out;
  Error err;
  {
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->done; });
    if (t->err) {
      err = t->err;
    } else {
      out.status = t->status;
      out.headers = std::move(t->headers);
      out.body = t->off == 0 ? std::move(t->buf) : t->buf.substr(t->off);
    }
  }
  // No StreamingResponse exists on this path to release the deadline, so it is done here for
  // success and failure alike.
  t->deadline.Release();
  if (err) return err;
  return out;
}

}  // namespace ferrovane::net
