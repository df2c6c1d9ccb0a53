// The JSON-RPC 2.0 channel: line reading, request parsing, one task per request, the serialised
// writer for responses and notifications, and the error objects.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "bridge/errors.h"
#include "bridge/tasks.h"

namespace ferrovane::bridge {

using Json = nlohmann::ordered_json;

// Byte streams the channel runs on (standard input and output in the process, buffers in tests).
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes; 0 at the end, negative on failure. Blocks until at least one byte is there.
  virtual ssize_t Read(char* buf, size_t n) = 0;
};
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view data) = 0;
};

class FdSource final : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ssize_t Read(char* buf, size_t n) override;

 private:
  int fd_;
};
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(std::string_view data) override;

 private:
  int fd_;
};

// Line buffer limits: the buffer starts at 64 KiB and grows up to 16 MiB; a line that does not
// fit (with its newline) ends the reading.
inline constexpr size_t kLineBufferStart = 64 * 1024;
inline constexpr size_t kLineBufferMax = 16 * 1024 * 1024;

// The serialised writer: every value goes out as one whole line, lines in the order in which they
// were sent. While one task writes, lines sent by others are collected and written after it in one
// go by that task, so a busy channel needs far fewer writes; a sender waits only when much is
// still unwritten (a host that does not read).
class writer {
 public:
  explicit writer(std::shared_ptr<Sink> out) : out_(std::move(out)) {}
  void send(const Json& value);
  // An encoded JSON text without its newline. A failed write is ignored. The line may still be
  // queued behind another task's write when this returns, unless untilWritten: then it has been
  // handed to the output (what a record of delivery must wait for).
  void sendLine(std::string line, bool untilWritten = false);

  static constexpr size_t kMaxPending = 4 << 20;

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  std::string pending_;
  bool writing_ = false;
  uint64_t queued_ = 0;   // bytes ever queued
  uint64_t written_ = 0;  // bytes ever handed to out_
  std::shared_ptr<Sink> out_;
};

// Sends {"jsonrpc":"2.0","method":method,"params":params}.
void notify(writer& w, std::string_view method, const Json& params);

struct rpcRequest {
  std::string ID;      // raw JSON text; empty when absent
  std::string Method;  // not empty
  std::string Params;  // raw JSON text; empty when absent
};

// Parses one request line; nothing when it does not parse or has no method.
std::optional<rpcRequest> parseRequest(std::string_view line);

inline constexpr char kParseErrorLine[] =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";

// A method's outcome: a result value, no result at all (answered as {}), or a failure.
using HandlerResult = base::Result<std::optional<Json>>;
inline HandlerResult NoResult() {
  return std::optional<Json>{};
}
using Handler = std::function<HandlerResult(const std::string& method, std::string_view params)>;

// The response line for a request id (raw JSON text) and an outcome.
std::string responseLine(std::string_view id, const HandlerResult& outcome);
void reply(writer& w, std::string_view id, const HandlerResult& outcome);

// Told of every request once its method has returned (and its answer, if any, has been handed to
// the writer), with how long the method ran; and of every line that is no request. For the debug
// log: it sees the request's method and id, never its params or result.
struct RequestWatch {
  base::Clock* clock = nullptr;  // the system clock when not set
  std::function<void(const rpcRequest&, const HandlerResult&, base::Duration)> done;
  std::function<void(size_t lineBytes)> unparsable;
};

// The line framing of serve, with its buffer limits as parameters: the buffer starts at
// startSize bytes and grows by that much up to maxSize. Each complete line goes to onLine without
// its newline and one CR before it (empty lines are skipped); onIdle is called whenever no
// complete line is left in the buffer, before the next read. Returns when the input ends (a last
// line without newline is handled), fails (a partial line is dropped), or a line does not fit:
// maxSize bytes without a newline; false in that last case only.
bool readLines(Source& in, size_t startSize, size_t maxSize,
               const std::function<void(std::string_view)>& onLine,
               const std::function<void()>& onIdle);

// Reads requests until the input ends, fails or a line is too long (then false). Each request
// runs in a task of `tasks`; its response (when it has a non-null id) is written when it finishes.
// The tasks hold the writer, the handler and the watch, so all may outlive the call.
bool serve(Source& in, const std::shared_ptr<writer>& w, const Handler& handler, TaskGroup& tasks,
           std::shared_ptr<const RequestWatch> watch = nullptr);

// Handles one line as serve does: the parse error is answered at once, from the calling thread;
// a request becomes a task, added to `batch` to be started with the others read at the same time.
void handleLine(std::string_view line, const std::shared_ptr<writer>& w, const Handler& handler,
                std::vector<std::function<void()>>& batch,
                const std::shared_ptr<const RequestWatch>& watch = nullptr);

}  // namespace ferrovane::bridge
