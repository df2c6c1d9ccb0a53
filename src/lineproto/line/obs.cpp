/*
 * Uploads media objects to the OBS store and downloads them again, with every request carrying an
 * encrypted access token obtained through a Talk call and cached when the client has a cache.
 * Uploads pass through one POST helper and differ in whether the caller picks the object id or the
 * store returns one. A download first asks for the object's information file, then streams the
 * body to a sink, and repeats both steps after a wait while the store reports the object as still
 * encoding. The last function is a separate Talk query for a chat's media flow.
 */
#include "lineproto/line/obs.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/url.h"

namespace ferrovane::line {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;

// These three are compared by identity with base::Is, not by text. The encoding one steers
// control: the download loop waits and tries again on it, and gives up at once on any other error.
const Error ErrOBSObjectEncoding = Error::New("LINE OBS object encoding incomplete");
const Error ErrOBSObjectNotFound = Error::New("LINE OBS object not found");
const Error ErrOBSObjectValidation = Error::New("LINE OBS object validation failed");

namespace {

constexpr char kRecordSeparator = '\x1e';
// Taken off the lifetime before a token is cached, so that a request started just before the
// expiry does not carry a token that runs out on the way. A lifetime of 3600 seconds is cached for
// 3570.
constexpr auto kTokenMargin = std::chrono::seconds(30);
// Object information is a few dozen bytes; anything near this is not an answer.
constexpr int64_t kMaxInfoBytes = 1 << 20;
// Size of the one buffer a download reuses for its whole body, and so the largest piece a sink
// receives.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
constexpr int64_t kMaxUploadAnswerBytes = 1 << 20;

// The cache's clock when there is a cache, so the upload timestamps and the token expiry are
// measured on the same clock.
base::Clock& ClockOf(const Client& c) {
  return c.OBSTokenCache ? c.OBSTokenCache->clock() : base::SystemClock();
}

int64_t UnixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A positive decimal number of seconds, else 0.
int64_t Lifetime(std::string_view s) {
  // The whole text has to be a number: "3600" gives 3600, while "", "3600s" and a value beyond 64
  // bits give 0, which the caller treats as a token not to be cached.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

void UploadHeaders(const Client& c, net::Request& req, std::string_view type,
                   const std::string& token) {
  const DeviceProfile& d = c.device();
  // Replaces the whole header list, so a header added to the request before this call would be
  // lost.
  req.headers = {
      {"User-Agent", d.UserAgent()},
      {"x-line-application", d.ApplicationHeader()},
      {"x-lal", "en_US"},
      {"Content-Type", "application/octet-stream"},
      {"X-Obs-Params", obsParams(type, UnixMillis(ClockOf(c).Now()))},
      {"x-line-access", token},
  };
}

Result<std::string> UploadToken(const Client& c) {
  Result<std::string> token = AcquireEncryptedAccessToken(c);
  if (!token.ok()) return Errorf("failed to acquire OBS token: {}", W(token.error()));
  return token;
}

// One upload: the POST over HTTP/1.1 and the status check. The response on success.
Result<net::Response> Upload(const Client& c, const std::string& token, std::string url,
                             std::shared_ptr<const std::string> data, std::string_view type) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  // Checked before sending, so a malformed URL is reported as a request that could not be built
  // and not as a transport failure.
  if (Error err = net::ValidateURL(req.url)) {
    return Errorf("failed to create OBS request: {}", W(err));
  }
  // Only the pointer moves into the request. The bytes are not copied here, and they stay alive as
  // long as the request or the caller holds them.
  req.shared_body = std::move(data);
  req.http1 = true;
  // An upload's answer is a few bytes; one far beyond is refused rather than held.
  req.max_body_bytes = kMaxUploadAnswerBytes;
  UploadHeaders(c, req, type, token);
  Result<net::Response> resp = obsHTTPClient(c).Do(c.requestContext(), std::move(req));
  if (!resp.ok()) return Errorf("OBS upload request failed: {}", W(resp.error()));
  // Only 200 and 201 count as stored; another 2xx status is an error too. The answer's body goes
  // into the error text, which the size limit set above keeps bounded.
  if (resp->status != 200 && resp->status != 201) {
    return newHTTPError(resp->status,
                        fmt::format("OBS upload failed ({}): {}", resp->status, resp->body));
  }
  return resp;
}

// The path of an object, and the same with its information file name.
std::string ObjectPath(const Client& c, std::string_view service, std::string_view sid,
                       std::string_view oid) {
  // Each part is escaped by itself, so a slash inside an id stays within its segment: "a/b"
  // becomes "a%2Fb" and does not add a path level.
  return c.obsBaseURL() + "/r/" + base::PathEscape(service) + "/" + base::PathEscape(sid) + "/" +
         base::PathEscape(oid);
}

// The body of a non-200 answer, for the error text: its first kMaxErrorBodyBytes. A store that
// answers an error with an endless body must not fill memory with it.
Result<std::string> ErrorBody(net::StreamingResponse& r) {
  std::string body(kMaxErrorBodyBytes, '\0');
  size_t have = 0;
  // One read may return less than asked for, so this goes on until the buffer is full or a read
  // gives 0, the end of the body. Whatever lies beyond the buffer is left unread.
  while (have < body.size()) {
    Result<size_t> n = r.Read(body.data() + have, body.size() - have);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  body.resize(have);
  return body;
}

Result<obsObjectInfo> DecodeInfo(std::string_view body) {
  // Parsing runs with exceptions off; bad text comes back as a discarded value, tested on the next
  // line.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  obsObjectInfo info;
  // A bare null reads as information with both fields empty. It is no decoding error, but
  // checkOBSObjectReady then refuses the empty status as unexpected.
  if (j.is_null()) return info;
  if (!j.is_object()) return Errorf("cannot read a JSON {} as object information", j.type_name());
  // Copies one optional string member: a missing key or null leaves the field empty, and a value
  // of another type is an error, so a changed format is not mistaken for a missing status.
  auto text = [&](const char* key, std::string* out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("\"{}\" is a JSON {}, not a string", key, it->type_name());
    *out = it->get<std::string>();
    return {};
  };
  FV_TRY(text("status", &info.Status));
  FV_TRY(text("encodeStatus", &info.EncodeStatus));
  return info;
}

}  // namespace

Result<std::string> AcquireEncryptedAccessToken(const Client& c) {
  // Both the lookup here and the store below pass the current access token along, which ties a
  // cached token to the login it was issued for.
  if (c.OBSTokenCache) {
    if (auto t = c.OBSTokenCache->get(c.AccessToken)) return *t;
  }
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      c.callTalk(c.requestContext(), "acquireEncryptedAccessToken",
                                 FieldList{Field{2, Type::kI32, int32_t{2}}}));
  // Field 0 of a Thrift reply is the call's return value. Here it is text of the form seconds,
  // separator, token, optionally followed by another separator and more.
  std::string_view text = reply.Str(0);
  size_t sep = text.find(kRecordSeparator);
  if (sep == std::string_view::npos) {
    return Error::New("invalid encrypted token format: missing separator");
  }
  std::string_view rest = text.substr(sep + 1);
  // Without a second separator find gives npos and substr takes all the rest. With 0x1e written as
  // |, "3600|abc|x" and "3600|abc" both give "abc".
  std::string token(rest.substr(0, rest.find(kRecordSeparator)));
  int64_t seconds = Lifetime(text.substr(0, sep));
  // A lifetime that is unreadable, zero or negative does not fail the call: the token is returned
  // for this use and simply not cached, so the next call asks the service again.
  if (seconds > 0 && c.OBSTokenCache) {
    base::WallTime expiry = c.OBSTokenCache->clock().Now() + std::chrono::seconds(seconds) -
                            std::chrono::duration_cast<base::Duration>(kTokenMargin);
    c.OBSTokenCache->set(token, expiry, c.AccessToken);
  }
  return token;
}

// For an object whose id the caller already knows: the id ends the path under the fixed "talk/m",
// and the type is passed separately, not derived from the path. Nothing of the answer is kept
// beyond success or failure.
Error UploadOBSPlain(const Client& c, std::shared_ptr<const std::string> data, std::string_view oid,
                     std::string_view type) {
  FV_ASSIGN_OR_RETURN(std::string token, UploadToken(c));
  return Upload(c, token, c.obsBaseURL() + "/r/talk/m/" + std::string(oid), std::move(data), type)
      .error();
}

// Moves the string into shared ownership and hands over to the overload above, so the bytes are
// not copied on the way.
Error UploadOBSPlain(const Client& c, std::string data, std::string_view oid,
                     std::string_view type) {
  return UploadOBSPlain(c, std::make_shared<const std::string>(std::move(data)), oid, type);
}

// For an object the store names itself: a fresh random request id stands in the path where the
// object id would be, and the real id comes back in the answer's x-obs-oid header. The upload type
// follows from the sid.
Result<std::string> UploadOBSWithSID(const Client& c, std::shared_ptr<const std::string> data,
                                     std::string_view sid, ltsm::RandomSource& random) {
  FV_ASSIGN_OR_RETURN(std::string token, UploadToken(c));
  Result<std::string> reqID = obsRequestID(random);
  if (!reqID.ok()) return Errorf("failed to generate reqID: {}", W(reqID.error()));
  FV_ASSIGN_OR_RETURN(
      net::Response resp,
      Upload(c, token, c.obsBaseURL() + "/r/talk/" + std::string(sid) + "/reqid-" + *reqID,
             std::move(data), obsTypeFromSID(sid)));
  std::string oid(resp.Header("x-obs-oid"));
  // Without the id the stored object could not be addressed later, so a successful status alone is
  // not enough.
  if (oid.empty()) return Error::New("OBS upload succeeded but no x-obs-oid header returned");
  return oid;
}

Result<std::string> UploadOBSWithSID(const Client& c, std::string data, std::string_view sid,
                                     ltsm::RandomSource& random) {
  return UploadOBSWithSID(c, std::make_shared<const std::string>(std::move(data)), sid, random);
}

// Shared by the information check and the download itself, so both identify the device and the
// message in the same way. An empty token or message id leaves its header out instead of sending
// it empty. Callers validate the URL and set a size limit themselves.
net::Request newOBSDownloadRequest(const Client& c, std::string_view url, std::string_view token,
                                   std::string_view messageId) {
  const DeviceProfile& d = c.device();
  net::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers = {{"User-Agent", d.UserAgent()}, {"x-line-application", d.ApplicationHeader()}};
  if (!token.empty()) req.headers.push_back({"x-line-access", std::string(token)});
  if (!messageId.empty()) req.headers.push_back({"x-talk-meta", constructTalkMeta(messageId)});
  // Over HTTP/1.1, as the uploads: a large object costs less CPU without HTTP/2 framing.
  req.http1 = true;
  return req;
}

// Hand-writes a small message struct in Thrift's binary form: a type byte, a big-endian 16-bit
// field id, then the value with a 32-bit length or count. For the id "123" the bytes are 0b 0004
// 00000003 "123", then 0f 001b 0c 00000000, then 00, 19 in all. They are base64-encoded into a
// JSON member, and that JSON is base64-encoded again to fit a header value.
std::string constructTalkMeta(std::string_view messageId) {
  std::string s;
  auto be16 = [&](uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
  };
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      s.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  s.push_back(11);  // field 4, STRING: the message id
  be16(4);
  be32(static_cast<uint32_t>(messageId.size()));
  s.append(messageId);
  s.push_back(15);  // field 27, LIST of STRUCT, empty
  be16(27);
  s.push_back(12);
  be32(0);
  s.push_back(0);  // STOP
  nlohmann::json j = {{"message", base::Base64Encode(s)}};
  return base::Base64Encode(j.dump());
}

// Asks the store whether an object can be fetched yet. Success means it exists and is not being
// encoded; the encoding error means try later; the remaining errors are final for the download
// loop.
Error checkOBSObjectReady(const Client& c, const base::Context& ctx, std::string_view objectURL,
                          std::string_view token, std::string_view messageId) {
  if (auto u = base::ParseUrl(objectURL); !u.ok()) {
    return Errorf("failed to parse OBS object URL: {}", W(u.error()));
  }
  // The query ("p") stays behind the information file's name.
  size_t q = objectURL.find('?');
  // The file name has to go between path and query: ".../r/talk/m/abc?p=1" becomes
  // ".../r/talk/m/abc/object_info.obs?p=1". A trailing slash is dropped first so that no empty
  // segment appears.
  std::string path(objectURL.substr(0, q));
  std::string_view query = q == std::string_view::npos ? "" : objectURL.substr(q);
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::string url = path + "/object_info.obs" + std::string(query);

  net::Request req = newOBSDownloadRequest(c, url, token, messageId);
  if (Error err = net::ValidateURL(req.url)) {
    return Errorf("failed to create OBS object info request: {}", W(err));
  }
  req.max_body_bytes = kMaxInfoBytes;
  auto resp = obsHTTPClient(c).Send(ctx, std::move(req));
  if (!resp.ok()) return Errorf("OBS object info request failed: {}", W(resp.error()));
  net::StreamingResponse& r = **resp;
  Result<std::string> body = r.ReadAll();
  r.Close();
  if (!body.ok()) return Errorf("failed to read OBS object info response: {}", W(body.error()));
  // Tested after the body is read, because the error text quotes it. Any status but 200 ends the
  // download; a 202 means "still encoding" only in the answer to the object request itself.
  if (r.status() != 200) {
    return newHTTPError(r.status(),
                        fmt::format("OBS object info failed ({}): {}", r.status(), *body));
  }
  Result<obsObjectInfo> info = DecodeInfo(*body);
  if (!info.ok()) {
    return Errorf("{}: invalid response: {}", W(ErrOBSObjectValidation), info.error());
  }
  if (info->Status == "exist") {
    // Only "ing" holds the download back. An existing object with an empty or different encode
    // status counts as ready.
    if (info->EncodeStatus == "ing") return ErrOBSObjectEncoding;
    return {};
  }
  if (info->Status == "notexist") return ErrOBSObjectNotFound;
  return Errorf("{}: unexpected status {}", W(ErrOBSObjectValidation), base::Quote(info->Status));
}

Error downloadOBSObject(const Client& c, const base::Context& ctx, std::string_view url,
                        std::string_view token, std::string_view messageId, const OBSSink& sink) {
  // No body limit is set on this request, unlike the information check and the uploads, since
  // objects may be large; memory is bounded by the fixed read buffer instead.
  net::Request req = newOBSDownloadRequest(c, url, token, messageId);
  if (Error err = net::ValidateURL(req.url)) {
    return Errorf("failed to create OBS download request: {}", W(err));
  }
  auto resp = obsHTTPClient(c).Send(ctx, std::move(req));
  if (!resp.ok()) return Errorf("OBS download request failed: {}", W(resp.error()));
  net::StreamingResponse& r = **resp;
  if (r.status() != 200) {
    Result<std::string> body = ErrorBody(r);
    r.Close();
    if (!body.ok()) return Errorf("failed to read OBS response body: {}", W(body.error()));
    // Decided from the status before the sink has received anything, so a retry after this error
    // does not repeat pieces already delivered.
    if (r.status() == 202) return ErrOBSObjectEncoding;
    return newHTTPError(r.status(), fmt::format("OBS download failed ({}): {}", r.status(), *body));
  }
  // The body goes on piece by piece: a large object is never held here as a whole.
  std::string buf(kReadChunk, '\0');
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n.ok()) return Errorf("failed to read OBS response body: {}", W(n.error()));
    if (*n == 0) break;
    // The piece points into the buffer that the next read overwrites, so a sink must copy what it
    // wants to keep. An error from the sink stops the download and is returned as it is.
    FV_TRY(sink(std::string_view(buf.data(), *n)));
  }
  r.Close();
  return {};
}

