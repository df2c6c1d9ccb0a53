// The push stream's frame exchange over an in-memory pair of bodies, on a manual clock: what the
// client writes, which events it reports, the revisions it asks from, and how it ends.
#include "lineproto/line/push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "lineproto/line/errors.h"
#include "lineproto/thrift/compact.h"

namespace ferrovane::line {
namespace {

using namespace std::chrono_literals;
using base::Error;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using json = nlohmann::json;

// Takes two digits per byte, so "021234" gives 02 12 34; a single digit left at the end is
// dropped. std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: as a signed char, a byte from 0x80 up would shift to a negative
  // index into the digits.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Both bodies in memory: the test feeds the response and reads what the client wrote.
class FakeTransport final : public detail::PushTransport {
 public:
  // Blocks while writes are held, until HoldWrites(false) or Close; CloseWrite alone does not wake
  // a held write, and the context is not looked at. Once past the wait, either closed flag turns
  // the write into kErrClosedPipe and nothing is recorded.
  Error Write(const base::Context&, std::string_view data) override {
    std::unique_lock lock(mu_);
    // Counted and announced before the wait, since WaitHeld learns from it that a write has
    // arrived.
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || closed_; });
    --held_;
    if (closed_ || write_closed_) return net::kErrClosedPipe;
    Append(data);
    return {};
  }
  // Ignores the hold on purpose: a frame sent this way while a blocking write is held lands in the
  // written bytes at once, which lets a test notice a frame that overtook the held one.
  bool TryWrite(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_ || write_closed_) return false;
    Append(data);
    return true;
  }
  void CloseWrite() override {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    cv_.notify_all();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    // Close wins over bytes still unread and gives an error, whereas End only counts once they are
    // drained. After Feed of 4 bytes and End, a large enough read returns 4 and the next returns
    // 0, the end of the body.
    cv_.wait(lock, [&] { return closed_ || ended_ || in_off_ < in_.size(); });
    if (closed_) return Error::New("stream closed");
    if (in_off_ == in_.size()) return size_t{0};
    // Read from an offset: tests feed tens of megabytes at once.
    size_t k = std::min(n, in_.size() - in_off_);
    in_.copy(buf, k, in_off_);
    in_off_ += k;
    // The buffer starts over only when drained. Until then Feed appends behind the consumed bytes,
    // so the offset stays valid.
    if (in_off_ == in_.size()) {
      in_.clear();
      in_off_ = 0;
    }
    return k;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void Feed(std::string_view bytes) {
    std::lock_guard lock(mu_);
    in_.append(bytes);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits (real time, bounded) until at least n bytes were written; returns all written bytes.
  std::string WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout this returns the shorter text rather than failing here, so the caller's own
    // comparison reports the problem.
    cv_.wait_for(lock, 5s, [&] { return written_.size() >= n; });
    return written_;
  }
  std::string Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The threads that wrote, one per write.
  std::vector<std::thread::id> Writers() {
    std::lock_guard lock(mu_);
    return writers_;
  }
  // Blocking writes wait until released, as when the peer does not read; writes that must not
  // wait still go through.
  void HoldWrites(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Waits (real time, bounded) until a write is held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return held_ > 0; });
  }

 private:
  // The caller must hold the mutex, which is not recursive. The thread id is taken here, in the
  // writing thread, and only successful writes get an entry.
  void Append(std::string_view data) {
    written_.append(data);
    writers_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_, written_;
  size_t in_off_ = 0;
  std::vector<std::thread::id> writers_;
  int held_ = 0;
  bool closed_ = false, write_closed_ = false, ended_ = false, hold_ = false;
};

struct Event {
  std::string name, text;
};

// One stream run on its own thread, with the events it reported.
class Stream {
 public:
  // With decoded, operations handed over decoded are recorded as "decoded" with their JSON.
  explicit Stream(int64_t start = 0, base::Context ctx = base::Context::Background(clock_holder()),
                  bool decoded = false, bool holdWrites = false)
      : ctx_(std::move(ctx)) {
    // Must come before the thread starts, or the opening write could slip through before the hold
    // is set.
    t.HoldWrites(holdWrites);
    // Started in the constructor's body, not in the initializer list: the mutex, the condition
    // variable and the event list are declared after the thread member and would not exist yet
    // when the thread used them.
    th_ = std::thread([this, start, decoded] {
      auto record = [this](std::string_view n, std::string_view x) {
        std::lock_guard lock(mu_);
        // The views are copied because they need not outlive the callback, while the events are
        // read later by the test thread.
        events_.push_back({std::string(n), std::string(x)});
        cv_.notify_all();
        return Error();
      };
      SSEOperationHandler onOp = [&](const Operation& op) {
        std::string text;
        EXPECT_FALSE(AppendOperationJSON(text, op));
        return record("decoded", text);
      };
      // Without a decoded handler, operations arrive through record as "operation" events with
      // their text.
      Error e = detail::runPushStream(t, ctx_, start, record, decoded ? onOp : nullptr);
      std::lock_guard lock(mu_);
      // Result and flag are set under one lock, so a waiter that sees done_ also sees the final
      // error.
      result_ = e;
      done_ = true;
      cv_.notify_all();
    });
  }
  // The read must be woken before the join, or the join would wait forever on a stream with no
  // more input. Joining is required too: the thread uses this object's members, and destroying a
  // joinable std::thread terminates the program.
  ~Stream() {
    t.End();
    t.Close();
    if (th_.joinable()) th_.join();
  }

