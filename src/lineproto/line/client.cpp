/*
 * Encodes LINE's Thrift calls, posts them over HTTP and turns the replies into structs or typed
 * errors. callTalk and callAuth choose path, protocol and headers and leave the work to
 * callThrift, which hands a reported exception to decodeThriftException. NewClient supplies the
 * device profile, HTTP clients and OBS token cache. The cache and the SSE client are guarded by
 * mutexes; the Client's own fields are read here without one, so they must not change while
 * another thread is making a call.
 */
#include "lineproto/line/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/format.h"
#include "lineproto/line/login_attempt.h"
#include "lineproto/thrift/binary.h"
#include "lineproto/thrift/compact.h"

namespace ferrovane::line {

using base::Error;
using base::Result;

namespace {

constexpr size_t kErrorBodyLimit = 512;

void DelHeader(net::Headers& h, std::string_view name) {
  std::erase_if(h, [&](const net::Header& x) { return base::EqualFoldASCII(x.name, name); });
}

// Replaces every earlier value of the header.
void SetHeader(net::Headers& h, std::string_view name, std::string value) {
  // The first match keeps its place and takes the new value, and later ones go, whatever their
  // letter case. Setting X to d in "X: a, Y: b, x: c" leaves "X: d, Y: b". The erase invalidates
  // iterators, hence the return straight after it.
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (base::EqualFoldASCII(it->name, name)) {
      it->value = std::move(value);
      h.erase(
          std::remove_if(it + 1, h.end(),
                         [&](const net::Header& x) { return base::EqualFoldASCII(x.name, name); }),
          h.end());
      return;
    }
  }
  h.push_back({std::string(name), std::move(value)});
}

std::mutex g_transport_mu;
net::Client g_sse_client;

}  // namespace

// Four fields in fixed order, parted by tabs; a tab inside one of them would shift those that
// follow.
std::string DeviceProfile::ApplicationHeader() const {
  return Name + "\t" + AppVersion + "\t" + SystemName + "\t" + SystemVersion;
}

std::string DeviceProfile::UserAgent() const {
  return "Line/" + AppVersion;
}

const DeviceProfile& DefaultDeviceProfile() {
  static const DeviceProfile profile{
      "ANDROIDSECONDARY", "26.6.2",      "Android OS",     "16",
      "Pixel 8",          "/api/v4p/rs", kProtocolCompact, "LINE_ANDROID"};
  return profile;
}

Error newHTTPError(int status, std::string text) {
  // The text is needed both as message and in the payload. Copying it first means the move into
  // the payload can't empty the message, in whatever order the arguments are evaluated.
  std::string t = text;
  return Error::WithPayload(std::move(t), HTTPError{status, std::move(text)});
}

// Returns 0 when the error carries no HTTPError.
int HTTPStatusCode(const Error& err) {
  const HTTPError* h = base::As<HTTPError>(err);
  return h ? h->StatusCode : 0;
}