Error downloadOBSWithServiceAndSIDOptionsTo(const Client& c, const base::Context& ctx,
                                            std::string_view service, std::string_view sid,
                                            std::string_view oid, std::string_view messageId,
                                            std::string_view variant, std::string_view p,
                                            const OBSSink& sink) {
  if (service.empty() || sid.empty() || oid.empty()) {
    return Error::New("OBS service, SID, and OID are required");
  }
  // Two URLs are built: the base names the object and is what the readiness check uses, and the
  // other adds the variant. The query goes on last so that it follows the variant: with "original"
  // and p "1" they end in "/abc?p=1" and "/abc/original?p=1".
  std::string base = ObjectPath(c, service, sid, oid);
  std::string object = base;
  if (!variant.empty()) object += "/" + base::PathEscape(variant);
  if (!p.empty()) {
    std::string query = "?p=" + base::QueryEscape(p);
    base += query;
    object += query;
  }
  // Acquired once, before the loop; all attempts use the same token.
  Result<std::string> token = AcquireEncryptedAccessToken(c);
  if (!token.ok()) return Errorf("failed to acquire encrypted access token: {}", W(token.error()));

  for (int attempt = 0;; ++attempt) {
    Error err = checkOBSObjectReady(c, ctx, base, *token, messageId);
    if (!err) {
      err = downloadOBSObject(c, ctx, object, *token, messageId, sink);
      // A store without the variant has only the object itself.
      if (err && variant == "original" && HTTPStatusCode(err) == 404) {
        // The 404 comes from the status, before any piece was passed on, so the sink still starts
        // from nothing here. For a variant other than "original" the 404 is returned to the
        // caller.
        err = downloadOBSObject(c, ctx, base, *token, messageId, sink);
      }
      if (!err) return {};
    }
    if (!base::Is(err, ErrOBSObjectEncoding)) return err;
    // The count is tested after an attempt and before the wait, so there are at most kOBSRetries +
    // 1 attempts with kOBSRetries waits between them.
    if (attempt == kOBSRetries) {
      return Errorf("{} after {} retries", W(ErrOBSObjectEncoding), kOBSRetries);
    }
    // An error from the wait ends the loop and is returned in place of the encoding error.
    FV_TRY(waitForOBSRetry(ctx));
  }
}

