/*
 * Keeps one account's event stream alive over a single full-duplex HTTP exchange. The calling
 * thread reads frames, joins reply pieces by request id, decodes them and hands events to the
 * handlers; after each decoded sync reply it sends the next sync request, carrying the newest
 * revisions. A writer thread takes over frames that cannot go out at once, while a timer and a
 * context callback end blocked reads by closing the transport. These tasks share one mutex-guarded
 * state object, and the session must be shut down before its transport goes away. JSON conversion
 * of operations and of service exceptions sits beside this loop.
 */
#include "lineproto/line/push.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "lineproto/line/decimal_text.h"
#include "lineproto/line/errors.h"
#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/more_compact.h"
#include "net/engine.h"

namespace ferrovane::line {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;

namespace {

// The response ended before the first byte of a read, as opposed to partway through it.
const Error& errEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& errUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

void AppendDecimalNumber(std::string& out, const std::string& decimal) {
  // Revisions and times come from I64 fields or from JSON number texts, so they are numbers.
  if (decimal.empty()) {
    // A member with nothing after its colon would make the whole text invalid JSON, so an absent
    // number becomes 0.
    out += '0';
  } else {
    out += decimal;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames and calls

Result<std::string> buildPushFrame(uint8_t type, std::string_view payload) {
  // The length field has two bytes, so a longer payload would be announced with a truncated size
  // and every later frame would be misread.
  if (payload.size() > 0xFFFF)
    return Errorf("push frame payload of {} bytes exceeds 65535", payload.size());
  std::string f;
  f.reserve(3 + payload.size());
  // The length counts the payload alone, not the three header bytes: 300 bytes of type 2 start
  // with 01 2C 02.
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xFF);
  f += static_cast<char>(type);
  f.append(payload);
  return f;
}

std::string buildSignOnRequestFrame() {
  static constexpr char kSignOn[] = {0x00, 0x00, 0x1E};
  // The length is given explicitly because the payload starts with zero bytes. Three bytes cannot
  // exceed the limit, so the result is dereferenced unchecked; the frame is 00 03 00 00 00 1E.
  return *buildPushFrame(kPushSignOn, std::string_view(kSignOn, 3));
}

Result<std::string> buildSyncCallBytes(int64_t last_revision, int64_t last_global_revision,
                                       int64_t last_individual_revision, int32_t count) {
  // The field ids do not follow the parameter order: count is field 2, between the account
  // revision and the global one.
  FieldList req{Field{1, Type::kI64, last_revision}, Field{2, Type::kI32, count},
                Field{3, Type::kI64, last_global_revision},
                Field{4, Type::kI64, last_individual_revision}};
  return thrift::WriteCompactCall("sync", FieldList{Field{1, Type::kStruct, std::move(req)}});
}

namespace {

// A type-2 frame carrying one sync call.
Result<std::string> syncRequestFrame(uint16_t request_id, int64_t rev, int64_t global,
                                     int64_t individual) {
  FV_ASSIGN_OR_RETURN(std::string call,
                      buildSyncCallBytes(rev, global, individual, kPushSyncCount));
  // Six bytes of prefix precede the call, so 65529 bytes is the longest call that still fits a
  // frame.
  if (call.size() > 0xFFFF - 6) return Errorf("sync call of {} bytes is too long", call.size());
  std::string p;
  p.reserve(6 + call.size());
  // The prefix is the id, two fixed bytes and the call's length, both numbers big-endian. Id 5
  // with a 40-byte call gives 00 05 08 00 00 28, in a frame whose own length is 46.
  p += static_cast<char>(request_id >> 8);
  p += static_cast<char>(request_id & 0xFF);
  p += '\x08';
  p += '\x00';
  p += static_cast<char>(call.size() >> 8);
  p += static_cast<char>(call.size() & 0xFF);
  p += call;
  return buildPushFrame(kPushRequest, p);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Replies and operations

Result<thrift::Struct> decodePushSyncPayload(std::string_view bytes) {
  // Compact Thrift starts with 0x82 and keeps its version in the low five bits of the second byte,
  // so 82 41 passes this test. The bytes are only a hint: when the compact read fails, the
  // more-compact reader still gets its turn.
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0x82 &&
      (static_cast<uint8_t>(bytes[1]) & 0x1F) == 1) {
    Result<thrift::Reply> r = thrift::ReadCompactReply(bytes);
    if (r.ok()) return std::move(r->Result);
  }
  Result<thrift::Struct> mc = thrift::ReadMoreCompact(bytes);
  if (mc.ok()) return mc;
  Result<thrift::Reply> r = thrift::ReadCompactReply(bytes);
  // When no reader accepts the bytes, the compact reader's error is the one reported, and the
  // more-compact one is dropped.
  if (!r.ok()) return r.error();
  return std::move(r->Result);
}

Operation decodeOperation(const thrift::Struct& s) {
  Operation op;
  op.Revision = text::Decimal(s.I64(1));
  op.CreatedTime = text::Decimal(s.I64(2));
  op.Type = s.I32(3);
  op.ReqSeq = s.I32(4);
  op.Param1 = s.Str(10);
  op.Param2 = s.Str(11);
  op.Param3 = s.Str(12);
  // Without field 20 the optional stays unset, and the JSON writer then leaves the member out.
  if (const thrift::Struct* m = s.Nested(20)) op.Message = decodeMessage(*m);
  return op;
}

SyncResponse decodeSyncResponseStruct(const thrift::Struct* success) {
  SyncResponse r;
  // A null struct gives a response without operations and with zero revisions, which onReply takes
  // as "nothing new".
  if (!success) return r;
  if (const thrift::Struct* ops = success->Nested(1)) {
    const thrift::ValueList& list = ops->List(1);
    r.Operations.reserve(list.size());
    for (const thrift::Value& v : list) {
      // List elements that are not structs are skipped, so there may be fewer operations than list
      // entries.
      if (const thrift::Struct* s = thrift::AsStruct(v))
        r.Operations.push_back(decodeOperation(*s));
    }
    r.HasMoreOps = ops->Bool(2);
    // Zero stands for a position the reply did not give; onReply then keeps the one it has.
    if (const thrift::Struct* g = ops->Nested(3)) r.GlobalRevision = g->I64(2);
    if (const thrift::Struct* i = ops->Nested(4)) r.IndividualRevision = i->I64(2);
  }
  if (const thrift::Struct* full = success->Nested(2)) r.FullSyncNextRevision = full->I64(2);
  return r;
}

Error AppendOperationJSON(std::string& out, const Operation& op) {
  // Remembered so that a message that cannot be written leaves out exactly as it was on entry,
  // without half an object at its end.
  size_t start = out.size();
  out += "{\"revision\":";
  AppendDecimalNumber(out, op.Revision);
  out += ",\"type\":";
  out += std::to_string(op.Type);
  out += ",\"reqSeq\":";
  out += std::to_string(op.ReqSeq);
  if (op.Message) {
    out += ",\"message\":";
    if (Error e = AppendMessageJSON(out, *op.Message)) {
      out.resize(start);
      return e;
    }
  }
  auto param = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    base::AppendJsonString(out, v, false);
  };
  // Revision "7", type 26, Param1 "a" and no creation time come out as
  // {"revision":7,"type":26,"reqSeq":0,"param1":"a","createdTime":0}.
  param("param1", op.Param1);
  param("param2", op.Param2);
  param("param3", op.Param3);
  out += ",\"createdTime\":";
  AppendDecimalNumber(out, op.CreatedTime);
  out += '}';
  return {};
}

Result<Operation> OperationFromJSON(std::string_view text) {
  // Validation comes first because the member walk below works on raw text and reports no syntax
  // errors of its own.
  if (Error e = base::ValidateJson(text)) return e;
  base::RawValue root = base::TrimmedValue(text);
  if (root.kind() != base::JsonKind::kObject)
    return Errorf("json: cannot unmarshal {} into Go value of type line.Operation",
                  base::JsonKindName(root.kind()));
  Operation op;
  for (const base::RawMember& m : base::ObjectMembers(root)) {
    const base::RawValue& v = m.value;
    // A null member leaves the field at its default, whatever type the field has; unknown names
    // are ignored as well.
    if (v.isNull()) continue;
    auto mismatch = [&](std::string_view type) {
      return Errorf("json: cannot unmarshal {} into field Operation.{} of type {}",
                    base::JsonKindName(v.kind()), m.key, type);
    };
    if (m.key == "revision" || m.key == "createdTime") {
      // The number's text is kept as written, so a revision of any size loses no digits here.
      if (v.kind() != base::JsonKind::kNumber) return mismatch("string");
      (m.key == "revision" ? op.Revision : op.CreatedTime) = std::string(v.text);
    } else if (m.key == "type" || m.key == "reqSeq") {
      int64_t n = 0;
      // The range test must precede the narrowing cast: 2147483648 is refused rather than wrapped
      // to a negative type.
      if (v.kind() != base::JsonKind::kNumber || !base::ParseJsonInt64(v, &n) || n < INT32_MIN ||
          n > INT32_MAX)
        return mismatch("int");
      (m.key == "type" ? op.Type : op.ReqSeq) = static_cast<int32_t>(n);
    } else if (m.key == "param1" || m.key == "param2" || m.key == "param3") {
      if (v.kind() != base::JsonKind::kString) return mismatch("string");
      std::string s = base::DecodeJsonString(v);
      if (m.key == "param1") {
        op.Param1 = std::move(s);
      } else if (m.key == "param2") {
        op.Param2 = std::move(s);
      } else {
        op.Param3 = std::move(s);
      }
    } else if (m.key == "message") {
      FV_ASSIGN_OR_RETURN(op.Message, MessageFromJSONValue(v));
    }
  }
  return op;
}

bool OperationJSONRoundTrips(const Operation& op) {
  // The writer puts "0" for an empty decimal, writes the two decimals bare even when they are
  // not numbers (the text then does not read) and replaces invalid UTF-8; everything else it
  // writes reads back unchanged.
  if (!IsJSONNumber(op.Revision) || !IsJSONNumber(op.CreatedTime)) return false;
  if (!base::IsValidUTF8(op.Param1) || !base::IsValidUTF8(op.Param2) ||
      !base::IsValidUTF8(op.Param3))
    return false;
  return !op.Message || MessageJSONRoundTrips(*op.Message);
}

Error NewSSETalkException(std::string_view text) {
  auto plain = [&] { return Errorf("SSE talkException: {}", text); };
  // ValidateJson returns an error for bad text, so a true condition here means "not JSON", and the
  // raw text goes into a plain error.
  if (base::ValidateJson(text)) return plain();
  base::RawValue root = base::TrimmedValue(text);
  if (root.kind() != base::JsonKind::kObject) return plain();
  TalkExceptionError e;
  e.Method = "sync";
  bool has_code = false;
  for (const base::RawMember& m : base::ObjectMembers(root)) {
    if (m.key == "code") {
      int64_t n = 0;
      // A null code is not a number either, so it leads to the plain error, while a null name or
      // reason is merely skipped.
      if (m.value.kind() != base::JsonKind::kNumber || !base::ParseJsonInt64(m.value, &n) ||
          n < INT32_MIN || n > INT32_MAX)
        return plain();
      e.Code = static_cast<int32_t>(n);
      has_code = true;
    } else if (m.key == "name" || m.key == "reason") {
      if (m.value.isNull()) continue;
      if (m.value.kind() != base::JsonKind::kString) return plain();
      (m.key == "name" ? e.Service : e.Reason) = base::DecodeJsonString(m.value);
    }
  }
  // The code is the one required member; name has a fallback below and reason may stay empty.
  if (!has_code) return plain();
  if (e.Service.empty()) e.Service = "TalkException";
  return e.ToError();
}

// ---------------------------------------------------------------------------------------------
// The connection

namespace detail {
namespace {

// What the reading loop, the writer task and the timer and context callbacks share.
struct Shared {
  PushTransport* t = nullptr;  // set before the writer starts
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // guarded by mu
  bool writing = false;           // guarded by mu: the writer is in a write
  bool closed = false;            // guarded by mu: the request body is closed
  bool detached = false;          // guarded by mu: the callbacks must not touch t any more
  // Set before the bodies are closed, so that the read this wakes up is reported as an idle
  // timeout and not as a broken stream.
  std::atomic<bool> idle{false};
  std::atomic<int64_t> last_frame_ns{0};  // monotonic, when the last frame header arrived
  std::shared_ptr<base::Timer> timer;     // guarded by mu

  // Closes the request body once; queued frames are dropped.
  void closeWrite() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // The flag lets only the first caller go on to CloseWrite, which runs without the lock. The
      // response body stays open, so the reading loop continues, while a later send gets a
      // closed-pipe error.
      closed = true;
      queue.clear();
    }
    cv.notify_all();
    t->CloseWrite();
  }

  // Closes both bodies from a callback, unless the connection is already over.
  void closeAllFromCallback() {
    {
      std::lock_guard lock(mu);
      if (detached) return;
      closed = true;
      queue.clear();
      // Closed with mu held: shutdown sets detached under the same lock before it forgets t, so a
      // callback either finishes here first or never touches the transport.
      t->Close();
    }
    cv.notify_all();
  }
};

int64_t MonoNanos(base::Clock& clock) {
  // A plain integer, so that the shared time can be an atomic read by the timer without the lock.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Monotonic().time_since_epoch())
      .count();
}

// One timer at a time: when it fires early (frames arrived meanwhile) it is armed again for
// the rest of the idle time, so frames do not re-arm timers.
void ArmIdleTimer(const std::shared_ptr<Shared>& sh, base::Clock& clock, base::Duration d) {
  // The timer is stored in Shared, so a strong pointer in its function would form a cycle and keep
  // both alive.
  std::weak_ptr<Shared> weak = sh;
  base::Clock* clk = &clock;
  auto timer = clock.AfterFunc(d, [weak, clk] {
    std::shared_ptr<Shared> s = weak.lock();
    if (!s) return;
    // Armed at 0 s with the last frame header at 100 s, the timer fires at 150 s, finds 50 s of
    // quiet and is armed for another 100 s. It then fires at 250 s, exactly the limit after that
    // frame.
    int64_t quiet = MonoNanos(*clk) - s->last_frame_ns.load();
    base::Duration limit = kPushIdleTimeout;
    if (quiet < limit.count()) {
      {
        // The lock ends with this block because ArmIdleTimer locks the same non-recursive mutex.
        std::lock_guard lock(s->mu);
        if (s->detached) return;
      }
      ArmIdleTimer(s, *clk, base::Duration(limit.count() - quiet));
      return;
    }
    s->idle.store(true);
    s->closeAllFromCallback();
  });
  std::lock_guard lock(sh->mu);
  // Shutdown can stop only a timer it finds in Shared. One created while shutdown ran is stopped
  // here instead of being stored.
  if (sh->detached) {
    timer->Stop();
    return;
  }
  sh->timer = std::move(timer);
}

// One connection's protocol state. What lies outside Shared, such as the revisions and reply
// pieces, belongs to the thread that calls run and needs no lock. The order is opening (by the
// caller or by run), bind, run, then shutdown while the transport still exists.
class Session {
 public:
  Session(const Context& ctx, int64_t start_revision, const SSEHandler& handler,
          const SSEOperationHandler& on_operation)
      : sh_(std::make_shared<Shared>()),
        ctx_(ctx),
        handler_(handler),
        on_operation_(on_operation),
        rev_(start_revision) {}

  ~Session() { shutdown(); }

  // Frames the request body starts with: the sign-on and the first sync request.
  Result<std::string> opening() {
    // Takes the first request id, 1, and sends zero for the global and individual positions, which
    // no reply has given yet. The request depends on the starting revision alone.
    FV_ASSIGN_OR_RETURN(std::string sync, syncRequestFrame(nextRequestID(), rev_, 0, 0));
    return buildSignOnRequestFrame() + sync;
  }

  // The bodies; set once, before run.
  void bind(PushTransport& t) { sh_->t = &t; }

  Error run(bool opening_sent) {
    base::Clock& clock = ctx_.clock();
    if (!opening_sent) {
      FV_ASSIGN_OR_RETURN(std::string first, opening());
      // No lock is needed yet: the writer, the timer and the context callback all start later.
      sh_->queue.push_back(std::move(first));
    }
    writer_ = std::thread([sh = sh_, ctx = ctx_] { writeLoop(sh, ctx); });

    // Armed before "open" is reported: whoever learns there that the stream is up (the link turns
    // connected) can count on the timeout already running.
    sh_->last_frame_ns.store(MonoNanos(clock));
    ArmIdleTimer(sh_, clock, kPushIdleTimeout);
    if (Error e = handler_("open", "")) return e;
    std::weak_ptr<Shared> weak = sh_;
    // The reading thread may be blocked in Read when the context ends; closing both bodies is what
    // makes it return.
    done_id_ = ctx_.OnDone([weak] {
      if (auto s = weak.lock()) s->closeAllFromCallback();
    });

    std::string payload;
    // The only ways out are failed reads and errors from onFrame, so run never returns success.
    for (;;) {
      unsigned char hdr[3];
      if (Error e = readFull(reinterpret_cast<char*>(hdr), 3)) return readFailure(e);
      // Only a header restarts the idle time. A payload still arriving when the limit has passed
      // since its header ends the stream too.
      sh_->last_frame_ns.store(MonoNanos(clock));
      // Two length bytes bound the buffer at 65535 bytes, so the peer's number can be used without
      // a further check.
      size_t len = (size_t{hdr[0]} << 8) | hdr[1];
      payload.resize(len);
      if (len > 0) {
        if (Error e = readFull(payload.data(), len)) return readFailure(e);
      }
      if (Error e = onFrame(hdr[2], payload)) return e;
    }
  }

  // Ends the connection's tasks and callbacks; may run more than once.
  void shutdown() {
    std::shared_ptr<base::Timer> timer;
    {
      std::lock_guard lock(sh_->mu);
      // From here on callbacks leave the transport alone, and the writer stops before taking
      // another frame.
      sh_->detached = true;
      sh_->closed = true;
      sh_->queue.clear();
      timer = std::move(sh_->timer);
    }
    sh_->cv.notify_all();
    // Stopped after mu is released, since the timer's function takes that lock itself.
    if (timer) timer->Stop();
    if (done_id_ != 0) ctx_.RemoveOnDone(done_id_);
    done_id_ = 0;
    // Closing must come before the join: a writer blocked on a peer that does not read returns
    // only when the body is closed.
    if (sh_->t) sh_->t->Close();
    if (writer_.joinable()) writer_.join();
    // A second run, usually the destructor's, then skips Close, so the transport may already be
    // gone by that time.
    sh_->t = nullptr;
  }

 private:
  static void writeLoop(const std::shared_ptr<Shared>& sh, const Context& ctx) {
    for (;;) {
      std::string frame;
      {
        std::unique_lock lock(sh->mu);
        sh->cv.wait(lock, [&] { return sh->closed || !sh->queue.empty(); });
        if (sh->closed) return;
        frame = std::move(sh->queue.front());
        sh->queue.pop_front();
        // Marks a frame that has left the queue but is not fully written. Without it, send would
        // see an empty queue and could put its bytes ahead of that frame or into the middle of it.
        sh->writing = true;
      }
      // The queue has room again, which may release a send waiting at the limit. The write itself
      // runs without the lock, so a slow peer does not hold up the callbacks.
      sh->cv.notify_all();
      Error err = sh->t->Write(ctx, frame);
      {
        std::lock_guard lock(sh->mu);
        sh->writing = false;
      }
      if (err) {
        sh->closeWrite();
        return;
      }
    }
  }

  uint16_t nextRequestID() {
    // Ids keep to 15 bits because data frames use the top bit as the final flag. The 32768th count
    // masks to 0 and is sent as 1.
    uint16_t id = static_cast<uint16_t>(++counter_ & 0x7FFF);
    return id == 0 ? 1 : id;
  }

  Error send(std::string frame) {
    {
      std::unique_lock lock(sh_->mu);
      // With 32 frames waiting, the reading thread pauses here until the writer takes one, or the
      // stream closes or the context ends.
      sh_->cv.wait(
          lock, [&] { return sh_->closed || ctx_.Done() || sh_->queue.size() < kPushQueueFrames; });
      // Tested before closed, because the end of the context also closes the stream and is the
      // more telling cause.
      if (ctx_.Done()) return ctx_.Err();
      if (sh_->closed) return net::kErrClosedPipe;
      // With nothing ahead of it, a frame that can go out without a wait goes out from here: the
      // writer task is there for the peer that does not read, not for every frame.
      if (sh_->queue.empty() && !sh_->writing && sh_->t->TryWrite(frame)) return {};
      // TryWrite writes nothing when it declines, so the whole frame can be queued without
      // repeating bytes.
      sh_->queue.push_back(std::move(frame));
    }
    sh_->cv.notify_all();
    return {};
  }

  Error readFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      // A read may give fewer bytes than asked for, so the rest is requested until n bytes are in.
      Result<size_t> k = sh_->t->Read(buf + got, n - got);
      if (!k.ok()) return k.error();
      // A stream ending right after a frame header also counts as a plain EOF, since the payload
      // is read by a call of its own.
      if (*k == 0) return got == 0 ? errEOF() : errUnexpectedEOF();
      got += *k;
    }
    return {};
  }

