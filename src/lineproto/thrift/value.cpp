/*
 * Implements lookups in decoded structs, the per-kind switches that copy, move, destroy and
 * compare a Value, and the text rendering of values for error messages. The typed accessors reach
 * a field through Get and then test the kind it holds, so an absent field and one of an unsuitable
 * kind look the same to the caller. Get and Set both depend on fields_ staying sorted by id
 * without repeats. The switches must follow Value::Kind: a new alternative needs a case in them,
 * in the name table and in AppendValue.
 */
#include "lineproto/thrift/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "lineproto/thrift/wire.h"

namespace ferrovane::thrift {

namespace {
// Accessors that return references hand these out on a miss, so the reference stays valid after
// the call and no caller needs a null check.
const std::string kNoText;
const ValueList kNoValues;
const EntryList kNoEntries;

}  // namespace

const Value* Struct::Get(int16_t id) const noexcept {
  // Decoded structs are small; a binary search over the sorted ids is enough.
  auto it = std::lower_bound(fields_.begin(), fields_.end(), id,
                             [](const StructField& f, int16_t k) { return f.id < k; });
  // lower_bound stops at the first id not below the wanted one, which may be a different field:
  // with ids 1, 3 and 5, asking for 4 lands on 5. The pointer returned below goes into fields_, so
  // a later Set that inserts can invalidate it.
  if (it == fields_.end() || it->id != id) return nullptr;
  return &it->value;
}

void Struct::Set(int16_t id, Value value) {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), id,
                             [](const StructField& f, int16_t k) { return f.id < k; });
  if (it != fields_.end() && it->id == id) {
    it->value = std::move(value);
  } else {
    // Inserting at the lower bound keeps the order Get searches by: with ids 1 and 5, Set(3) goes
    // in front of 5.
    fields_.insert(it, StructField{id, std::move(value)});
  }
}

bool Struct::Bool(int16_t id) const noexcept {
  const Value* v = Get(id);
  const bool* b = v ? v->If<bool>() : nullptr;
  return b ? *b : false;
}

// Narrows by keeping the low 8 bits, so an int32 of 300 reads as 44 and one of 200 as -56. Int and
// the unsigned kinds fall to the default and read as 0.
int8_t Struct::Byte(int16_t id) const noexcept {
  const Value* v = Get(id);
  if (!v) return 0;
  switch (v->kind()) {
    case Value::Kind::kI8:
      return *v->If<int8_t>();
    case Value::Kind::kI16:
      return static_cast<int8_t>(*v->If<int16_t>());
    case Value::Kind::kI32:
      return static_cast<int8_t>(*v->If<int32_t>());
    case Value::Kind::kI64:
      return static_cast<int8_t>(*v->If<int64_t>());
    default:
      return 0;
  }
}

int32_t Struct::I32(int16_t id) const noexcept {
  const Value* v = Get(id);
  // A wider number keeps its low 32 bits: 4294967301 (2^32 + 5) gives 5. Decimal texts are not
  // parsed here as they are in I64; they give 0.
  return v ? static_cast<int32_t>(AsI64(*v)) : 0;
}