  // One clock shared by the streams that bring no context of their own. No test advances it, so
  // the idle timeout cannot fire in them however slow the machine is; a test that moves time uses
  // its own clock.
  static base::ManualClock& clock_holder() {
    static base::ManualClock c;
    return c;
  }

  // Returns the events so far, which may be more than n, or fewer after the timeout. Callers
  // therefore check the size before they index.
  std::vector<Event> WaitEvents(size_t n, std::chrono::seconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  Error Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return done_; });
    // A stream still running after 5 seconds fails the test here, and the error returned is then
    // the empty default.
    EXPECT_TRUE(done_) << "stream did not end";
    return result_;
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::thread::id ReadingThread() const { return th_.get_id(); }

  FakeTransport t;

 private:
  base::Context ctx_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  Error result_;
  bool done_ = false;
};

// Dereferences the result unchecked, so the payload must fit the two-byte length of a frame, at
// most 0xFFFF bytes.
std::string Frame(uint8_t type, std::string_view payload) {
  return *buildPushFrame(type, payload);
}

// The payload opens with two bytes, high byte first: the top bit marks the last piece and the
// other 15 bits are the request id. Id 1 gives 80 01 when final and 00 01 otherwise, so ids must
// stay below 0x8000.
std::string DataFrame(uint16_t id, bool final, std::string_view piece) {
  std::string p;
  uint16_t h = static_cast<uint16_t>((final ? 0x8000 : 0) | id);
  p += static_cast<char>(h >> 8);
  p += static_cast<char>(h & 0xFF);
  p.append(piece);
  return Frame(kPushData, p);
}

// Builds the fields the tests compare: 1 is the revision, 2 the creation time, 3 the type, 4 the
// request sequence. Field 10, param1, is left out when empty.
FieldList Op(int64_t rev, int32_t type, std::string param1 = "") {
  FieldList f{Field{1, Type::kI64, rev}, Field{2, Type::kI64, int64_t{1700000000000}},
              Field{3, Type::kI32, type}, Field{4, Type::kI32, int32_t{0}}};
  if (!param1.empty()) f.push_back(Field{10, Type::kString, std::move(param1)});
  return f;
}

// A revision argument of 0 means the field is not sent. The full-sync part is added beside the
// operation part and does not replace it, so one reply can carry both. The outer field 0 is the
// success result of a thrift reply.
std::string SyncReply(std::vector<FieldList> ops, int64_t global = 0, int64_t individual = 0,
                      int64_t full = 0) {
  thrift::List list{Type::kStruct, {}};
  for (FieldList& o : ops) list.Items.emplace_back(std::move(o));
  FieldList opPart{Field{1, Type::kList, std::move(list)}, Field{2, Type::kBool, false}};
  if (global) opPart.push_back(Field{3, Type::kStruct, FieldList{Field{2, Type::kI64, global}}});
  if (individual)
    opPart.push_back(Field{4, Type::kStruct, FieldList{Field{2, Type::kI64, individual}}});
  FieldList success{Field{1, Type::kStruct, std::move(opPart)}};
  if (full) success.push_back(Field{2, Type::kStruct, FieldList{Field{2, Type::kI64, full}}});
  return *thrift::writeCompactMessage("sync", thrift::kMessageReply, 0,
                                      FieldList{Field{0, Type::kStruct, std::move(success)}});
}

// A sync request as written: request id and the four arguments.
struct SyncRequest {
  int id = 0;
  int64_t rev = 0, global = 0, individual = 0;
  int32_t count = 0;
};

// Splits written bytes into frames.
std::vector<std::pair<uint8_t, std::string>> Frames(std::string_view w) {
  std::vector<std::pair<uint8_t, std::string>> out;
  while (w.size() >= 3) {
    // The header has three bytes: the payload length, high byte first, then the type. The length
    // leaves the header out, so 0003 00 00001e is type 0 with three payload bytes.
    size_t len = (size_t{static_cast<uint8_t>(w[0])} << 8) | static_cast<uint8_t>(w[1]);
    // A frame that is not complete yet is left out, and a later snapshot of the written bytes will
    // include it.
    if (w.size() < 3 + len) break;
    out.emplace_back(static_cast<uint8_t>(w[2]), std::string(w.substr(3, len)));
    w.remove_prefix(3 + len);
  }
  return out;
}