  Error readFailure(const Error& e) {
    // Closing from a callback makes the read fail with some transport error, so the real cause is
    // looked up first: idle timeout, then context, then the read's own error.
    if (sh_->idle.load())
      return Errorf("{} after {}", base::W(ErrSSEIdleTimeout),
                    base::FormatDuration(kPushIdleTimeout));
    if (ctx_.Done()) return ctx_.Err();
    return e;
  }

  Error onFrame(uint8_t type, const std::string& p) {
    switch (type) {
      case kPushPing: {
        // Too short to answer, so it is dropped without an event; its header has already restarted
        // the idle time.
        if (p.size() < 3) return {};
        if (static_cast<uint8_t>(p[0]) == 2) {
          // A first byte of 2 asks for an answer, which repeats the other two bytes after a 1: 02
          // 00 1E is answered with 01 00 1E. Other pings are only reported.
          const char answer[] = {1, p[1], p[2]};
          // A lost answer shows as a broken stream at the next read.
          (void)send(*buildPushFrame(kPushPing, std::string_view(answer, 3)));
        }
        return handler_("ping", "");
      }
      case kPushAck: {
        if (p.size() < 6) return {};
        if (static_cast<uint8_t>(p[0]) == 2) {
          // Only the first six bytes go back, with the leading 2 turned into 1; anything after
          // them is left out.
          std::string answer = p.substr(0, 6);
          answer[0] = 1;
          (void)send(*buildPushFrame(kPushAck, answer));
        }
        return {};
      }
      case kPushData:
        if (p.size() < 2) return {};
        return onData(p);
      default:
        // Unknown frame types are ignored and do not end the stream.
        return {};
    }
  }

