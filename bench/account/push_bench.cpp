// CPU per operation on the incoming road: one recorded sync reply of 100 sealed one-to-one text
// messages (format 2), through the stream's frame handling, the hand-off of each operation to
// the listener (decoded, or as JSON text read back: BM_IncomingRoadAllText), the listener's
// filters, conversion with opening and the notification line, against the floor of
// the necessary work alone (decoding the reply, opening each message's sealed bytes with the
// channel as the road does, with no base64 round trip the road does not make, writing each line's
// JSON).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "bridge/account/decrypt.h"
#include "bridge/account/listen.h"
#include "bridge/store.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/push.h"
#include "lineproto/thrift/compact.h"
#include "test_keys.h"

namespace ferrovane::bridge {
namespace {

using thrift::Field;
using thrift::FieldList;
using thrift::Type;

using benchkeys::kMe;
using benchkeys::kMyKey;
using benchkeys::kPeer;
using benchkeys::kPeerKey;
constexpr int kOps = 100;

std::string PublicOf(e2ee::Manager& m) {
  auto k = m.MyKeyIDs();
  return *m.runner().KeyGetPublic(k->KeyID);
}

// Both ends' managers and the recorded reply.
struct Fixture {
  std::unique_ptr<e2ee::Manager> me = e2ee::NewManager();
  std::string reply;
  std::vector<line::Message> sealed;

  Fixture() {
    auto peer = e2ee::NewManager();
    (void)peer->LoadMyKey(kPeerKey);
    (void)me->LoadMyKey(kMyKey);
    me->RegisterPeerPublicKey(123456, PublicOf(*peer));
    std::string myPublic = PublicOf(*me);
    thrift::List ops{Type::kStruct, {}};
    for (int i = 0; i < kOps; ++i) {
      line::Message m;
      m.ID = std::to_string(505000199469006000 + i);
      m.From = kPeer;
      m.To = kMe;
      m.CreatedTime = std::to_string(1700000000000 + i);
      m.ContentType = 0;
      m.ContentMetadata = {{"e2eeVersion", "2"}};
      std::string text = "{\"text\":\"hello there, message number " + std::to_string(i) + "\"}";
      m.Chunks = *peer->EncryptMessageV2Raw(kMe, kPeer, 0, myPublic, 123456, 1, 0, text);
      sealed.push_back(m);
      FieldList op{Field{1, Type::kI64, int64_t{651983 + i}},
                   Field{2, Type::kI64, int64_t{1700000000000 + i}},
                   Field{3, Type::kI32, int32_t{26}}, Field{4, Type::kI32, int32_t{0}},
                   Field{20, Type::kStruct, *line::encodeMessage(m)}};
      ops.Items.emplace_back(std::move(op));
    }
    FieldList part{Field{1, Type::kList, std::move(ops)}, Field{2, Type::kBool, false}};
    reply = *thrift::writeCompactMessage(
        "sync", thrift::kMessageReply, 0,
        FieldList{Field{0, Type::kStruct, FieldList{Field{1, Type::kStruct, std::move(part)}}}});
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The response body of one long connection: replies are fed by the benchmark loop.
class FeedTransport final : public line::detail::PushTransport {
 public:
  base::Error Write(const base::Context&, std::string_view) override { return {}; }
  void CloseWrite() override {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || pos_ < body_.size(); });
    if (pos_ >= body_.size()) return size_t{0};
    size_t k = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Feed(const std::string& bytes) {
    std::lock_guard lock(mu_);
    body_.erase(0, pos_);
    pos_ = 0;
    body_ += bytes;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  size_t pos_ = 0;
  bool closed_ = false;
};

std::string Framed(const std::string& reply) {
  std::string out;
  constexpr size_t kPiece = 16384;
  for (size_t off = 0; off < reply.size(); off += kPiece) {
    bool last = off + kPiece >= reply.size();
    std::string p;
    uint16_t h = static_cast<uint16_t>((last ? 0x8000 : 0) | 1);
    p += static_cast<char>(h >> 8);
    p += static_cast<char>(h & 0xFF);
    p += reply.substr(off, kPiece);
    out += *line::buildPushFrame(line::kPushData, p);
  }
  return out;
}

// The account as the listener sees it: real opening and conversion, lines into a buffer.
class BenchHost final : public PushHost {
 public:
  BenchHost(e2ee::Manager& m, Store& s) : mgr(m), st(s) {}
  base::Clock& clock() override { return base::SystemClock(); }
  Store& store() override { return st; }
  base::Error openStream(const base::Context&, int64_t, const line::SSEHandler&,
                         const line::SSEOperationHandler&) override {
    return base::Error::New("unused");
  }
  base::Result<int64_t> lastOpRevision(const base::Context&) override { return int64_t{0}; }
  base::Error checkProfile(const base::Context&) override { return {}; }
  std::string token() override { return ""; }
  base::Error refresh(const std::string&) override { return {}; }
  void markLoggedOut(const base::Error&) override {}
  bool isLoggedOut() override { return false; }
  void setLink(const std::string&) override {}
  void notifyRaw(std::string_view method, std::string params) override {
    std::string line = R"({"jsonrpc":"2.0","method":")";
    line += method;
    line += R"(","params":)";
    line += params;
    line += "}\n";
    out += line;
    std::lock_guard lock(mu);
    if (++lines == kOps) cv.notify_all();
  }
  bool takeSentSeq(int64_t) override { return false; }
  bool firstSeen(const std::string& id) override { return seen.insert(id).second; }
  Wired wire(const line::Message& m) override {
    KeyGlue g{mgr, [](const auto&) { return base::Error::New("no service"); }};
    return bridge::wire(
        m, kMe, [&](const line::Message& x) { return decrypt(g, x); }, nullptr);
  }
  void log(const std::string&) override {}
  int64_t randomUpTo(int64_t) override { return 0; }
  std::mutex& outcomeMu() override { return outcome; }

