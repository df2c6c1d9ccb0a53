// The Thrift binary protocol (strict form written; strict and old forms read), big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::thrift {

// A complete binary CALL message: 0x80010001, name, sequence id, argument struct.
base::Result<std::string> WriteBinaryCall(std::string_view method, int32_t seqid,
                                          const FieldList& fields);

// Reads a binary reply message, with the EXCEPTION rule of ReadCompactReply.
base::Result<Reply> ReadBinaryReply(std::string_view bytes);

}  // namespace ferrovane::thrift