namespace {

// A byte string that is exactly the decimal text of a 64-bit integer (as the more-compact reader
// writes delta-coded numbers: no sign but "-", no leading zeros, no "-0").
bool DecimalI64(const std::string& s, int64_t* out) noexcept {
  // Index of the first digit: 1 after a minus sign, otherwise 0.
  size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
  // The size test rejects "" and "-", and the zero test rejects "012" but lets a lone "0" through.
  // "-0" also has a single zero digit, so it needs its own test.
  if (s.size() == digits || (s[digits] == '0' && s.size() > digits + 1) || s == "-0") return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The end check rejects trailing characters, as in "12x", where from_chars succeeds after two
  // digits. Numbers beyond 64 bits, such as 9223372036854775808, fail through ec.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

int64_t Struct::I64(int16_t id) const noexcept {
  const Value* v = Get(id);
  if (v == nullptr) return 0;
  // Packed sync replies carry delta-coded numbers as decimal texts; the record decoders read
  // them here as they read the integers of ordinary replies.
  if (v->If<Binary>() != nullptr || v->If<std::string>() != nullptr) {
    int64_t n = 0;
    // The result must be tested rather than n alone, because a rejected text like "12x" has
    // already stored 12 in n. A caller cannot tell a rejected text from "0".
    return DecimalI64(AsString(*v), &n) ? n : 0;
  }
  return AsI64(*v);
}

double Struct::F64(int16_t id) const noexcept {
  const Value* v = Get(id);
  // Integer kinds are not converted; they read as 0.0.
  const double* d = v ? v->If<double>() : nullptr;
  return d ? *d : 0.0;
}

const std::string& Struct::Str(int16_t id) const noexcept {
  const Value* v = Get(id);
  return v ? AsString(*v) : kNoText;
}

const std::string& Struct::Bytes(int16_t id) const noexcept {
  return Str(id);
}

const Struct* Struct::Nested(int16_t id) const noexcept {
  const Value* v = Get(id);
  return v ? v->If<Struct>() : nullptr;
}

const ValueList& Struct::List(int16_t id) const noexcept {
  const Value* v = Get(id);
  const ValueList* l = v ? v->If<ValueList>() : nullptr;
  return l ? *l : kNoValues;
}

const EntryList& Struct::Map(int16_t id) const noexcept {
  const Value* v = Get(id);
  const EntryList* m = v ? v->If<EntryList>() : nullptr;
  return m ? *m : kNoEntries;
}

std::vector<int64_t> Struct::IntList(int16_t id) const {
  const ValueList& items = List(id);
  std::vector<int64_t> out;
  out.reserve(items.size());
  // An element that is not an integer becomes 0 instead of being skipped, so the result keeps the
  // list's length and positions.
  for (const Value& item : items) out.push_back(AsI64(item));
  return out;
}

std::map<std::string, std::string> Struct::StringMap(int16_t id) const {
  std::map<std::string, std::string> out;
  // Keys that are neither text nor Binary turn into "", so several of them collapse into one
  // entry.
  for (const MapEntry& e : Map(id)) out.insert_or_assign(AsString(e.Key), AsString(e.Value));
  return out;
}

std::string_view Value::TypeName() const noexcept {
  static constexpr std::string_view kNames[] = {
      "<nil>",  "bool",   "int8",   "int16",   "int32",   "int64",      "int",
      "uint8",  "uint32", "uint64", "float64", "string",  "[]byte",     "[]Field",
      "Struct", "List",   "Set",    "Map",     "[]Value", "[]MapEntry",
  };
  // Checks the number of names, not their order. A kind inserted in the middle needs its name at
  // the same position, and the check relies on kEntries staying last.
  static_assert(std::size(kNames) == static_cast<size_t>(Value::Kind::kEntries) + 1);
  return kNames[static_cast<size_t>(kind_)];
}

// Deep-copies the alternative o holds; nested values come back here through their containers'
// copies. Emplace sets kind_ after construction succeeds, so a copy that throws leaves this value
// empty rather than tagged with an unbuilt member.
void Value::copyComplex(const Value& o) {
  switch (o.kind_) {
    case Kind::kText:
      Emplace<std::string>(o.u_.text);
      break;
    case Kind::kBinary:
      Emplace<Binary>(o.u_.bin);
      break;
    case Kind::kFields:
      Emplace<FieldList>(o.u_.fields);
      break;
    case Kind::kStruct:
      Emplace<Struct>(o.u_.st);
      break;
    case Kind::kList:
      Emplace<thrift::List>(o.u_.list);
      break;
    case Kind::kSet:
      Emplace<thrift::Set>(o.u_.set);
      break;
    case Kind::kMap:
      Emplace<thrift::Map>(o.u_.map);
      break;
    case Kind::kValues:
      Emplace<ValueList>(o.u_.values);
      break;
    case Kind::kEntries:
      Emplace<EntryList>(o.u_.entries);
      break;
    default:
      copyScalar(o);
  }
}

// Moves the contents but leaves o's kind_ alone: o still holds a moved-from member, which its own
// destructor or next assignment must destroy. A moved-from complex Value therefore does not report
// empty().
void Value::moveComplex(Value&& o) noexcept {
  switch (o.kind_) {
    case Kind::kText:
      Emplace<std::string>(std::move(o.u_.text));
      break;
    case Kind::kBinary:
      Emplace<Binary>(std::move(o.u_.bin));
      break;
    case Kind::kFields:
      Emplace<FieldList>(std::move(o.u_.fields));
      break;
    case Kind::kStruct:
      Emplace<Struct>(std::move(o.u_.st));
      break;
    case Kind::kList:
      Emplace<thrift::List>(std::move(o.u_.list));
      break;
    case Kind::kSet:
      Emplace<thrift::Set>(std::move(o.u_.set));
      break;
    case Kind::kMap:
      Emplace<thrift::Map>(std::move(o.u_.map));
      break;
    case Kind::kValues:
      Emplace<ValueList>(std::move(o.u_.values));
      break;
    case Kind::kEntries:
      Emplace<EntryList>(std::move(o.u_.entries));
      break;
    default:
      copyScalar(o);
  }
}

// A union does not destroy its active member, so the tag selects the destructor to run. kind_ is
// left stale here; reset() sets it to kEmpty straight afterwards.
void Value::destroyComplex() noexcept {
  switch (kind_) {
    case Kind::kText:
      std::destroy_at(&u_.text);
      break;
    case Kind::kBinary:
      std::destroy_at(&u_.bin);
      break;
    case Kind::kFields:
      std::destroy_at(&u_.fields);
      break;
    case Kind::kStruct:
      std::destroy_at(&u_.st);
      break;
    case Kind::kList:
      std::destroy_at(&u_.list);
      break;
    case Kind::kSet:
      std::destroy_at(&u_.set);
      break;
    case Kind::kMap:
      std::destroy_at(&u_.map);
      break;
    case Kind::kValues:
      std::destroy_at(&u_.values);
      break;
    case Kind::kEntries:
      std::destroy_at(&u_.entries);
      break;
    default:
      break;
  }
}

bool operator==(const Value& a, const Value& b) {
  // The kinds must match before a union member is read, since only the one named by kind_ is
  // alive. It also makes equality strict: Int 5 differs from int64 5, and text "a" from Binary
  // "a".
  if (a.kind_ != b.kind_) return false;
  using K = Value::Kind;
  switch (a.kind_) {
    case K::kEmpty:
      return true;
    case K::kBool:
      return a.u_.b == b.u_.b;
    case K::kI8:
      return a.u_.i8 == b.u_.i8;
    case K::kI16:
      return a.u_.i16 == b.u_.i16;
    case K::kI32:
      return a.u_.i32 == b.u_.i32;
    case K::kI64:
      return a.u_.i64 == b.u_.i64;
    case K::kInt:
      return a.u_.n == b.u_.n;
    case K::kU8:
      return a.u_.u8 == b.u_.u8;
    case K::kU32:
      return a.u_.u32 == b.u_.u32;
    case K::kU64:
      return a.u_.u64 == b.u_.u64;
    case K::kDouble:
      // Plain floating-point comparison: a NaN is unequal even to itself, and 0.0 equals -0.0.
      return a.u_.d == b.u_.d;
    case K::kText:
      return a.u_.text == b.u_.text;
    case K::kBinary:
      return a.u_.bin == b.u_.bin;
    case K::kFields:
      return a.u_.fields == b.u_.fields;
    case K::kStruct:
      return a.u_.st == b.u_.st;
    case K::kList:
      return a.u_.list == b.u_.list;
    case K::kSet:
      return a.u_.set == b.u_.set;
    case K::kMap:
      return a.u_.map == b.u_.map;
    case K::kValues:
      return a.u_.values == b.u_.values;
    case K::kEntries:
      return a.u_.entries == b.u_.entries;
  }
  return false;
}

std::string ApplicationException::Text() const {
  return fmt::format("thrift application exception (type {}): {}", Type, Message);
}

base::Error ApplicationException::ToError() const {
  return base::Error::WithPayload(Text(), *this);
}

// Bool, the unsigned kinds and decimal texts give 0. The writers' toInt64 differs: it takes uint32
// and uint64, and reports a mismatch instead of returning 0.
int64_t AsI64(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.If<Int>()->v;
    case Value::Kind::kI8:
      return *v.If<int8_t>();
    case Value::Kind::kI16:
      return *v.If<int16_t>();
    case Value::Kind::kI32:
      return *v.If<int32_t>();
    case Value::Kind::kI64:
      return *v.If<int64_t>();
    default:
      return 0;
  }
}

// The reference points into v, or to the shared empty string on a mismatch. Use AsBytes where an
// empty string must be told apart from a wrong kind.
const std::string& AsString(const Value& v) noexcept {
  if (const Binary* b = v.If<Binary>()) return b->bytes;
  if (const std::string* s = v.If<std::string>()) return *s;
  return kNoText;
}

const std::string* AsBytes(const Value& v) noexcept {
  if (const Binary* b = v.If<Binary>()) return &b->bytes;
  return v.If<std::string>();
}

const Struct* AsStruct(const Value& v) noexcept {
  return v.If<Struct>();
}

namespace {

void AppendBytes(std::string& out, std::string_view bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // The cast makes the byte print as a number from 0 to 255 rather than as a character: bytes
    // 0x01 0xFF give [1 255].
    fmt::format_to(std::back_inserter(out), "{}", static_cast<uint8_t>(bytes[i]));
  }
  out += ']';
}

// Declared early because lists and maps recurse into AppendValue, which in turn calls their
// helpers.
void AppendValue(std::string& out, const Value& v);

void AppendItems(std::string& out, const ValueList& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    AppendValue(out, items[i]);
  }
  out += ']';
}