std::vector<SyncRequest> SyncRequests(std::string_view written) {
  std::vector<SyncRequest> out;
  for (auto& [type, p] : Frames(written)) {
    // The type is checked first because the fixed offsets below hold only for a request: bytes 0
    // and 1 are the id, 2 and 3 are constant, 4 and 5 are the length of the call that starts at 6.
    if (type != kPushRequest) continue;
    SyncRequest r;
    r.id = (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]);
    // The length 2 is given because the second byte is zero and would otherwise end the literal
    // after one byte.
    EXPECT_EQ(p.substr(2, 2), std::string("\x08\x00", 2));
    size_t len = (size_t{static_cast<uint8_t>(p[4])} << 8) | static_cast<uint8_t>(p[5]);
    EXPECT_EQ(len, p.size() - 6);
    // The reply reader also parses the call the client wrote, so the arguments show up in its
    // Result, wrapped in a struct under field 1.
    auto call = thrift::ReadCompactReply(std::string_view(p).substr(6));
    EXPECT_TRUE(call.ok());
    // EXPECT does not leave the function, so a failed parse has to be skipped before the result is
    // dereferenced.
    if (!call.ok()) continue;
    EXPECT_EQ(call->Method, "sync");
    const thrift::Struct* a = call->Result.Nested(1);
    EXPECT_NE(a, nullptr);
    if (!a) continue;
    r.rev = a->I64(1);
    r.count = a->I32(2);
    r.global = a->I64(3);
    r.individual = a->I64(4);
    out.push_back(r);
  }
  return out;
}

// Waits until n sync requests were written.
std::vector<SyncRequest> WaitSyncs(Stream& s, size_t n) {
  // Polls 500 times with 2 ms between, about a second or more of real time. After that the last
  // snapshot is returned and the caller's size check fails.
  for (int i = 0; i < 500; ++i) {
    auto r = SyncRequests(s.t.Written());
    if (r.size() >= n) return r;
    std::this_thread::sleep_for(2ms);
  }
  return SyncRequests(s.t.Written());
}

TEST(PushStream, OpensWithSignOnAndFirstSync) {
  Stream s(77);
  std::string w = s.t.WaitWritten(6);
  // The sign-on frame: length 0003, type 00, payload 00001e.
  EXPECT_EQ(Hex(w.substr(0, 6)), "00030000001e");
  auto syncs = WaitSyncs(s, 1);
  ASSERT_EQ(syncs.size(), 1u);
  // Request ids start at 1, and the reply frames fed by the later tests use that id.
  EXPECT_EQ(syncs[0].id, 1);
  EXPECT_EQ(syncs[0].rev, 77);
  EXPECT_EQ(syncs[0].count, 100);
  EXPECT_EQ(syncs[0].global, 0);
  EXPECT_EQ(syncs[0].individual, 0);
  auto ev = s.WaitEvents(1);
  ASSERT_GE(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "open");
}

TEST(PushStream, ReplySplitOverThreeFramesDecodesOnceAndAsksFromHighestRevision) {
  Stream s(5);
  WaitSyncs(s, 1);
  std::string reply = SyncReply({Op(10, 40, "a"), Op(12, 55, "b"), Op(11, 65, "c")}, 900, 800);
  // The division rounds down and the third piece takes the remainder, so no byte is lost: 100
  // bytes would split into 33, 33 and 34.
  size_t third = reply.size() / 3;
  s.t.Feed(DataFrame(1, false, reply.substr(0, third)));
  s.t.Feed(DataFrame(1, false, reply.substr(third, third)));
  s.t.Feed(DataFrame(1, true, reply.substr(2 * third)));
  // Four events are "open" and three operations. Had a piece been decoded on its own, the stream
  // would have failed or reported a different count.
  auto ev = s.WaitEvents(4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].name, "operation");
  EXPECT_EQ(ev[1].text,
            R"({"revision":10,"type":40,"reqSeq":0,"param1":"a","createdTime":1700000000000})");
  EXPECT_EQ(ev[3].text.substr(0, 16), R"({"revision":11,")");
  auto syncs = WaitSyncs(s, 2);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[1].id, 2);
  // The operations came as 10, 12, 11, so the next sync must use the highest revision and not the
  // last one, or operation 12 would be asked for again.
  EXPECT_EQ(syncs[1].rev, 12);
  EXPECT_EQ(syncs[1].global, 900);
  EXPECT_EQ(syncs[1].individual, 800);

  // A global revision of 0 keeps the previous one; a full sync replaces the revision even
  // when it is lower.
  s.t.Feed(DataFrame(2, true, SyncReply({}, 0, 801, 5)));
  ev = s.WaitEvents(5);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[4].name, "fullSync");
  // The next revision is written as a JSON string here, unlike the bare number in an operation.
  EXPECT_EQ(ev[4].text, R"({"nextRevision":"5"})");
  syncs = WaitSyncs(s, 3);
  ASSERT_EQ(syncs.size(), 3u);
  // Revision 12 gives way to the full sync's 5. The global value stays 900 because the reply
  // carried none, and the individual one moves from 800 to 801.
  EXPECT_EQ(syncs[2].rev, 5);
  EXPECT_EQ(syncs[2].global, 900);
  EXPECT_EQ(syncs[2].individual, 801);
}

