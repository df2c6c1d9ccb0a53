// Turns the value trees of the reference vector files into codec values, in the two forms the
// codec deals in: what a caller hands the writers, and what the readers produce.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "lineproto/thrift/value.h"

namespace ferrovane::thrift::testing {

using nlohmann::json;

// The vector folder: $FERROVANE_TESTDATA, else ../shared/testdata beside the source tree.
std::string TestdataDir();
json LoadVectors(const std::string& file);

std::string Unhex(const std::string& hex);
std::string Hex(std::string_view bytes);

Type TypeFromName(const std::string& name);

// The form the readers produce: Binary strings, Struct, ValueList, EntryList.
Value DecodedFromJson(const json& v);
Struct StructFromJson(const json& v);  // v is a {"t": "struct", "fields": [...]} tree

// The form the writers take: FieldList, List, Set and Map records.
Value OutgoingFromJson(const json& v);
FieldList FieldsFromJson(const json& fields);  // a "fields" array

}  // namespace ferrovane::thrift::testing

namespace ferrovane::thrift {
// Readable values in test failure messages.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << FormatValue(v);
}
inline void PrintTo(const Struct& s, std::ostream* os) {
  *os << FormatValue(Value(s));
}
}  // namespace ferrovane::thrift