void AppendEntries(std::string& out, const EntryList& entries) {
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ' ';
    out += '{';
    AppendValue(out, entries[i].Key);
    out += ' ';
    AppendValue(out, entries[i].Value);
    out += '}';
  }
  out += ']';
}

void AppendValue(std::string& out, const Value& v) {
  // The inserter appends at the string's current end and stores no position, so its writes can be
  // mixed freely with out +=.
  auto it = std::back_inserter(out);
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kEmpty:
      out += "<nil>";
      return;
    case K::kBool:
      out += *v.If<bool>() ? "true" : "false";
      return;
    case K::kI8:
      fmt::format_to(it, "{}", *v.If<int8_t>());
      return;
    case K::kI16:
      fmt::format_to(it, "{}", *v.If<int16_t>());
      return;
    case K::kI32:
      fmt::format_to(it, "{}", *v.If<int32_t>());
      return;
    case K::kI64:
      fmt::format_to(it, "{}", *v.If<int64_t>());
      return;
    case K::kInt:
      fmt::format_to(it, "{}", v.If<Int>()->v);
      return;
    case K::kU8:
      fmt::format_to(it, "{}", *v.If<uint8_t>());
      return;
    case K::kU32:
      fmt::format_to(it, "{}", *v.If<uint32_t>());
      return;
    case K::kU64:
      fmt::format_to(it, "{}", *v.If<uint64_t>());
      return;
    case K::kDouble:
      fmt::format_to(it, "{}", *v.If<double>());
      return;
    case K::kText:
      // Text goes in without quotes or escapes, so the text "5" looks the same as the number 5.
      out += *v.If<std::string>();
      return;
    case K::kBinary:
      AppendBytes(out, v.If<Binary>()->bytes);
      return;
    case K::kFields: {
      const FieldList& fields = *v.If<FieldList>();
      out += '[';
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ' ';
        // A doubled brace prints one literal brace: id 1, type kI32 and value 5 give {1 8 5}.
        fmt::format_to(it, "{{{} {} ", fields[i].ID, static_cast<int>(fields[i].Type));
        AppendValue(out, fields[i].Value);
        out += '}';
      }
      out += ']';
      return;
    }
    case K::kStruct: {
      // Follows the struct's id order: field 1 holding 5 and field 2 holding true give map[1:5
      // 2:true].
      out += "map[";
      bool first = true;
      for (const StructField& f : *v.If<Struct>()) {
        if (!first) out += ' ';
        first = false;
        fmt::format_to(it, "{}:", f.id);
        AppendValue(out, f.value);
      }
      out += ']';
      return;
    }
    case K::kList: {
      const thrift::List& l = *v.If<thrift::List>();
      // The element type's numeric code precedes the items, so a kI32 list of 1 and 2 gives {8 [1
      // 2]}. A bare ValueList prints just the bracketed part.
      fmt::format_to(it, "{{{} ", static_cast<int>(l.ElemType));
      AppendItems(out, l.Items);
      out += '}';
      return;
    }
    case K::kSet: {
      const thrift::Set& l = *v.If<thrift::Set>();
      fmt::format_to(it, "{{{} ", static_cast<int>(l.ElemType));
      AppendItems(out, l.Items);
      out += '}';
      return;
    }
    case K::kMap: {
      const thrift::Map& m = *v.If<thrift::Map>();
      fmt::format_to(it, "{{{} {} ", static_cast<int>(m.KeyType), static_cast<int>(m.ValType));
      AppendEntries(out, m.Entries);
      out += '}';
      return;
    }
    case K::kValues:
      AppendItems(out, *v.If<ValueList>());
      return;
    case K::kEntries:
      AppendEntries(out, *v.If<EntryList>());
      return;
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace ferrovane::thrift