// Two replies overlap: 7 starts, 1 starts, 7 ends, 1 ends. Pieces must be collected per request
// id, since joining them in arrival order would mix the two messages. Operations are reported as
// replies complete, so "a" comes before "b". Id 7 was never sent by the client, yet its reply is
// decoded as well.
TEST(PushStream, PiecesOfInterleavedRequestsAreKeptApart) {
  Stream s(0);
  WaitSyncs(s, 1);
  std::string a = SyncReply({Op(3, 40, "a")});
  std::string b = SyncReply({Op(4, 40, "b")});
  s.t.Feed(DataFrame(7, false, a.substr(0, 5)));
  s.t.Feed(DataFrame(1, false, b.substr(0, 9)));
  s.t.Feed(DataFrame(7, true, a.substr(5)));
  s.t.Feed(DataFrame(1, true, b.substr(9)));
  auto ev = s.WaitEvents(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_NE(ev[1].text.find("\"param1\":\"a\""), std::string::npos);
  EXPECT_NE(ev[2].text.find("\"param1\":\"b\""), std::string::npos);
}

// Unfinished replies are held up to a bound far above the largest gateway reply; completed
// replies give their room back, and a peer that never finishes its replies ends the stream.
TEST(PushStream, UnfinishedPiecesAreBounded) {
  Stream s(0);
  WaitSyncs(s, 1);
  const std::string filler(0xFFFF - 2, 'p');  // the largest piece one frame carries
  // The three replies below total more than 180 KiB. The fill loop leaves at least 100 KiB and
  // less than 100 KiB plus one filler, about 164 KiB, so one reply fits but three fit only if
  // finished ones give back their room.
  const size_t room = 100 << 10;
  size_t held = 0;
  uint16_t id = 1000;
  // Each piece gets a new id and never a final one, so its bytes stay pending for the rest of the
  // test. The ids start at 1000 to keep clear of 1 to 3, used by the replies that do finish.
  for (; held + filler.size() <= kPushMaxPendingBytes - room; id++) {
    s.t.Feed(DataFrame(id, false, filler));
    held += filler.size();
  }
  // Three replies of 60 KiB each, split in two: more than the room left, fine once each is done.
  for (int i = 0; i < 3; i++) {
    std::string reply = SyncReply({Op(10 + i, 40, std::string(60 << 10, 'a' + i))});
    size_t half = reply.size() / 2;
    s.t.Feed(DataFrame(static_cast<uint16_t>(1 + i), false, reply.substr(0, half)));
    s.t.Feed(DataFrame(static_cast<uint16_t>(1 + i), true, reply.substr(half)));
  }
  // Then exactly up to the bound, which still holds.
  for (size_t left = kPushMaxPendingBytes - held; left > 0; id++) {
    // The last piece is cut to what is left, so the pending bytes end exactly at the bound.
    size_t k = std::min(left, filler.size());
    s.t.Feed(DataFrame(id, false, filler.substr(0, k)));
    left -= k;
  }
  // This ping is a marker: frames are read in order, so once it is reported the pieces fed before
  // it were accepted. It also makes the fifth event, after "open" and three operations.
  s.t.Feed(Frame(kPushPing, Unhex("010001")));
  auto ev = s.WaitEvents(5, 60s);  // tens of megabytes: slow under sanitizers
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[3].name, "operation");
  EXPECT_EQ(ev[4].name, "ping");
  EXPECT_FALSE(s.Done());

  // One byte over the bound, under an id not used so far, is enough to end the stream.
  s.t.Feed(DataFrame(id, false, "x"));
  Error e = s.Wait();
  EXPECT_EQ(e.Text(), "decode push sync payload: unfinished replies exceed " +
                          std::to_string(kPushMaxPendingBytes) + " bytes");
}

// The first payload byte tells a request, 02, from an answer, 01. The client answers a request
// with the same bytes after changing 02 to 01, and it leaves answers alone, or two peers would
// answer each other without end.
TEST(PushStream, PingsAndAcknowledgementsAreAnswered) {
  Stream s(0);
  size_t before = s.t.WaitWritten(6).size();
  WaitSyncs(s, 1);
  // Measured again after the first sync was written, so that the comparison below covers the
  // answers alone.
  before = s.t.Written().size();
  s.t.Feed(Frame(kPushPing, Unhex("021234")));
  s.t.Feed(Frame(kPushPing, Unhex("015678")));  // an answer: not answered again
  s.t.Feed(Frame(kPushPing, Unhex("02")));      // too short: ignored
  s.t.Feed(Frame(kPushAck, Unhex("0207aabbccdd")));
  s.t.Feed(Frame(kPushAck, Unhex("0107aabbccdd")));  // an answer: ignored
  s.t.Feed(Frame(9, "whatever"));                    // unknown type: ignored
  s.t.Feed(Frame(kPushPing, Unhex("020001")));
  // "open" and three pings: the one that was itself an answer is still reported, while the short
  // one, the acknowledgements and the unknown type are not. The last ping shows that the frames
  // before it were read.
  auto ev = s.WaitEvents(4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].name, "ping");
  EXPECT_EQ(ev[2].name, "ping");
  EXPECT_EQ(ev[3].name, "ping");
  // Three header bytes plus the payload for each answer: 3 + 3 for a ping, 3 + 6 for the
  // acknowledgement, 3 + 3 for the last ping.
  std::string w = s.t.WaitWritten(before + 6 + 9 + 6);
  EXPECT_EQ(Hex(w.substr(before)),
            "000301011234"
            "000604010"
            "7aabbccdd"
            "000301010001");
}

