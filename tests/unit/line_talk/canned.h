// Canned reply structs for the decoder tables: decoded structs written inline, the way the reader
// would produce them.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line::testing {

using thrift::Binary;
using thrift::EntryList;
using thrift::Struct;
using thrift::Value;
using thrift::ValueList;

inline Struct S(std::initializer_list<std::pair<int16_t, Value>> fields) {
  Struct s;
  for (const auto& [id, v] : fields) s.Set(id, v);
  return s;
}

inline Value Bin(std::string bytes) {
  return Value(Binary{std::move(bytes)});
}

inline Value Strs(std::initializer_list<std::pair<std::string, std::string>> kv) {
  EntryList e;
  for (const auto& [k, v] : kv) e.push_back({Bin(k), Bin(v)});
  return Value(std::move(e));
}

// An outgoing field list as the reader sees it after a trip over the wire.
inline Struct OverWire(const thrift::FieldList& fields) {
  auto bytes = thrift::WriteCompactCall("x", fields);
  if (!bytes.ok()) return {};
  auto reply = thrift::ReadCompactReply(*bytes);
  return reply.ok() ? reply->Result : Struct{};
}

}  // namespace ferrovane::line::testing
