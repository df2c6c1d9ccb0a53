// The push stream ("/PUSH/1/subs"): one long-lived full-duplex exchange whose request and
// response bodies are both sequences of small binary frames. The client writes sync requests
// while it reads sync replies (compact or more-compact Thrift), pings and acknowledgements; every
// operation of a reply reaches the handler as JSON text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "lineproto/line/client.h"
#include "lineproto/line/message.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line {

// One event of the account.
struct Operation {
  std::string Revision;                  // 1, "revision" (a JSON number)
  int32_t Type = 0;                      // 3, "type"
  int32_t ReqSeq = 0;                    // 4, "reqSeq"
  std::optional<line::Message> Message;  // 20, "message", left out when absent
  std::string Param1;                    // 10, left out when empty
  std::string Param2;                    // 11
  std::string Param3;                    // 12
  std::string CreatedTime;               // 2, "createdTime" (a JSON number)
  friend bool operator==(const Operation&, const Operation&) = default;
};

struct SyncResponse {
  std::vector<Operation> Operations;
  bool HasMoreOps = false;
  int64_t GlobalRevision = 0;
  int64_t IndividualRevision = 0;
  int64_t FullSyncNextRevision = 0;
};

// Frame types.
inline constexpr uint8_t kPushSignOn = 0;
inline constexpr uint8_t kPushPing = 1;
inline constexpr uint8_t kPushRequest = 2;
inline constexpr uint8_t kPushData = 3;
inline constexpr uint8_t kPushAck = 4;

// Nothing at all for this long ends the stream with "SSE idle timeout after 2m30s".
inline constexpr std::chrono::seconds kPushIdleTimeout{150};
// Outgoing frames waiting for the writer.
inline constexpr size_t kPushQueueFrames = 32;
// Bytes of unfinished replies (type-3 pieces without the final flag) the stream holds, over all
// request ids: four times the largest reply a gateway call may return.
inline constexpr size_t kPushMaxPendingBytes = 4 * static_cast<size_t>(kMaxReplyBytes);
// Operations asked for per sync request.
inline constexpr int32_t kPushSyncCount = 100;

// The handler of stream events: "open", "ping", "fullSync", "operation", "talkException".
// It runs on the reading task; an error it returns ends the stream with that error.
using SSEHandler = std::function<base::Error(std::string_view event, std::string_view text)>;

// Optionally takes decoded operations in place of their "operation" text: an operation is
// handed over this way only when it writes as JSON and its JSON form reads back to the very
// same value (OperationJSONRoundTrips), so a listener sees what reading the text would give
// without paying for the round trip. Every other operation still arrives as text.
using SSEOperationHandler = std::function<base::Error(const Operation& op)>;

// Keeps one push connection until it ends; always returns an error (the context's when it ended).
base::Error ListenSSE(const Client& c, const base::Context& ctx, int64_t start_revision,
                      const SSEHandler& handler, const SSEOperationHandler& on_operation = nullptr);

// The error of a "talkException" event's text.
base::Error NewSSETalkException(std::string_view text);

// 2-byte big-endian length, 1-byte type, payload. A payload over 65535 bytes fails.
base::Result<std::string> buildPushFrame(uint8_t type, std::string_view payload);
std::string buildSignOnRequestFrame();
// The compact "sync" call with its one argument struct.
base::Result<std::string> buildSyncCallBytes(int64_t last_revision, int64_t last_global_revision,
                                             int64_t last_individual_revision, int32_t count);

// A complete sync reply (compact, else more-compact, else compact again) → its reply struct.
base::Result<thrift::Struct> decodePushSyncPayload(std::string_view bytes);
SyncResponse decodeSyncResponseStruct(const thrift::Struct* success);
Operation decodeOperation(const thrift::Struct& s);

// JSON form of an operation (the "operation" event's text) and its reader.
base::Error AppendOperationJSON(std::string& out, const Operation& op);
base::Result<Operation> OperationFromJSON(std::string_view text);
// Whether AppendOperationJSON writes op and OperationFromJSON of that text gives back an equal
// Operation (false for invalid UTF-8, which the writer replaces, for empty decimal fields, which
// it writes as 0, and for what it refuses or writes unreadably).
bool OperationJSONRoundTrips(const Operation& op);

namespace detail {

// The two bodies of one push exchange, so that the frame logic can run over a test double.
class PushTransport {
 public:
  virtual ~PushTransport() = default;
  // Writes request-body bytes; blocks while the peer does not take them.
  virtual base::Error Write(const base::Context& ctx, std::string_view data) = 0;
  // Writes them when that needs no wait; false, with nothing written, otherwise (Write then
  // waits, or tells the failure).
  virtual bool TryWrite(std::string_view data) {
    (void)data;
    return false;
  }
  // Ends the request body.
  virtual void CloseWrite() = 0;
  // Up to n response-body bytes; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends both bodies; blocked reads and writes return. Safe from any thread.
  virtual void Close() = 0;
};

// The frame exchange of one open connection: sign-on, sync rounds, answers, the idle timer.
// Calls "open" first. Time comes from ctx.clock().
base::Error runPushStream(PushTransport& t, const base::Context& ctx, int64_t start_revision,
                          const SSEHandler& handler,
                          const SSEOperationHandler& on_operation = nullptr);

}  // namespace detail

}  // namespace ferrovane::line