// A frame goes out from the reading task itself while no write waits: no hand-off to the writer
// task per frame. Behind a write that waits, frames queue for the writer, in order.
TEST(PushStream, FramesGoOutFromTheReadingTaskUnlessAWriteWaits) {
  {
    Stream s(0);
    WaitSyncs(s, 1);
    s.t.Feed(Frame(kPushPing, Unhex("021234")));
    s.t.Feed(DataFrame(1, true, SyncReply({Op(3, 40, "a")})));
    ASSERT_EQ(WaitSyncs(s, 2).size(), 2u);
    auto writers = s.t.Writers();
    // Sign-on and first sync go out in a single write, which is why two frames count as one entry
    // here.
    ASSERT_EQ(writers.size(), 3u);  // the opening, the answer to the ping, the next sync
    EXPECT_EQ(writers[1], s.ReadingThread());
    EXPECT_EQ(writers[2], s.ReadingThread());
  }
  {
    Stream s(0, base::Context::Background(Stream::clock_holder()), false, /*holdWrites=*/true);
    // The opening must be waiting already before frames are fed; otherwise the answers could be
    // written directly and the queue would not be tested.
    ASSERT_TRUE(s.t.WaitHeld());  // the opening
    s.t.Feed(Frame(kPushPing, Unhex("021234")));
    s.t.Feed(DataFrame(1, true, SyncReply({Op(3, 40, "a")})));
    // Reading goes on although a write is stuck: the ping and the operation are reported while
    // their answers are queued.
    ASSERT_EQ(s.WaitEvents(3).size(), 3u);  // open, ping, operation: all read meanwhile
    EXPECT_EQ(s.t.Written(), "") << "a frame went out ahead of the waiting opening";
    s.t.HoldWrites(false);
    ASSERT_EQ(WaitSyncs(s, 2).size(), 2u);
    auto frames = Frames(s.t.Written());
    // The opening's two frames come first, then the ping's answer, then the second sync, in the
    // order their causes were read.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].first, kPushSignOn);
    EXPECT_EQ(frames[1].first, kPushRequest);
    EXPECT_EQ(frames[2].first, kPushPing);
    EXPECT_EQ(frames[3].first, kPushRequest);
  }
}

TEST(PushStream, ExceptionIsReportedAndNoSyncFollows) {
  Stream s(0);
  WaitSyncs(s, 1);
  // The exception sits in field 1 of the reply, where success would be field 0. Its own field 1 is
  // the code and field 2 the reason; the quotes in it check that the event's text is escaped.
  FieldList ex{Field{1, Type::kI32, int32_t{8}},
               Field{2, Type::kString, std::string("V3 \"out\"")}};
  s.t.Feed(DataFrame(1, true,
                     *thrift::writeCompactMessage("sync", thrift::kMessageReply, 0,
                                                  FieldList{Field{1, Type::kStruct, ex}})));
  auto ev = s.WaitEvents(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].name, "talkException");
  EXPECT_EQ(ev[1].text, R"({"code":8,"name":"TalkException","reason":"V3 \"out\""})");
  // The next reply still arrives, proving the loop read on; only one sync was ever sent.
  s.t.Feed(Frame(kPushPing, Unhex("010000")));
  // The ping is read after the exception reply, so once it is reported a sync caused by that reply
  // would already have been written.
  s.WaitEvents(3);
  EXPECT_EQ(SyncRequests(s.t.Written()).size(), 1u);
}

