// The records of a sync reply and a sendMessage call, for comparing the schema-less codec with
// code that Apache Thrift's compiler generates. Field ids and types follow the wire records.
namespace cpp ferrovane_bench

struct Message {
  1: string from_,
  2: string to,
  3: i32 toType,
  4: string id,
  5: i64 createdTime,
  6: i64 deliveredTime,
  10: string text,
  14: bool hasContent,
  15: i32 contentType,
  18: map<string, string> contentMetadata,
  19: i8 sessionId,
  20: list<binary> chunks,
}

struct Operation {
  1: i64 revision,
  2: i64 createdTime,
  3: i32 type,
  4: i32 reqSeq,
  10: optional string param1,
  11: optional string param2,
  12: optional string param3,
  20: optional Message message,
}

struct Revision {
  1: i32 flags,
  2: i64 revision,
}

struct OperationResponse {
  1: list<Operation> operations,
  2: bool hasMoreOps,
  3: Revision globalEvents,
  4: Revision individualEvents,
}

struct FullSyncResponse {
  2: i64 nextRevision,
}

struct SyncResponse {
  1: OperationResponse operationResponse,
  2: FullSyncResponse fullSyncResponse,
}

struct SyncRequest {
  1: i64 lastRevision,
  2: i32 count,
  3: i64 lastGlobalRevision,
  4: i64 lastIndividualRevision,
}

exception TalkException {
  1: i32 code,
  2: string reason,
  3: map<string, string> parameterMap,
}

service TalkService {
  SyncResponse sync(1: SyncRequest request) throws (1: TalkException e),
  Message sendMessage(1: i32 seq, 2: Message message) throws (1: TalkException e),
}