  Error onData(const std::string& p) {
    uint16_t header =
        static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
    // The top bit marks a reply's last piece and the rest is the request id: 0x0005 is a piece of
    // reply 5, 0x8005 its end.
    uint16_t id = header & 0x7FFF;
    std::string_view piece = std::string_view(p).substr(2);
    // A peer that never finishes its replies must not grow the process without end.
    if (pending_bytes_ + piece.size() > kPushMaxPendingBytes) {
      // The sum includes the piece just received, even a final one, and covers unfinished replies
      // of all ids together.
      return Errorf("decode push sync payload: {}",
                    base::W(Errorf("unfinished replies exceed {} bytes", kPushMaxPendingBytes)));
    }
    if (!(header & 0x8000)) {
      pieces_[id].append(piece);
      pending_bytes_ += piece.size();
      return {};
    }
    std::string joined;
    // A reply in a single piece is decoded straight from the frame without a copy. Otherwise reply
    // views joined, which therefore has to live until the decoding is done.
    std::string_view reply = piece;
    if (auto it = pieces_.find(id); it != pieces_.end()) {
      joined = std::move(it->second);
      pieces_.erase(it);
      // Subtracted before the last piece is appended, as that piece was never counted. With 100
      // and 50 bytes held and a final 30, the count drops by 150 and 180 bytes are decoded.
      pending_bytes_ -= joined.size();
      joined.append(piece);
      reply = joined;
    }
    Result<thrift::Struct> st = decodePushSyncPayload(reply);
    if (!st.ok()) return Errorf("decode push sync payload: {}", base::W(st.error()));
    return onReply(*st);
  }

