// The object-storage client: the object-storage token and its cache, uploads under a known object
// id (plain media) or under a SID with a store-assigned id (encrypted media), object information
// with its readiness checks, downloads with their bounded retries while the store still encodes,
// and the Talk call that tells whether a chat expects encrypted media.
//
// Every object request carries the object-storage token, never the gateway access token.
// Uploads go over HTTP/1.1: libcurl's HTTP/2 upload path spins when the send window runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "lineproto/line/client.h"
#include "lineproto/ltsm/random.h"
#include "net/engine.h"

namespace ferrovane::line {

// "LINE OBS object encoding incomplete": the store still encodes the object (info "ing", 202).
extern const base::Error ErrOBSObjectEncoding;
// "LINE OBS object not found": object information answered "notexist".
extern const base::Error ErrOBSObjectNotFound;
// "LINE OBS object validation failed": object information that does not read or has another
// status.
extern const base::Error ErrOBSObjectValidation;

// The reply of an object-information request; other keys are ignored.
struct obsObjectInfo {
  std::string Status;        // "status"
  std::string EncodeStatus;  // "encodeStatus"
};

struct MediaMessageFlowResponse {
  std::map<std::string, int64_t> FlowMap;  // content type in decimal -> 1 plain, 2 encrypted
  std::string CacheTTLMillis;              // decimal; empty when the reply had none
};

// Readiness checks after the first one: while the store reports encoding, a download tries six
// times with this wait in between.
inline constexpr int kOBSRetries = 5;
inline constexpr std::chrono::seconds kOBSRetryWait{2};

// The object-storage token: from the cache, else from the Talk service (cached when the reply
// names a lifetime above 0, for that lifetime less 30 seconds). Fails with "invalid encrypted
// token format: missing separator" on a reply without the 0x1E separator.
base::Result<std::string> AcquireEncryptedAccessToken(const Client& c);

// POSTs the bytes under "/r/talk/m/<oid>" with the type "image" or "file". The body is taken
// over, so that a large object is not copied once more.
base::Error UploadOBSPlain(const Client& c, std::string data, std::string_view oid,
                           std::string_view type);
// POSTs the bytes under "/r/talk/<sid>/reqid-<request id>"; the object id the store assigned.
base::Result<std::string> UploadOBSWithSID(const Client& c, std::string data, std::string_view sid,
                                           ltsm::RandomSource& random = ltsm::SystemRandom());
// Both with bytes that the caller keeps for another attempt (a retry after a token refresh):
// shared with the transfer, not copied.
base::Error UploadOBSPlain(const Client& c, std::shared_ptr<const std::string> data,
                           std::string_view oid, std::string_view type);
base::Result<std::string> UploadOBSWithSID(const Client& c, std::shared_ptr<const std::string> data,
                                           std::string_view sid,
                                           ltsm::RandomSource& random = ltsm::SystemRandom());

// Receives a downloaded object piece by piece, in order; an error ends the download with it.
// Only the body of the one successful response reaches it.
using OBSSink = std::function<base::Error(std::string_view)>;

// Downloads a "talk" object once the store reports it ready. messageId ties the download to its
// message ("x-talk-meta"), variant names a variant ("original" falls back to the object itself
// when the store has none), p is the object's "p" value; each may be empty.
base::Result<std::string> DownloadOBSWithSIDOptions(const Client& c, const base::Context& ctx,
                                                    std::string_view sid, std::string_view oid,
                                                    std::string_view messageId,
                                                    std::string_view variant, std::string_view p);
// The same, streaming the object into sink instead of collecting it.
base::Error DownloadOBSWithSIDOptionsTo(const Client& c, const base::Context& ctx,
                                        std::string_view sid, std::string_view oid,
                                        std::string_view messageId, std::string_view variant,
                                        std::string_view p, const OBSSink& sink);
// Both with an explicit service.
base::Result<std::string> downloadOBSWithServiceAndSIDOptions(
    const Client& c, const base::Context& ctx, std::string_view service, std::string_view sid,
    std::string_view oid, std::string_view messageId, std::string_view variant, std::string_view p);
base::Error downloadOBSWithServiceAndSIDOptionsTo(const Client& c, const base::Context& ctx,
                                                  std::string_view service, std::string_view sid,
                                                  std::string_view oid, std::string_view messageId,
                                                  std::string_view variant, std::string_view p,
                                                  const OBSSink& sink);

// The steps of a download, exposed for tests.

// Nothing when the object at the base object path is ready; ErrOBSObjectEncoding,
// ErrOBSObjectNotFound, ErrOBSObjectValidation or an HTTP or transport failure otherwise.
base::Error checkOBSObjectReady(const Client& c, const base::Context& ctx,
                                std::string_view objectURL, std::string_view token,
                                std::string_view messageId);
// One GET of the object: 200 streams the body into sink, 202 is ErrOBSObjectEncoding.
base::Error downloadOBSObject(const Client& c, const base::Context& ctx, std::string_view url,
                              std::string_view token, std::string_view messageId,
                              const OBSSink& sink);
net::Request newOBSDownloadRequest(const Client& c, std::string_view url, std::string_view token,
                                   std::string_view messageId);
// The "x-talk-meta" value naming a message.
std::string constructTalkMeta(std::string_view messageId);
// Waits kOBSRetryWait on the context's clock; the context's error when it ends first.
base::Error waitForOBSRetry(const base::Context& ctx);
// OBSClient, else HTTPClient, else an invalid client (its requests fail).
net::Client obsHTTPClient(const Client& c);
// "image" for the SID "m", "file" for any other.
std::string obsTypeFromSID(std::string_view sid);
// The "X-Obs-Params" value for a type at a time (Unix milliseconds).
std::string obsParams(std::string_view type, int64_t nowMs);
// 16 random bytes as lower-case hex in groups of 4, 2, 2, 2 and 6 bytes joined by "-".
base::Result<std::string> obsRequestID(ltsm::RandomSource& random);

// Whether the chat expects encrypted media, per content type.
base::Result<MediaMessageFlowResponse> DetermineMediaMessageFlow(const Client& c,
                                                                 std::string_view chatId);

}  // namespace ferrovane::line
