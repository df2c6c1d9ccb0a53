// CPU of the outgoing road's own work for one sealed one-to-one text, without the network: the
// payload, sealing (format 2), the prepared message, its Thrift encoding as "sendMessage" sends
// it, and the host's record of the sent message; against sealing alone.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "bridge/account/send.h"
#include "lineproto/e2ee/manager.h"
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
const std::string kText = "a sealed text of about sixty bytes, as a person would write";

// Both ends' keys for a one-to-one chat. The peer's manager lives only inside the constructor:
// sealing needs this side's loaded key and the peer's public key, so only the latter is kept.
struct Keys {
  std::unique_ptr<e2ee::Manager> me = e2ee::NewManager();
  std::string peerPublic;
  e2ee::MyKeys own;
  Keys() {
    auto peer = e2ee::NewManager();
    (void)peer->LoadMyKey(kPeerKey);
    (void)me->LoadMyKey(kMyKey);
    peerPublic = *peer->runner().KeyGetPublic(peer->MyKeyIDs()->KeyID);
    own = *me->MyKeyIDs();
  }
};

// Built on the first call and shared by both benchmarks. Each calls it before its loop, so loading
// keys is not timed.
Keys& K() {
  static Keys k;
  return k;
}

void BM_SealOnly(benchmark::State& state) {
  Keys& k = K();
  for (auto _ : state) {
    // The text has no quotes or backslashes, so it can be pasted into the JSON unescaped. The
    // string is built inside the loop, so its cost counts too.
    auto c = k.me->EncryptMessageV2Raw(kPeer, kMe, k.own.KeyID, k.peerPublic, k.own.RawKeyID,
                                       123456, 0, "{\"text\":\"" + kText + "\"}");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SealOnly);

void BM_SealedTextRoundOfWork(benchmark::State& state) {
  Keys& k = K();
  for (auto _ : state) {
    std::string payload = "{\"text\":";
    base::AppendJsonString(payload, kText, true);
    payload += '}';
    // Repeated every round, so its cost is part of the figure; the ID must match the peer key ID
    // given to the sealing call below.
    k.me->RegisterPeerPublicKey(123456, k.peerPublic);
    auto chunks = k.me->EncryptMessageV2Raw(kPeer, kMe, k.own.KeyID, k.peerPublic, k.own.RawKeyID,
                                            123456, 0, payload);
    line::Message m = baseMessage(kPeer, 0, kMe, 1766210000123);
    // The version is read from the chunks before the next line moves them away.
    m.ContentMetadata["e2eeVersion"] = std::to_string(e2ee::ChunksVersion(*chunks));
    m.Chunks = std::move(*chunks);
    auto fields = line::encodeMessage(m);
    auto body = thrift::writeCompactMessage(
        "sendMessage", thrift::kMessageCall, 0,
        FieldList{Field{1, Type::kI32, int32_t{7}}, Field{2, Type::kStruct, std::move(*fields)}});
    benchmark::DoNotOptimize(body);
    // Set only after encoding, so the request body is built without this ID and only the record
    // below can carry it.
    m.ID = "505000199469006000";
    std::string out;
    sentWire(kPeer, m, kText, std::nullopt, kMe, 1766210000123).appendJSON(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SealedTextRoundOfWork);

}  // namespace
}  // namespace ferrovane::bridge

BENCHMARK_MAIN();