  Error onReply(const thrift::Struct& st) {
    // In a Thrift reply field 0 is the result and field 1 the declared exception; a reply with
    // both is treated as a result.
    if (!st.Has(0) && st.Has(1)) {
      int32_t code = 0;
      std::string reason;
      if (const thrift::Struct* ex = st.Nested(1)) {
        code = ex->I32(1);
        reason = ex->Str(2);
      }
      std::string text =
          "{\"code\":" + std::to_string(code) + ",\"name\":\"TalkException\"," + "\"reason\":";
      base::AppendJsonString(text, reason, false);
      text += '}';
      // No further sync request follows an exception. The handler's return value decides whether
      // reading goes on.
      return handler_("talkException", text);
    }
    SyncResponse r = decodeSyncResponseStruct(st.Nested(0));
    if (r.FullSyncNextRevision > 0) {
      // Taken as given, even when lower than the current revision, whereas operations can only
      // raise it. It comes before the loop so that this reply's operations count from the new
      // position.
      rev_ = r.FullSyncNextRevision;
      std::string text = "{\"nextRevision\":\"" + text::Decimal(rev_) + "\"}";
      if (Error e = handler_("fullSync", text)) return e;
    }
    if (r.GlobalRevision >= 1) global_ = r.GlobalRevision;
    if (r.IndividualRevision >= 1) individual_ = r.IndividualRevision;
    std::string json;
    for (const Operation& op : r.Operations) {
      int64_t rev = 0;
      // Keeps the highest revision whatever the order: from 5, operations 7, 9 and 8 leave 9. A
      // revision that is not a number changes nothing.
      if (text::ParseDecimal(op.Revision, &rev) && rev > rev_) rev_ = rev;
      // Its text would read back as this very operation: hand it over without the round trip.
      if (on_operation_ && OperationJSONRoundTrips(op)) {
        if (Error e = on_operation_(op)) return e;
        // Each operation is delivered once, either as a value or as text.
        continue;
      }
      json.clear();
      // An operation that cannot be written is skipped and the stream continues. Its revision was
      // already counted above, so the next request starts past it.
      if (AppendOperationJSON(json, op)) continue;
      if (Error e = handler_("operation", json)) return e;
    }
    // Sent after the handlers have accepted the whole reply, and also for a reply without
    // operations, since each answer is what triggers the next round.
    Result<std::string> frame = syncRequestFrame(nextRequestID(), rev_, global_, individual_);
    if (!frame.ok()) return frame.error();
    if (Error e = send(std::move(frame).value())) return ctx_.Done() ? ctx_.Err() : e;
    return {};
  }

