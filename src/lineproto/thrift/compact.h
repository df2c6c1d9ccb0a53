// The Thrift compact protocol as this system writes and reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::thrift {

// Compact message type codes.
inline constexpr uint8_t kMessageCall = 1;
inline constexpr uint8_t kMessageReply = 2;
inline constexpr uint8_t kMessageException = 3;

// A decoded reply: the method name of its header and its result struct.
struct Reply {
  std::string Method;
  thrift::Struct Result;
};

// A complete compact CALL message (type 1, sequence id 0) whose argument struct holds fields.
base::Result<std::string> WriteCompactCall(std::string_view method, const FieldList& fields);

// The message writer: protocol id, version and type, sequence id, name, argument struct. On any
// error no bytes are returned.
base::Result<std::string> writeCompactMessage(std::string_view name, uint8_t message_type,
                                              uint32_t seqid, const FieldList& fields);

// Reads a compact reply message. An EXCEPTION message (type 3) gives no struct and an error
// carrying an ApplicationException payload; every other type gives its struct.
base::Result<Reply> ReadCompactReply(std::string_view bytes);

// Reads one bare struct from the start of bytes; bytes after its end are ignored.
base::Result<Struct> ReadCompactStruct(std::string_view bytes);

}  // namespace ferrovane::thrift