Result<std::string> downloadOBSWithServiceAndSIDOptions(const Client& c, const base::Context& ctx,
                                                        std::string_view service,
                                                        std::string_view sid, std::string_view oid,
                                                        std::string_view messageId,
                                                        std::string_view variant,
                                                        std::string_view p) {
  // Collects the pieces in memory for callers that want the object as one string. When the
  // download fails midway, what was gathered is dropped and only the error is returned.
  std::string out;
  FV_TRY(downloadOBSWithServiceAndSIDOptionsTo(c, ctx, service, sid, oid, messageId, variant, p,
                                               [&](std::string_view piece) {
                                                 out.append(piece);
                                                 return Error();
                                               }));
  return out;
}

Result<std::string> DownloadOBSWithSIDOptions(const Client& c, const base::Context& ctx,
                                              std::string_view sid, std::string_view oid,
                                              std::string_view messageId, std::string_view variant,
                                              std::string_view p) {
  return downloadOBSWithServiceAndSIDOptions(c, ctx, "talk", sid, oid, messageId, variant, p);
}

Error DownloadOBSWithSIDOptionsTo(const Client& c, const base::Context& ctx, std::string_view sid,
                                  std::string_view oid, std::string_view messageId,
                                  std::string_view variant, std::string_view p,
                                  const OBSSink& sink) {
  return downloadOBSWithServiceAndSIDOptionsTo(c, ctx, "talk", sid, oid, messageId, variant, p,
                                               sink);
}