  std::shared_ptr<Shared> sh_;
  Context ctx_;
  // Both handlers are held by reference, so the caller's function objects must outlive the
  // session.
  const SSEHandler& handler_;
  const SSEOperationHandler& on_operation_;
  std::thread writer_;
  uint64_t done_id_ = 0;
  std::atomic<uint32_t> counter_{0};
  std::unordered_map<uint16_t, std::string> pieces_;
  size_t pending_bytes_ = 0;  // in pieces_
  int64_t rev_;
  int64_t global_ = 0;
  int64_t individual_ = 0;
};

// The engine's duplex stream as the two bodies.
class DuplexTransport final : public PushTransport {
 public:
  explicit DuplexTransport(net::DuplexStream& s) : s_(s) {}
  Error Write(const Context& ctx, std::string_view data) override { return s_.Write(ctx, data); }
  bool TryWrite(std::string_view data) override { return s_.TryWrite(data); }
  void CloseWrite() override { s_.CloseWrite(); }
  Result<size_t> Read(char* buf, size_t n) override { return s_.Read(buf, n); }
  void Close() override { s_.Close(); }

 private:
  net::DuplexStream& s_;
};

}  // namespace

Error runPushStream(PushTransport& t, const Context& ctx, int64_t start_revision,
                    const SSEHandler& handler, const SSEOperationHandler& on_operation) {
  // The session's destructor shuts everything down after run returns, while the caller's transport
  // still exists.
  Session s(ctx, start_revision, handler, on_operation);
  s.bind(t);
  return s.run(false);
}

}  // namespace detail