TEST(PushStream, PackedAndCompactFormsOfOneReplyGiveTheSameOperations) {
  // An unset or empty variable falls back to the test data beside the source tree.
  const char* dir = std::getenv("FERROVANE_TESTDATA");
  std::string path = std::string(dir && *dir ? dir : FERROVANE_SOURCE_DIR "/../shared/testdata") +
                     "/more_compact.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  json v = json::parse(in);
  json c;
  for (const json& x : v["cases"])
    if (x["name"] == "realistic_sync_reply") c = x;
  // A case name that is not found leaves c null, which this check catches before the keys are
  // looked up.
  ASSERT_TRUE(c.is_object());

  std::vector<std::vector<Event>> runs;
  // Each form gets a stream of its own, so no revision or pending piece carries over from the
  // first run to the second.
  for (const char* key : {"payload", "equivalent_compact_reply"}) {
    Stream s(0);
    WaitSyncs(s, 1);
    std::string bytes = Unhex(c[key].get<std::string>());
    // Cut at byte 100 so the reply is joined from two pieces too. The data must be at least 100
    // bytes long, since substr throws when it starts beyond the end.
    s.t.Feed(DataFrame(1, false, bytes.substr(0, 100)));
    s.t.Feed(DataFrame(1, true, bytes.substr(100)));
    size_t n = c["operations_summary"]["operations"].size();
    auto ev = s.WaitEvents(1 + n);
    ASSERT_EQ(ev.size(), 1 + n) << key;
    runs.push_back(ev);
  }
  ASSERT_EQ(runs.size(), 2u);
  // Starts at 1 to skip "open", so event i belongs to operation i - 1 of the expected list.
  for (size_t i = 1; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[0][i].text, runs[1][i].text);
    json want = c["operations_summary"]["operations"][i - 1];
    json got = json::parse(runs[0][i].text);
    // The test data holds revisions as strings while the event has a number, hence the conversion.
    EXPECT_EQ(std::to_string(got["revision"].get<int64_t>()), want["revision"]);
    EXPECT_EQ(got["type"], want["type"]);
    if (want.contains("message")) {
      EXPECT_EQ(got["message"]["id"], want["message"]["id"]);
    }
  }
}

TEST(PushStream, UndecodableReplyEndsTheStream) {
  Stream s(0);
  WaitSyncs(s, 1);
  s.t.Feed(DataFrame(1, true, "\x82\x21garbage"));
  // A reply that is complete but cannot be decoded is fatal for the stream; it is not skipped like
  // an unknown frame type.
  Error e = s.Wait();
  EXPECT_EQ(e.Text().rfind("decode push sync payload: ", 0), 0u) << e.Text();
}

TEST(PushStream, IdleForTheWholeTimeoutEndsWithIdleError) {
  base::ManualClock clock;
  Stream s(0, base::Context::Background(clock));
  WaitSyncs(s, 1);
  s.WaitEvents(1);
  // The timer must exist before the clock moves: an advance made earlier would not count against
  // it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(149s);
  s.t.Feed(Frame(kPushPing, Unhex("010001")));  // restarts the timer
  // Waits for the ping to be reported before moving on; with the clock advanced too early, the old
  // timer could run out at 150 seconds.
  s.WaitEvents(2);
  // Now 298 seconds since the start but 149 since the ping, so the stream must still be running.
  // One more second reaches the limit of 150, the 2m30s in the error's text.
  clock.Advance(149s);
  // Real time, to give a stream that wrongly timed out the chance to show it before the check.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s.Done());
  clock.Advance(1s);
  Error e = s.Wait();
  EXPECT_TRUE(base::Is(e, ErrSSEIdleTimeout));
  EXPECT_TRUE(IsSSEIdleTimeout(e));
  EXPECT_EQ(e.Text(), "SSE idle timeout after 2m30s");
  // The ended stream must leave no timer behind on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The idle timer runs by the time "open" is reported: a listener that reports the link as
// connected there, and a clock moved right after, must already count against the timeout.
TEST(PushStream, IdleTimerRunsWhenTheStreamIsReportedOpen) {
  base::ManualClock clock;
  FakeTransport t;
  size_t timersAtOpen = 0;
  std::atomic<bool> opened{false};
  // Runs the stream without the Stream helper because the timers have to be counted inside the
  // "open" callback itself, not after the event was recorded.
  auto handler = [&](std::string_view name, std::string_view) {
    if (name == "open") {
      // A plain variable is enough: it is written before the atomic flag is set and read only
      // after the thread was joined.
      timersAtOpen = clock.PendingTimers();
      opened = true;
    }
    return Error();
  };
  std::thread th([&] {
    (void)detail::runPushStream(t, base::Context::Background(clock), 0, handler, nullptr);
  });
  for (int i = 0; i < 500 && !opened; ++i) std::this_thread::sleep_for(2ms);
  // Both calls come before the join, so that the read wakes and the thread can finish even if
  // "open" never came.
  t.End();
  t.Close();
  th.join();
  ASSERT_TRUE(opened);
  EXPECT_GE(timersAtOpen, 1u);
}

TEST(PushStream, EndsWithTheContextsErrorAndOnServerEnd) {
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    Stream s(0, ctx);
    WaitSyncs(s, 1);
    cancel();
    EXPECT_TRUE(base::Is(s.Wait(), base::kCanceled));
  }
  {
    Stream s(0);
    WaitSyncs(s, 1);
    // The body ends between two frames, which gives a plain "EOF"; the next block ends inside one.
    s.t.End();
    EXPECT_EQ(s.Wait().Text(), "EOF");
  }
  {
    Stream s(0);
    WaitSyncs(s, 1);
    // The header announces 5 payload bytes and only one, 0x80, follows. The length 4 is passed
    // because the first byte is zero and the literal would otherwise be taken as empty.
    s.t.Feed(std::string("\x00\x05\x03\x80", 4));  // a frame cut short
    s.t.End();
    EXPECT_EQ(s.Wait().Text(), "unexpected EOF");
  }
}

