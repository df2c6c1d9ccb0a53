// decodeMessage plus the JSON form of the messages of a sync reply, against the decoding of the
// sync reply itself (compact and more-compact), so that one run shows the share the message
// record adds on the push path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_data.h"
#include "lineproto/line/message.h"
#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/more_compact.h"

namespace ferrovane {
namespace {

constexpr int kOperations = 100;

struct Data {
  std::string compact;
  std::string more_compact;
  std::vector<thrift::Struct> messages;  // the message structs of the decoded reply
  size_t json_bytes = 0;                 // JSON text of all messages
};

const Data& GetData() {
  static const Data data = [] {
    Data d;
    const thrift::FieldList reply = bench::SyncReplyFields(kOperations);
    d.compact = *thrift::writeCompactMessage("sync", thrift::kMessageReply, 0, reply);
    d.more_compact = bench::EncodeMoreCompact(reply);
    auto r = thrift::ReadCompactReply(d.compact);
    if (!r.ok()) std::abort();
    const thrift::Struct* ops_part = r->Result.Nested(0)->Nested(1);
    for (const thrift::Value& op : ops_part->List(1)) {
      d.messages.push_back(*thrift::AsStruct(op)->Nested(20));
    }
    for (const thrift::Struct& s : d.messages) {
      line::Message m = line::decodeMessage(s);
      if (m.Chunks.size() != 5 || m.ContentMetadata.empty()) std::abort();
      d.json_bytes += line::MessageJSON(m)->size();
    }
    return d;
  }();
  return data;
}

// Per iteration: one whole sync reply of kOperations messages.
void BM_SyncReplyDecode_Compact(benchmark::State& state) {
  const Data& d = GetData();
  for (auto _ : state) {
    auto r = thrift::ReadCompactReply(d.compact);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kOperations);
}
BENCHMARK(BM_SyncReplyDecode_Compact);

void BM_SyncReplyDecode_MoreCompact(benchmark::State& state) {
  const Data& d = GetData();
  for (auto _ : state) {
    auto r = thrift::ReadMoreCompact(d.more_compact);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kOperations);
}
BENCHMARK(BM_SyncReplyDecode_MoreCompact);

// The same kOperations messages through decodeMessage and MessageJSON.
void BM_DecodeMessageAndJSON(benchmark::State& state) {
  const Data& d = GetData();
  std::string out;
  for (auto _ : state) {
    for (const thrift::Struct& s : d.messages) {
      line::Message m = line::decodeMessage(s);
      out.clear();
      base::Error e = line::AppendMessageJSON(out, m);
      benchmark::DoNotOptimize(e);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kOperations);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.json_bytes));
}
BENCHMARK(BM_DecodeMessageAndJSON);

void BM_DecodeMessage(benchmark::State& state) {
  const Data& d = GetData();
  for (auto _ : state) {
    for (const thrift::Struct& s : d.messages) {
      line::Message m = line::decodeMessage(s);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kOperations);
}
BENCHMARK(BM_DecodeMessage);

// The way back, for the listener: JSON text to the record.
void BM_MessageFromJSON(benchmark::State& state) {
  const Data& d = GetData();
  std::vector<std::string> texts;
  for (const thrift::Struct& s : d.messages)
    texts.push_back(*line::MessageJSON(line::decodeMessage(s)));
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto m = line::MessageFromJSON(t);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kOperations);
}
BENCHMARK(BM_MessageFromJSON);

}  // namespace
}  // namespace ferrovane

BENCHMARK_MAIN();