Error ListenSSE(const Client& c, const Context& ctx, int64_t start_revision,
                const SSEHandler& handler, const SSEOperationHandler& on_operation) {
  net::Request req;
  req.method = "POST";
  req.url = fmt::format("{}{}?m={}", c.baseURL(), "/PUSH/1/subs", 128);
  c.setLEGYHeaders(req, "POST", true);
  for (net::Header& h : req.headers) {
    // Frames are binary in both directions, so these two values are replaced after the common
    // headers have been set.
    if (h.name == "Content-Type" || h.name == "Accept") h.value = "application/octet-stream";
  }

  // The sign-on and the first sync request go out with the request itself.
  detail::Session session(ctx, start_revision, handler, on_operation);
  // Built before the connection exists, so the session must be told through run(true) that these
  // frames are already sent; otherwise it would sign on twice.
  Result<std::string> opening = session.opening();
  if (!opening.ok()) return opening.error();
  req.body = std::move(opening).value();

  Result<std::unique_ptr<net::DuplexStream>> stream = SSEClient().OpenDuplex(ctx, std::move(req));
  if (!stream.ok()) {
    // An ended context also makes the open fail, and callers are given its error in preference to
    // the transport's.
    if (ctx.Done()) return ctx.Err();
    return stream.error();
  }
  net::DuplexStream& s = **stream;
  detail::DuplexTransport transport(s);
  session.bind(transport);

  if (s.status() != 200) {
    std::string body;
    char buf[4096];
    while (body.size() < sizeof buf) {
      Result<size_t> k = s.Read(buf, sizeof buf - body.size());
      // A failed read only ends the collection; whatever arrived, up to 4096 bytes, still goes
      // into the error text.
      if (!k.ok() || *k == 0) break;
      body.append(buf, *k);
    }
    std::string_view text = base::TrimSpace(body);
    int status = s.status();
    // Needed before returning: transport was declared after session and is destroyed first, so the
    // session must let go of it here.
    session.shutdown();
    if (text.empty()) return newHTTPError(status, fmt::format("SSE error: {}", status));
    return newHTTPError(status, fmt::format("SSE error: {}: {}", status, text));
  }
  Error err = session.run(true);
  // The writer is joined and the callbacks detached while transport still exists, since it is
  // destroyed before the session; the destructor's own shutdown then finds nothing left to close.
  session.shutdown();
  return err;
}

}  // namespace ferrovane::line
