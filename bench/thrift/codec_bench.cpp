// The codec on its hot paths: decoding a sync reply (compact and more-compact) and writing a
// call, next to Apache Thrift's C++ library decoding and writing the same bytes, both with the
// code its compiler generates for the same records and as a generic tree like ours.
#include <benchmark/benchmark.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <cstdlib>

#include "TalkService.h"
#include "base/encoding.h"
#include "bench_data.h"
#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/more_compact.h"

namespace ferrovane::bench {
// Read once before and once after each timing loop; the difference goes to Report, so allocations
// made during setup stay out of the figures.
uint64_t AllocCount();  // alloc_count.cpp
namespace {

namespace ap = apache::thrift::protocol;
using apache::thrift::transport::TMemoryBuffer;
using thrift::Struct;
using thrift::Value;

constexpr int kOperations = 100;

struct Data {
  std::string compact;       // the reply as an ordinary compact REPLY message named "sync"
  std::string more_compact;  // the same reply in the packed form
  thrift::FieldList send_args;
  size_t structs = 0;  // structs in the decoded reply
};

// Walks the tree depth first. A struct counts one plus what its field values hold; lists and maps
// add only what is inside them, keys included. A struct with a list of two structs of plain
// numbers gives 1 + 2 = 3.
size_t CountStructs(const Value& v) {
  size_t n = 0;
  if (const Struct* s = v.If<Struct>()) {
    n = 1;
    for (const auto& f : *s) n += CountStructs(f.value);
  } else if (const auto* items = v.If<thrift::ValueList>()) {
    for (const Value& item : *items) n += CountStructs(item);
  } else if (const auto* entries = v.If<thrift::EntryList>()) {
    for (const auto& e : *entries) n += CountStructs(e.Key) + CountStructs(e.Value);
  }
  return n;
}

// Built once, on the first call, and shared by reference afterwards. Benchmarks call it before
// their first AllocCount, which keeps the building out of the counts. If the two forms decode
// differently the process ends, since their timings would be for different trees.
const Data& GetData() {
  static const Data data = [] {
    Data d;
    const thrift::FieldList reply = SyncReplyFields(kOperations);
    d.compact = *thrift::writeCompactMessage("sync", thrift::kMessageReply, 0, reply);
    d.more_compact = EncodeMoreCompact(reply);
    d.send_args = SendMessageFields();
    auto a = thrift::ReadCompactReply(d.compact);
    auto b = thrift::ReadMoreCompact(d.more_compact);
    if (!a.ok() || !b.ok() || !(a->Result == *b)) {
      std::fprintf(stderr, "the two forms of the sync reply do not decode alike\n");
      std::abort();
    }
    d.structs = CountStructs(Value(a->Result));
    return d;
  }();
  return data;
}

// Must run after the loop, when state.iterations() is final. bytes is the size of one message,
// allocs the total of the loop: 6000 allocations in 100 iterations over 20 structs give 60
// allocs/op and 3 allocs/struct. Passing 0 structs leaves out the second counter and so avoids
// dividing by zero.
void Report(benchmark::State& state, size_t bytes, uint64_t allocs, size_t structs) {
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.SetItemsProcessed(int64_t(state.iterations()));
  const double per_op = double(allocs) / double(state.iterations());
  state.counters["allocs/op"] = per_op;
  if (structs) state.counters["allocs/struct"] = per_op / double(structs);
  state.counters["bytes"] = double(bytes);
}

// ---- decoding --------------------------------------------------------------------------------

void BM_Ours_DecodeSync_Compact(benchmark::State& state) {
  const Data& d = GetData();
  const uint64_t before = AllocCount();
  for (auto _ : state) {
    auto r = thrift::ReadCompactReply(d.compact);
    // Keeps the compiler from dropping a decode whose result is not used. r dies at the end of
    // each pass, so freeing it is timed as well.
    benchmark::DoNotOptimize(r);
  }
  Report(state, d.compact.size(), AllocCount() - before, d.structs);
}
BENCHMARK(BM_Ours_DecodeSync_Compact);

void BM_Ours_DecodeSync_MoreCompact(benchmark::State& state) {
  const Data& d = GetData();
  const uint64_t before = AllocCount();
  for (auto _ : state) {
    auto r = thrift::ReadMoreCompact(d.more_compact);
    benchmark::DoNotOptimize(r);
  }
  Report(state, d.more_compact.size(), AllocCount() - before, d.structs);
}
BENCHMARK(BM_Ours_DecodeSync_MoreCompact);

using Compact = ap::TCompactProtocolT<TMemoryBuffer>;

void BM_Apache_Generated_DecodeSync_Compact(benchmark::State& state) {
  const Data& d = GetData();
  auto buf = std::make_shared<TMemoryBuffer>();
  Compact proto(buf);
  const uint64_t before = AllocCount();
  for (auto _ : state) {
    // Points the buffer back at the start of the message without copying it, as the previous pass
    // read it to the end. The const_cast is needed only because the parameter is not const; the
    // protocol just reads.
    buf->resetBuffer(reinterpret_cast<uint8_t*>(const_cast<char*>(d.compact.data())),
                     uint32_t(d.compact.size()));
    std::string name;
    ap::TMessageType type;
    int32_t seqid;
    proto.readMessageBegin(name, type, seqid);
    ferrovane_bench::TalkService_sync_result result;
    result.read(&proto);
    proto.readMessageEnd();
    benchmark::DoNotOptimize(result);
  }
  Report(state, d.compact.size(), AllocCount() - before, d.structs);
}
BENCHMARK(BM_Apache_Generated_DecodeSync_Compact);

// Apache's protocol reading into the same generic tree that ours builds.
Value ApacheRead(Compact& p, ap::TType t);
// Recurses through ApacheRead for nested structs. The begin and end calls must pair up: the
// compact protocol codes field ids as differences from the previous id, and these calls save and
// restore that id around a nested struct.
Struct ApacheReadStruct(Compact& p) {
  Struct s;
  std::string name;
  p.readStructBegin(name);
  for (;;) {
    ap::TType t;
    int16_t id;
    p.readFieldBegin(name, t, id);
    if (t == ap::T_STOP) break;
    s.Set(id, ApacheRead(p, t));
    p.readFieldEnd();
  }
  p.readStructEnd();
  return s;
}
// Consumes exactly one value of type t; containers recurse with the element types from their
// header. An unlisted type aborts, since without knowing its length nothing after it could be
// read.
Value ApacheRead(Compact& p, ap::TType t) {
  switch (t) {
    case ap::T_BOOL: {
      bool b;
      // In a struct field the compact form keeps the bool in the field header, and readBool
      // returns what readFieldBegin found there; in a container it reads a byte.
      p.readBool(b);
      return b;
    }
    case ap::T_BYTE: {
      int8_t n;
      p.readByte(n);
      return n;
    }
    case ap::T_I16: {
      int16_t n;
      p.readI16(n);
      return n;
    }
    case ap::T_I32: {
      int32_t n;
      p.readI32(n);
      return n;
    }
    case ap::T_I64: {
      int64_t n;
      p.readI64(n);
      return n;
    }
    case ap::T_DOUBLE: {
      double x;
      p.readDouble(x);
      return x;
    }
    case ap::T_STRING: {
      thrift::Binary b;
      p.readBinary(b.bytes);
      return b;
    }
    case ap::T_STRUCT:
      return ApacheReadStruct(p);
    case ap::T_LIST:
    case ap::T_SET: {
      ap::TType elem;
      uint32_t n;
      p.readListBegin(elem, n);
      thrift::ValueList items;
      items.reserve(n);
      for (uint32_t i = 0; i < n; ++i) items.push_back(ApacheRead(p, elem));
      p.readListEnd();
      return items;
    }
    case ap::T_MAP: {
      ap::TType kt, vt;
      uint32_t n;
      // An empty map is a single zero byte without key and value types; n is then 0 and kt and vt
      // go unused.
      p.readMapBegin(kt, vt, n);
      thrift::EntryList entries;
      entries.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        Value k = ApacheRead(p, kt);
        Value v = ApacheRead(p, vt);
        entries.push_back(thrift::MapEntry{std::move(k), std::move(v)});
      }
      p.readMapEnd();
      return entries;
    }
    default:
      std::abort();
  }
}

void BM_Apache_GenericTree_DecodeSync_Compact(benchmark::State& state) {
  const Data& d = GetData();
  auto buf = std::make_shared<TMemoryBuffer>();
  Compact proto(buf);
  const uint64_t before = AllocCount();
  for (auto _ : state) {
    buf->resetBuffer(reinterpret_cast<uint8_t*>(const_cast<char*>(d.compact.data())),
                     uint32_t(d.compact.size()));
    std::string name;
    ap::TMessageType type;
    int32_t seqid;
    proto.readMessageBegin(name, type, seqid);
    Struct result = ApacheReadStruct(proto);
    proto.readMessageEnd();
    benchmark::DoNotOptimize(result);
  }
  Report(state, d.compact.size(), AllocCount() - before, d.structs);
}
BENCHMARK(BM_Apache_GenericTree_DecodeSync_Compact);

// ---- writing a call --------------------------------------------------------------------------

void BM_Ours_WriteSendMessage(benchmark::State& state) {
  const Data& d = GetData();
  size_t size = 0;
  const uint64_t before = AllocCount();
  for (auto _ : state) {
    auto bytes = thrift::WriteCompactCall("sendMessage", d.send_args);
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  Report(state, size, AllocCount() - before, 0);
}
BENCHMARK(BM_Ours_WriteSendMessage);

// As a typed call does it: the argument fields are built for each call.
void BM_Ours_BuildAndWriteSendMessage(benchmark::State& state) {
  size_t size = 0;
  const uint64_t before = AllocCount();
  for (auto _ : state) {
    // The fields are made and freed inside the loop, so their allocations count here, unlike in
    // BM_Ours_WriteSendMessage.
    auto bytes = thrift::WriteCompactCall("sendMessage", SendMessageFields());
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  Report(state, size, AllocCount() - before, 0);
}
BENCHMARK(BM_Ours_BuildAndWriteSendMessage);

// The result refers into fields, which must outlive it. A missing id aborts, so the ids asked for
// in GeneratedMessage have to exist in what SendMessageFields builds.
const Value& FieldValue(const thrift::FieldList& fields, int16_t id) {
  for (const thrift::Field& f : fields) {
    if (f.ID == id) return f.Value;
  }
  std::abort();
}

// The same message as a record of the generated code.
ferrovane_bench::Message GeneratedMessage(const thrift::FieldList& args) {
  const auto& m = *FieldValue(args, 2).If<thrift::FieldList>();
  auto text = [&](int16_t id) { return thrift::AsString(FieldValue(m, id)); };
  auto num = [&](int16_t id) { return thrift::AsI64(FieldValue(m, id)); };
  ferrovane_bench::Message out;
  out.__set_from_(text(1));
  out.__set_to(text(2));
  out.__set_toType(int32_t(num(3)));
  out.__set_id(text(4));
  out.__set_createdTime(num(5));
  out.__set_deliveredTime(num(6));
  out.__set_text(text(10));
  out.__set_hasContent(*FieldValue(m, 14).If<bool>());
  out.__set_contentType(int32_t(num(15)));
  // A std::map iterates in key order, so the generated code writes the metadata sorted, whatever
  // order the entries had. The byte comparison in BM_Apache_Generated_WriteSendMessage holds only
  // if ours writes them in that order too.
  std::map<std::string, std::string> meta;
  for (const auto& e : FieldValue(m, 18).If<thrift::Map>()->Entries) {
    meta[thrift::AsString(e.Key)] = thrift::AsString(e.Value);
  }
  out.__set_contentMetadata(meta);
  out.__set_sessionId(int8_t(num(19)));
  std::vector<std::string> chunks;
  for (const Value& c : FieldValue(m, 20).If<thrift::List>()->Items) {
    chunks.push_back(thrift::AsString(c));
  }
  out.__set_chunks(chunks);
  return out;
}

// The reset drops the previous call but keeps the memory; without it getBuffer would return the
// earlier calls as well. The pargs struct holds pointers, not copies, so message and seq must stay
// alive until write returns.
std::string GeneratedWrite(Compact& proto, TMemoryBuffer& buf,
                           const ferrovane_bench::Message& message, const int32_t& seq) {
  buf.resetBuffer();
  proto.writeMessageBegin("sendMessage", ap::T_CALL, 0);
  ferrovane_bench::TalkService_sendMessage_pargs args;
  args.seq = &seq;
  args.message = &message;
  args.write(&proto);
  proto.writeMessageEnd();
  uint8_t* p;
  uint32_t n;
  buf.getBuffer(&p, &n);
  // What a caller gets to send: the bytes in a buffer of its own, as ours returns them.
  return std::string(reinterpret_cast<char*>(p), n);
}

void BM_Apache_Generated_WriteSendMessage(benchmark::State& state) {
  const Data& d = GetData();
  const ferrovane_bench::Message message = GeneratedMessage(d.send_args);
  // Has to equal the sequence number in send_args, or the comparison below aborts.
  const int32_t seq = 4050;
  auto buf = std::make_shared<TMemoryBuffer>();
  Compact proto(buf);
  // This untimed write gives the bytes to compare, so both writers are known to do the same work,
  // and it also grows buf before the first count, so that growth is not charged to the loop.
  const std::string theirs = GeneratedWrite(proto, *buf, message, seq);
  const std::string ours = *thrift::WriteCompactCall("sendMessage", d.send_args);
  if (theirs != ours) {
    std::fprintf(stderr, "the generated code writes other bytes than ours:\n%s\n%s\n",
                 base::HexEncode(theirs).c_str(), base::HexEncode(ours).c_str());
    std::abort();
  }
  size_t size = 0;
  const uint64_t before = AllocCount();
  for (auto _ : state) {
    std::string bytes = GeneratedWrite(proto, *buf, message, seq);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  Report(state, size, AllocCount() - before, 0);
}
BENCHMARK(BM_Apache_Generated_WriteSendMessage);

}  // namespace
}  // namespace ferrovane::bench

BENCHMARK_MAIN();