// Gives 0 for whatever is not entirely one decimal int64, so callers can't tell bad input from a
// real zero. " +42 " gives 42, while "42x", an empty string and the overflowing
// "9223372036854775808" give 0.
int64_t parseInt64String(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // std::from_chars takes a minus sign but not a plus, so the plus is removed by hand. The test
  // for a following minus then refuses "+-5", which would otherwise read as -5.
  bool plus = !s.empty() && s.front() == '+';  // a leading sign of either kind is allowed
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::optional<std::string> OBSTokenCache::get() const {
  std::lock_guard lock(mu_);
  // The token is already stale at the exact moment of expiry_.
  if (token_.empty() || !(clock_->Now() < expiry_)) return std::nullopt;
  return token_;
}

std::optional<std::string> OBSTokenCache::get(std::string_view accessToken) const {
  std::lock_guard lock(mu_);
  // The token counts only for the access token it was stored with, so a changed access token makes
  // this a miss even before expiry.
  if (token_.empty() || access_ != accessToken || !(clock_->Now() < expiry_)) return std::nullopt;
  return token_;
}

void OBSTokenCache::set(std::string token, base::WallTime expiry, std::string accessToken) {
  // All three fields change under one lock, so a reader can't pair a new token with an old expiry
  // or access token.
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  access_ = std::move(accessToken);
  expiry_ = expiry;
}

void OBSTokenCache::Invalidate() {
  std::lock_guard lock(mu_);
  token_.clear();
  access_.clear();
  expiry_ = base::WallTime{};
}

const DeviceProfile& Client::device() const {
  // An empty Name marks the profile as unset; the default then replaces it whole, even if other
  // fields are filled in.
  return Device.Name.empty() ? DefaultDeviceProfile() : Device;
}

// Trailing slashes are cut because callThrift appends paths that start with one: "host//" and
// "/S4" make "host/S4".
std::string Client::baseURL() const {
  if (BaseURL.empty()) return kGatewayBaseURL;
  std::string_view b = BaseURL;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

std::string Client::obsBaseURL() const {
  std::string_view b = OBSBaseURL.empty() ? std::string_view(kOBSBaseURL) : OBSBaseURL;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

base::Context Client::requestContext() const {
  if (LoginAttempt) return LoginAttempt->Context;
  return base::Context();
}

void Client::setLEGYHeaders(net::Request& req, std::string_view method, bool access) const {
  const DeviceProfile& d = device();
  SetHeader(req.headers, "User-Agent", d.UserAgent());
  SetHeader(req.headers, "x-line-application", d.ApplicationHeader());
  SetHeader(req.headers, "Content-Type", "application/x-thrift");
  SetHeader(req.headers, "Accept", "application/x-thrift");
  SetHeader(req.headers, "x-lal", "en_US");
  SetHeader(req.headers, "x-lpv", "1");
  // This is the HTTP method, "POST" from callThrift, not the name of the Thrift method.
  SetHeader(req.headers, "x-lhm", std::string(method));
  if (access && !AccessToken.empty()) SetHeader(req.headers, "x-line-access", AccessToken);
}

Result<thrift::Struct> Client::callThrift(const base::Context& ctx, std::string_view path,
                                          ThriftProtocol protocol, std::string_view method,
                                          const thrift::FieldList& fields,
                                          const std::map<std::string, std::string>& extra_headers,
                                          base::Duration timeout) const {
  bool binary = protocol == kProtocolBinary;
  Result<std::string> body =
      binary ? thrift::WriteBinaryCall(method, 0, fields)
             : thrift::writeCompactMessage(method, thrift::kMessageCall, 0, fields);
  if (!body.ok()) return base::Errorf("encode {}: {}", method, base::W(body.error()));

  // A private engine here would bypass the proxy and the trust anchors.
  if (!HTTPClient.valid()) return base::Errorf("call {}: the client has no HTTP client", method);
  net::Request req;
  req.method = "POST";
  req.url = baseURL() + std::string(path);
  if (Error err = net::ValidateURL(req.url))
    return base::Errorf("create request {}: {}", method, base::W(err));
  req.body = std::move(body).value();
  req.max_body_bytes = kMaxReplyBytes;
  setLEGYHeaders(req, "POST", true);
  // Applied after the standard headers so that a caller can override them. An empty value removes
  // the header instead of sending it blank.
  for (const auto& [name, value] : extra_headers) {
    if (value.empty()) {
      DelHeader(req.headers, name);
    } else {
      SetHeader(req.headers, name, value);
    }
  }

  net::Client http = HTTPClient;
  // Set on the local copy, so the limit holds for this call only. Zero or less keeps the client's
  // own timeout.
  if (timeout > base::Duration::zero()) http = http.WithTimeout(timeout);

  auto resp = http.Send(ctx, std::move(req));
  if (!resp.ok()) return base::Errorf("request {} failed: {}", method, base::W(resp.error()));
  net::StreamingResponse& r = **resp;
  std::string_view next = r.Header("x-line-next-access");
  // Runs before the body is read or the status tested, so a new token is passed on even when the
  // call itself then fails.
  if (!next.empty() && OnNextAccessToken) OnNextAccessToken(std::string(next));
  auto data = r.ReadAll();
  if (!data.ok()) return base::Errorf("read {} response: {}", method, base::W(data.error()));
  const std::string& bytes = *data;

  if (r.status() != 200) {
    std::string_view shown(bytes.data(), std::min(bytes.size(), kErrorBodyLimit));
    return newHTTPError(r.status(), fmt::format("API error {}: {}", r.status(), shown));
  }
  Result<thrift::Reply> reply =
      binary ? thrift::ReadBinaryReply(bytes) : thrift::ReadCompactReply(bytes);
  if (!reply.ok()) {
    return base::Errorf("decode {} response (len={}): {}", method, bytes.size(),
                        base::W(reply.error()));
  }
  thrift::Struct result = std::move(reply->Result);
  // In a Thrift reply, field 0 is the return value and declared exceptions take other numbers.
  // Here field 1 is read as the exception, and only when field 0 is absent; a reply with neither,
  // as from a void method, is a success with no value.
  if (!result.Has(0) && result.Has(1)) return decodeThriftException(path, method, result.Nested(1));
  return result;
}

Result<thrift::Struct> Client::callTalk(const base::Context& ctx, std::string_view method,
                                        const thrift::FieldList& fields) const {
  return callThrift(ctx, "/S4", kProtocolCompact, method, fields, {}, base::Duration::zero());
}

Result<thrift::Struct> Client::callAuth(const base::Context& ctx, std::string_view method,
                                        const thrift::FieldList& fields) const {
  const DeviceProfile& d = device();
  // The empty value makes callThrift drop the access header, so the call goes out without the
  // current token even when one is set.
  return callThrift(ctx, d.AuthPath, d.AuthProtocol, method, fields, {{"x-line-access", ""}},
                    base::Duration::zero());
}

Client NewClient(std::shared_ptr<net::Engine> transport, std::string access_token) {
  Client c;
  c.Device = DefaultDeviceProfile();
  // Both clients share one engine. This one takes a copy of the pointer and the next moves it, so
  // the order matters. Only this one is given the default call timeout.
  c.HTTPClient = net::Client(transport, kDefaultCallTimeout);
  c.OBSClient = net::Client(std::move(transport));
  c.AccessToken = std::move(access_token);
  c.OBSTokenCache = std::make_shared<line::OBSTokenCache>();
  return c;
}

Error decodeThriftException(std::string_view path, std::string_view method,
                            const thrift::Struct* ex) {
  if (!ex) return base::Errorf("LINE {} failed with unknown exception", method);
  // The path decides how the exception's fields are read: field 2 is a message here but a 64-bit
  // number for token refresh.
  if (path == "/acct/lgn/sq/v1" || path == "/acct/lp/lgn/sq/v1") {
    QRError q;
    q.Method = std::string(method);
    // HTTPStatus, Code and Name are fixed here, not taken from the reply; callThrift gets this far
    // only after a 200.
    q.HTTPStatus = 400;
    q.Code = 10051;
    q.Name = "SecondaryQrCodeException";
    q.ExceptionCode = ex->I32(1);
    q.AlertMessage = ex->Str(2);
    q.poll = path == "/acct/lp/lgn/sq/v1";
    return q.ToError();
  }
  if (path == "/EXT/auth/tokenrefresh/v1") {
    return RefreshExceptionError{ex->I32(1), ex->I64(2)}.ToError();
  }
  TalkExceptionError t;
  // Other paths, the default profile's auth path among them, are reported as TalkException.
  t.Service = path == "/CH4"      ? "ChannelException"
              : path == "/TSHOP4" ? "ShopException"
                                  : "TalkException";
  t.Method = std::string(method);
  t.Code = ex->I32(1);
  t.Reason = ex->Str(2);
  t.ParameterMap = ex->StringMap(3);
  return t.ToError();
}

net::Client SSEClient() {
  std::lock_guard lock(g_transport_mu);
  // Returns a copy made under the lock, so the caller's client object is unaffected when
  // SetSSETransport assigns a new one.
  return g_sse_client;
}

void SetSSETransport(std::shared_ptr<net::Engine> transport) {
  std::lock_guard lock(g_transport_mu);
  g_sse_client = transport ? net::Client(std::move(transport)) : net::Client();
}

}  // namespace ferrovane::line