Error waitForOBSRetry(const base::Context& ctx) {
  return base::Sleep(ctx, kOBSRetryWait);
}

net::Client obsHTTPClient(const Client& c) {
  // A client set aside for object traffic takes precedence over the general one.
  if (c.OBSClient.valid()) return c.OBSClient;
  // Without either there is no transport to use: a private one would bypass the proxy and the
  // trust anchors, so the request fails instead.
  return c.HTTPClient;
}

std::string obsTypeFromSID(std::string_view sid) {
  return sid == "m" ? "image" : "file";
}

// For type "image" at 1700000000000 the text before encoding is
// {"name":"1700000000000","type":"image","ver":"2.0"}. The time is written as a string, not a
// number.
std::string obsParams(std::string_view type, int64_t nowMs) {
  // Written by hand so that the keys stay in sorted order.
  std::string j = "{\"name\":" + nlohmann::json(std::to_string(nowMs)).dump() +
                  ",\"type\":" + nlohmann::json(std::string(type)).dump() + ",\"ver\":\"2.0\"}";
  return base::Base64Encode(j);
}

Result<std::string> obsRequestID(ltsm::RandomSource& random) {
  uint8_t b[16];
  FV_TRY(random.Fill(b, sizeof b));
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  // The 32 hex digits of the 16 random bytes are cut into groups of 8, 4, 4, 4 and 12, giving 36
  // characters with the dashes.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<MediaMessageFlowResponse> DetermineMediaMessageFlow(const Client& c,
                                                           std::string_view chatId) {
  FV_ASSIGN_OR_RETURN(
      thrift::Struct reply,
      c.callTalk(c.requestContext(), "determineMediaMessageFlow",
                 FieldList{Field{1, Type::kStruct,
                                 FieldList{Field{1, Type::kString, std::string(chatId)}}}}));
  MediaMessageFlowResponse out;
  const thrift::Struct* s = reply.Nested(0);
  // A reply without a result struct is not an error: the caller gets a response with an empty flow
  // map.
  if (!s) return out;
  for (const thrift::MapEntry& e : s->Map(1)) {
    // The integer keys become decimal text, so a key of 1 is found under "1". If a key occurs
    // twice, the later entry wins.
    out.FlowMap[std::to_string(thrift::AsI64(e.Key))] = thrift::AsI64(e.Value);
  }
  out.CacheTTLMillis = std::to_string(s->I64(2));
  return out;
}

}  // namespace ferrovane::line