  e2ee::Manager& mgr;
  Store& st;
  std::unordered_set<std::string> seen;
  std::string out;
  std::mutex mu;
  std::mutex outcome;
  std::condition_variable cv;
  int lines = 0;
};

// The whole road: frames read, reply decoded, operations written as JSON and handed to the
// listener decoded (as the account's listener takes them when they read back unchanged), or with
// text read back by the listener (every operation as text, the road's fallback), filters,
// opening, conversion, the notification line, the revision kept.
void IncomingRoad(benchmark::State& state, bool text) {
  Fixture& f = F();
  std::string body = Framed(f.reply);
  Store store("/nonexistent-ferrovane-bench");
  base::WallTime revSaved = base::SystemClock().Now();  // no disk writes within 30 s
  BenchHost host(*f.me, store);
  PushListener listener(host, revSaved);
  line::SSEHandler handler = [&](std::string_view event, std::string_view text) -> base::Error {
    if (event != "operation") return {};
    auto op = line::OperationFromJSON(text);
    if (!op.ok()) return op.error();
    listener.onOperation(*op);
    listener.setRev(std::stoll(op->Revision), false);
    return {};
  };
  // What the listener takes in place of the text when the operation reads back unchanged.
  line::SSEOperationHandler decoded = [&](const line::Operation& op) -> base::Error {
    listener.onOperation(op);
    listener.setRev(std::stoll(op.Revision), false);
    return {};
  };
  FeedTransport t;
  std::thread reader([&] {
    (void)line::detail::runPushStream(t, base::Context(), 0, handler, text ? nullptr : decoded);
  });
  for (auto _ : state) {
    host.seen.clear();
    host.out.clear();
    {
      std::lock_guard lock(host.mu);
      host.lines = 0;
    }
    t.Feed(body);
    std::unique_lock lock(host.mu);
    host.cv.wait(lock, [&] { return host.lines == kOps; });
  }
  t.Close();
  reader.join();
  state.SetItemsProcessed(state.iterations() * kOps);
}
void BM_IncomingRoad(benchmark::State& state) {
  IncomingRoad(state, false);
}
BENCHMARK(BM_IncomingRoad)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_IncomingRoadAllText(benchmark::State& state) {
  IncomingRoad(state, true);
}
BENCHMARK(BM_IncomingRoadAllText)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same work alone: decode, open each message with the channel, write each line.
void BM_IncomingFloor(benchmark::State& state) {
  Fixture& f = F();
  // The channel the manager opens these messages with.
  gen::Runner& r = f.me->runner();
  auto key = f.me->MyKeyIDs();
  std::string peerPublic;
  {
    auto peer = e2ee::NewManager();
    (void)peer->LoadMyKey(kPeerKey);
    peerPublic = PublicOf(*peer);
  }
  gen::Handle channel = *r.ChannelCreate(key->KeyID, peerPublic);
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto st = line::decodePushSyncPayload(f.reply);
    line::SyncResponse resp = line::decodeSyncResponseStruct(st->Nested(0));
    for (const line::Operation& op : resp.Operations) {
      const line::Message& m = *op.Message;
      auto sealed = e2ee::assembleCipher(m.Chunks);
      auto p = r.ChannelDecryptV2Bytes(channel, m.To, m.From, 123456, 1, 0, *sealed);
      Message w;
      w.ID = m.ID;
      w.ChatID = m.From;
      w.From = m.From;
      w.At = 1;
      w.Kind = "text";
      w.E2EE = true;
      nlohmann::json j = nlohmann::json::parse(p->Plaintext, nullptr, false);
      w.Text = j["text"].get<std::string>();
      out += R"({"jsonrpc":"2.0","method":"message","params":{"message":)";
      w.appendJSON(out);
      out += "}}\n";
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_IncomingFloor)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// The part of the road that is the JSON hand-off between the stream and the listener alone:
// each operation written as JSON and read back.
void BM_OperationHandOff(benchmark::State& state) {
  Fixture& f = F();
  auto st = line::decodePushSyncPayload(f.reply);
  line::SyncResponse resp = line::decodeSyncResponseStruct(st->Nested(0));
  std::string text;
  for (auto _ : state) {
    for (const line::Operation& op : resp.Operations) {
      text.clear();
      (void)line::AppendOperationJSON(text, op);
      auto back = line::OperationFromJSON(text);
      benchmark::DoNotOptimize(back);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_OperationHandOff)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ferrovane::bridge

BENCHMARK_MAIN();
