/*
 * Loads JSON vector files and rebuilds their value trees as codec values along two recursive
 * paths. DecodedFromJson and StructFromJson call each other to build what a reader returns;
 * OutgoingFromJson and FieldsFromJson do the same for writer input and keep the declared element,
 * key and field types. Plain scalars take the decoded path in both cases. Bad hex, an unknown type
 * name or a file that won't open is recorded as a non-fatal test failure and a fallback value is
 * returned, while a missing JSON key throws.
 */
#include "tree_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/encoding.h"

namespace ferrovane::thrift::testing {

std::string TestdataDir() {
  // A variable that is set but empty counts as unset and falls through to the source tree path.
  if (const char* dir = std::getenv("FERROVANE_TESTDATA"); dir && *dir) return dir;
  return std::string(FERROVANE_SOURCE_DIR) + "/../shared/testdata";
}

json LoadVectors(const std::string& file) {
  const std::string path = TestdataDir() + "/" + file;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return json::object();
  }
  // Malformed JSON throws from here instead of taking the failure path above.
  return json::parse(in);
}

std::string Unhex(const std::string& hex) {
  auto r = base::HexDecode(hex);
  EXPECT_TRUE(r.ok()) << hex;
  return r.ok() ? *r : std::string();
}

std::string Hex(std::string_view bytes) {
  return base::HexEncode(bytes);
}

Type TypeFromName(const std::string& name) {
  static const std::pair<const char*, Type> kNames[] = {
      {"bool", Type::kBool},     {"byte", Type::kByte},     {"i16", Type::kI16},
      {"i32", Type::kI32},       {"i64", Type::kI64},       {"double", Type::kDouble},
      {"string", Type::kString}, {"struct", Type::kStruct}, {"list", Type::kList},
      {"set", Type::kSet},       {"map", Type::kMap},
  };
  for (const auto& [n, t] : kNames) {
    if (name == n) return t;
  }
  ADD_FAILURE() << "unknown type name " << name;
  return Type::kStop;
}

namespace {

double DoubleFromBits(const std::string& hex) {
  const std::string raw = Unhex(hex);
  uint64_t bits = 0;
  // The first byte is the most significant, so "3ff0000000000000" gives 1.0. Working from raw bits
  // keeps NaN payloads and negative zero exact.
  for (unsigned char c : raw) bits = bits << 8 | c;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

int64_t I64(const json& v) {
  return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>();
}

}  // namespace

Struct StructFromJson(const json& v) {
  Struct s;
  for (const json& f : v.at("fields")) {
    // A null value means the field is unset, so it must be absent from the decoded struct, not
    // present with a default.
    if (f.at("value").is_null()) continue;
    s.Set(f.at("id").get<int16_t>(), DecodedFromJson(f.at("value")));
  }
  return s;
}

Value DecodedFromJson(const json& v) {
  const std::string t = v.at("t");
  if (t == "bool") return v.at("v").get<bool>();
  // The C++ type of each returned expression decides which kind of Value is built, hence the
  // narrowing. A JSON 200 becomes -56 here.
  if (t == "byte") return static_cast<int8_t>(v.at("v").get<int>());
  if (t == "i16") return static_cast<int16_t>(v.at("v").get<int>());
  if (t == "i32") return v.at("v").get<int32_t>();
  if (t == "i64") return I64(v.at("v"));
  if (t == "double") return DoubleFromBits(v.at("bits"));
  if (t == "string") return Binary{Unhex(v.at("hex"))};
  if (t == "struct") return StructFromJson(v);
  // "elem" is not read: in decoded form a list and a set with equal items are the same ValueList.
  if (t == "list" || t == "set") {
    ValueList items;
    for (const json& item : v.at("items")) items.push_back(DecodedFromJson(item));
    return items;
  }
  if (t == "map") {
    EntryList entries;
    for (const json& e : v.at("entries")) {
      entries.push_back(MapEntry{DecodedFromJson(e.at("k")), DecodedFromJson(e.at("v"))});
    }
    return entries;
  }
  ADD_FAILURE() << "unknown tree " << v.dump();
  return Value();
}

FieldList FieldsFromJson(const json& fields) {
  FieldList out;
  for (const json& f : fields) {
    Field field;
    field.ID = f.at("id").get<int16_t>();
    field.Type = TypeFromName(f.at("type"));
    // An unset field stays in the list with its ID and type but an empty Value, unlike in
    // StructFromJson, which drops it.
    if (!f.at("value").is_null()) field.Value = OutgoingFromJson(f.at("value"));
    out.push_back(std::move(field));
  }
  return out;
}

Value OutgoingFromJson(const json& v) {
  const std::string t = v.at("t");
  if (t == "string") {
    // Text where the vector has it, bytes otherwise: the writers take both.
    if (v.contains("text")) return v.at("text").get<std::string>();
    return Binary{Unhex(v.at("hex"))};
  }
  if (t == "struct") return FieldsFromJson(v.at("fields"));
  if (t == "list" || t == "set") {
    ValueList items;
    for (const json& item : v.at("items")) items.push_back(OutgoingFromJson(item));
    const Type elem = TypeFromName(v.at("elem"));
    if (t == "list") return List{elem, std::move(items)};
    return Set{elem, std::move(items)};
  }
  if (t == "map") {
    EntryList entries;
    for (const json& e : v.at("entries")) {
      entries.push_back(MapEntry{OutgoingFromJson(e.at("k")), OutgoingFromJson(e.at("v"))});
    }
    // Maps may leave out their key or value type, and each then defaults to string.
    const Type key = v.contains("key") ? TypeFromName(v.at("key")) : Type::kString;
    const Type val = v.contains("val") ? TypeFromName(v.at("val")) : Type::kString;
    return Map{key, val, std::move(entries)};
  }
  return DecodedFromJson(v);
}

}  // namespace ferrovane::thrift::testing