TEST(PushStream, TalkExceptionTextBecomesTypedError) {
  struct Case {
    std::string text;
    std::string want;
    int32_t code;  // -1: not a TalkExceptionError
  } cases[] = {
      {R"({"code":8,"name":"TalkException","reason":"V3_TOKEN_CLIENT_LOGGED_OUT"})", "", 8},
      {R"({"code":119,"reason":"Access token refresh required"})", "", 119},
      {R"({"name":"TalkException","reason":"x"})",
       "SSE talkException: {\"name\":\"TalkException\",\"reason\":\"x\"}", -1},
      {"not json", "SSE talkException: not json", -1},
      {R"([1])", "SSE talkException: [1]", -1},
  };
  // A numeric code is what makes the error typed: the second row has no name and still gets
  // Service "TalkException". Text without a code, text that is not JSON and a JSON array keep
  // their text behind a prefix. The typed rows leave want empty because it is not compared for
  // them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = NewSSETalkException(c.text);
    const TalkExceptionError* te = asTalkExceptionError(e);
    if (c.code < 0) {
      EXPECT_EQ(te, nullptr);
      EXPECT_EQ(e.Text(), c.want);
      continue;
    }
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Service, "TalkException");
    EXPECT_EQ(te->Method, "sync");
    EXPECT_EQ(te->Code, c.code);
  }
  // Picked by position: row 0 is the logged-out reason and row 1 the token refresh, so new rows
  // belong after them.
  EXPECT_TRUE(IsLoggedOut(NewSSETalkException(cases[0].text)));
  EXPECT_TRUE(IsAuthError(NewSSETalkException(cases[1].text)));
}

TEST(PushStream, OperationJSONRoundTrips) {
  // Several fields stay at their defaults, so the comparison also checks that what the writer
  // leaves out is read back as the default.
  Operation op;
  op.Revision = "123";
  op.Type = 26;
  op.ReqSeq = -3;
  op.Param3 = "x\"y";
  op.CreatedTime = "99";
  Message m;
  m.ID = "5";
  m.From = "u1";
  m.CreatedTime = "7";
  m.Chunks = {"AAAA"};
  op.Message = m;
  std::string text;
  ASSERT_FALSE(AppendOperationJSON(text, op));
  auto back = OperationFromJSON(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, op);
  // A type given as a string is refused rather than read as 0, and text that is cut off is an
  // error as well.
  EXPECT_FALSE(OperationFromJSON(R"({"type":"x"})").ok());
  EXPECT_FALSE(OperationFromJSON("[").ok());
}

// Operations that read back unchanged go to the decoded handler, in order with the rest; one
// whose text would read back different still arrives as text.
TEST(PushStream, OperationsThatReadBackUnchangedAreHandedOverDecoded) {
  Stream s(0, base::Context::Background(Stream::clock_holder()), true);
  WaitSyncs(s, 1);
  // The middle operation holds the byte ff, which is not valid UTF-8. Its text carries the
  // replacement character U+FFFD, so reading it back would give a different param1, and it must go
  // out as text.
  s.t.Feed(
      DataFrame(1, true, SyncReply({Op(10, 40, "a"), Op(11, 40, "bad\xff"), Op(12, 65, "c")})));
  auto ev = s.WaitEvents(4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].name, "decoded");
  EXPECT_EQ(ev[1].text,
            R"({"revision":10,"type":40,"reqSeq":0,"param1":"a","createdTime":1700000000000})");
  EXPECT_EQ(ev[2].name, "operation");
  EXPECT_EQ(ev[2].text,
            "{\"revision\":11,\"type\":40,\"reqSeq\":0,\"param1\":\"bad\\ufffd\",\"createdTime\":"
            "1700000000000}");
  EXPECT_EQ(ev[3].name, "decoded");
  // Both ways of delivery count toward the revision: the next sync asks from 12, the highest of
  // the three.
  EXPECT_EQ(WaitSyncs(s, 2).back().rev, 12);
}

