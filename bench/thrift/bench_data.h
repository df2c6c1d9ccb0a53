// The data the codec benchmarks work on: a realistic sync reply, a sendMessage call, and the
// reply in the more-compact form (which nothing in the product writes, so it is made here).
#pragma once

#include <string>

#include "lineproto/thrift/value.h"

namespace ferrovane::bench {

// The result struct of a sync reply with n operations, each with a message that carries a
// text, a content-metadata map and five chunks.
thrift::FieldList SyncReplyFields(int n);

// The arguments of a sendMessage call: a sequence number and a sealed message.
thrift::FieldList SendMessageFields();

// A reply struct in the more-compact form: ids of a letter and 32 hex digits go to the string
// table, decimal strings are delta-coded, every other value as it is. Field ids must be 0..63.
std::string EncodeMoreCompact(const thrift::FieldList& result);

}  // namespace ferrovane::bench
