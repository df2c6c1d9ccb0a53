#include "lineproto/thrift/value.h"

#include <fmt/format.h>

#include <algorithm>

#include "lineproto/thrift/wire.h"

namespace ferrovane::thrift {

namespace {
const std::string kNoText;
const ValueList kNoValues;
const EntryList kNoEntries;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

const Value* Struct::Get(int16_t id) const noexcept {
  // Decoded structs are small; a binary search over the sorted ids is enough.
  auto it = std::lower_bound(fields_.begin(), fields_.end(), id,
                             [](const StructField& f, int16_t k) { return f.id < k; });
  if (it == fields_.end() || it->id != id) return nullptr;
  return &it->value;
}

void Struct::Set(int16_t id, Value value) {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), id,
                             [](const StructField& f, int16_t k) { return f.id < k; });
  if (it != fields_.end() && it->id == id) {
    it->value = std::move(value);
  } else {
    fields_.insert(it, StructField{id, std::move(value)});
  }
}

bool Struct::Bool(int16_t id) const noexcept {
  const Value* v = Get(id);
  const bool* b = v ? v->If<bool>() : nullptr;
  return b ? *b : false;
}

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
  return v ? static_cast<int32_t>(AsI64(*v)) : 0;
}

int64_t Struct::I64(int16_t id) const noexcept {
  const Value* v = Get(id);
  return v ? AsI64(*v) : 0;
}

double Struct::F64(int16_t id) const noexcept {
  const Value* v = Get(id);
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
  for (const Value& item : items) out.push_back(AsI64(item));
  return out;
}

std::map<std::string, std::string> Struct::StringMap(int16_t id) const {
  std::map<std::string, std::string> out;
  for (const MapEntry& e : Map(id)) out.insert_or_assign(AsString(e.Key), AsString(e.Value));
  return out;
}

std::string_view Value::TypeName() const noexcept {
  static constexpr std::string_view kNames[] = {
      "<nil>",  "bool",   "int8",   "int16",   "int32",   "int64",      "int",
      "uint8",  "uint32", "uint64", "float64", "string",  "[]byte",     "[]Field",
      "Struct", "List",   "Set",    "Map",     "[]Value", "[]MapEntry",
  };
  static_assert(std::size(kNames) == std::variant_size_v<Storage>);
  return kNames[v_.index()];
}

std::string ApplicationException::Text() const {
  return fmt::format("thrift application exception (type {}): {}", Type, Message);
}

base::Error ApplicationException::ToError() const {
  return base::Error::WithPayload(Text(), *this);
}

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
    fmt::format_to(std::back_inserter(out), "{}", static_cast<uint8_t>(bytes[i]));
  }
  out += ']';
}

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
  auto it = std::back_inserter(out);
  std::visit(Overloaded{
                 [&](std::monostate) { out += "<nil>"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int8_t n) { fmt::format_to(it, "{}", n); },
                 [&](uint8_t n) { fmt::format_to(it, "{}", n); },
                 [&](Int n) { fmt::format_to(it, "{}", n.v); },
                 [&](double d) { fmt::format_to(it, "{}", d); },
                 [&](const std::string& s) { out += s; },
                 [&](const Binary& b) { AppendBytes(out, b.bytes); },
                 [&](const FieldList& fields) {
                   out += '[';
                   for (size_t i = 0; i < fields.size(); ++i) {
                     if (i) out += ' ';
                     fmt::format_to(it, "{{{} {} ", fields[i].ID, static_cast<int>(fields[i].Type));
                     AppendValue(out, fields[i].Value);
                     out += '}';
                   }
                   out += ']';
                 },
                 [&](const Struct& s) {
                   out += "map[";
                   bool first = true;
                   for (const StructField& f : s) {
                     if (!first) out += ' ';
                     first = false;
                     fmt::format_to(it, "{}:", f.id);
                     AppendValue(out, f.value);
                   }
                   out += ']';
                 },
                 [&](const thrift::List& l) {
                   fmt::format_to(it, "{{{} ", static_cast<int>(l.ElemType));
                   AppendItems(out, l.Items);
                   out += '}';
                 },
                 [&](const thrift::Set& l) {
                   fmt::format_to(it, "{{{} ", static_cast<int>(l.ElemType));
                   AppendItems(out, l.Items);
                   out += '}';
                 },
                 [&](const thrift::Map& m) {
                   fmt::format_to(it, "{{{} {} ", static_cast<int>(m.KeyType),
                                  static_cast<int>(m.ValType));
                   AppendEntries(out, m.Entries);
                   out += '}';
                 },
                 [&](const ValueList& items) { AppendItems(out, items); },
                 [&](const EntryList& entries) { AppendEntries(out, entries); },
                 [&](auto n) { fmt::format_to(it, "{}", n); },
             },
             v.storage());
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace ferrovane::thrift