// OperationJSONRoundTrips says true exactly when the operation writes and its text reads back
// equal.
TEST(PushStream, RoundTripCheckMatchesTheReadBack) {
  Message full;
  full.ID = "505";
  full.From = "u1";
  full.To = "c2";
  full.ToType = 2;
  full.SessionID = 3;
  full.CreatedTime = "1700000000000";
  full.DeliveredTime = "1700000000001";
  full.ContentType = 15;
  full.HasContent = true;
  // Quote, backslash and line break need escaping in a key, and U+2028 and a three-byte character
  // test the value; they must read back unchanged.
  full.ContentMetadata = {{"e2eeVersion", "2"}, {"k\"\\\n", "v\u2028\xe6\x97\xa5"}};
  full.Text = "tab\t<&> \x01 \xf0\x9f\x98\x80";
  full.Location = MessageLocation{"t", "a", 35.6812362, -0.0};
  full.Chunks = {"AAAA", "+/8="};
  full.RelatedMessageID = "404";
  full.MessageRelationType = 3;
  full.RelatedMessageServiceCode = 1;
  // One reaction without the paid part and one with it, so both shapes are read back.
  full.Reactions = {MessageReaction{"u3", "17", ReactionType{2, std::nullopt}},
                    MessageReaction{"u4", "18", ReactionType{0, PaidReactionType{"p", "e", 1, 2}}}};
  Operation base;
  base.Revision = "123";
  base.Type = 26;
  base.ReqSeq = -3;
  base.Param1 = "p1";
  base.Param2 = "x\"y";
  base.CreatedTime = "99";
  base.Message = full;

  // Each change is made to a fresh copy of the full operation. The flag says whether the text must
  // read back equal, and the real read-back and the predicate are both held to it.
  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    bool same;
  };
  const Case cases[] = {
      {"every field", [](Operation&) {}, true},
      {"no message", [](Operation& o) { o.Message.reset(); }, true},
      {"empty message",
       [](Operation& o) {
         o.Message = Message();
         // The time is set because an empty creation time does not read back equal, as a row
         // further down shows; without it this row would fail for another reason than the one it
         // tests.
         o.Message->CreatedTime = "1";
       },
       true},
      {"invalid param", [](Operation& o) { o.Param3 = "\xc3"; }, false},
      {"invalid text",
       [](Operation& o) {
         // The literal is split because a hex escape takes as many hex digits as follow: "\xffb"
         // would be read as one escape.
         o.Message->Text =
             "a\xff"
             "b";
       },
       false},
      {"invalid metadata key", [](Operation& o) { o.Message->ContentMetadata["\xfe"] = "v"; },
       false},
      {"invalid location", [](Operation& o) { o.Message->Location->Title = "\xed\xa0\x80"; },
       false},
      {"invalid reaction", [](Operation& o) { o.Message->Reactions[0].FromUserMID = "\x80"; },
       false},
      {"empty revision", [](Operation& o) { o.Revision.clear(); }, false},
      {"revision in exponent form", [](Operation& o) { o.Revision = "1e3"; }, true},
      {"empty creation time", [](Operation& o) { o.Message->CreatedTime.clear(); }, false},
      {"empty reaction time", [](Operation& o) { o.Message->Reactions[1].AtMillis.clear(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op = base;
    c.change(op);
    std::string text;
    ASSERT_FALSE(AppendOperationJSON(text, op));
    auto back = OperationFromJSON(text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back == op, c.same);
    // Compared with the same flag as the actual read-back, so a change in the writer or the reader
    // that the predicate does not follow fails here.
    EXPECT_EQ(OperationJSONRoundTrips(op), c.same);
  }
  // A revision that is no number is written bare and the text does not read; the other
  // changes are refused by the writer.
  const Case unwritten[] = {
      {"revision no number", [](Operation& o) { o.Revision = "12x"; }, false},
      {"creation time no number", [](Operation& o) { o.Message->CreatedTime = "x"; }, false},
      {"delivery time no number", [](Operation& o) { o.Message->DeliveredTime = "1.e"; }, false},
      {"reaction time no number", [](Operation& o) { o.Message->Reactions[0].AtMillis = "-"; },
       false},
      {"latitude not finite",
       [](Operation& o) {
         o.Message->Location->Latitude = std::numeric_limits<double>::infinity();
       },
       false},
      {"longitude not finite", [](Operation& o) { o.Message->Location->Longitude = std::nan(""); },
       false},
  };
  for (const Case& c : unwritten) {
    SCOPED_TRACE(c.name);
    Operation op = base;
    c.change(op);
    std::string text;
    // Either refusal counts. The revision "12x" is written without an error and only fails to
    // read, while the other rows already fail in the writer; in both cases the predicate must say
    // false.
    EXPECT_TRUE(AppendOperationJSON(text, op) || !OperationFromJSON(text).ok());
    EXPECT_FALSE(OperationJSONRoundTrips(op));
  }
}

TEST(PushStream, FramesAndSyncCall) {
  EXPECT_EQ(Hex(buildSignOnRequestFrame()), "00030000001e");
  // 70000 bytes exceed 65535, the most a two-byte length can state, so the frame is refused and
  // not cut short.
  EXPECT_FALSE(buildPushFrame(2, std::string(70000, 'x')).ok());
  // The argument order differs from the field ids: the call takes revision, global, individual,
  // count, while the count of 100 is written as field 2 and the other two as 3 and 4.
  auto call = buildSyncCallBytes(12, 3, 4, 100);
  ASSERT_TRUE(call.ok());
  auto r = thrift::ReadCompactReply(*call);
  ASSERT_TRUE(r.ok());
  const thrift::Struct* a = r->Result.Nested(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->I64(1), 12);
  EXPECT_EQ(a->I32(2), 100);
  EXPECT_EQ(a->I64(3), 3);
  EXPECT_EQ(a->I64(4), 4);
}

}  // namespace
}  // namespace ferrovane::line
