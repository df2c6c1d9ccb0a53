// The schema-less Thrift value model shared by the compact, binary and more-compact codecs.
//
// Outgoing structs are ordered lists of Field (the writer keeps the caller's order); decoded
// structs are Struct, a map from field id to value kept sorted by id. A Value is empty or holds
// one alternative of a tagged union; the readers produce only bool, the signed integers, double,
// Binary (a byte string), Struct, ValueList and EntryList, the other alternatives exist so that
// callers can hand the writers what they have.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ferrovane::thrift {

// A Thrift type code. Any 8-bit value can be held; only the named ones are valid on the wire.
enum class Type : uint8_t {
  kStop = 0,
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15,
};

class Value;
struct Field;
struct MapEntry;
struct StructField;

using FieldList = std::vector<Field>;     // an outgoing struct
using ValueList = std::vector<Value>;     // a decoded LIST or SET
using EntryList = std::vector<MapEntry>;  // a decoded MAP

// The natural integer: a signed 64-bit number kept apart from int64_t because the accessors and
// writers treat it differently (Byte() does not take it, the compact BYTE writer does).
struct Int {
  int64_t v = 0;
  friend bool operator==(const Int&, const Int&) = default;
};

// A byte string. The readers produce every STRING as Binary, never as text.
struct Binary {
  Binary() = default;
  explicit Binary(std::string b) : bytes(std::move(b)) {}
  Binary(const char* data, size_t size) : bytes(data, size) {}

  std::string bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};

namespace detail {
class StructBuilder;
}  // namespace detail

// A decoded struct: field id to value, sorted by id, each id at most once.
class Struct {
 public:
  Struct() = default;

  // The field's value, or nullptr when the id is absent.
  const Value* Get(int16_t id) const noexcept;
  // Inserts or replaces.
  void Set(int16_t id, Value value);

  // Accessors: the zero value when the id is absent or holds an alternative they do not take.
  bool Has(int16_t id) const noexcept { return Get(id) != nullptr; }
  bool Bool(int16_t id) const noexcept;
  int8_t Byte(int16_t id) const noexcept;  // low 8 bits of int8/16/32/64 (not Int)
  int32_t I32(int16_t id) const noexcept;  // Int or int8/16/32/64, cut or sign-extended
  // Also a byte string or text that is exactly a decimal 64-bit integer ("-12", not "012").
  int64_t I64(int16_t id) const noexcept;
  double F64(int16_t id) const noexcept;
  const std::string& Str(int16_t id) const noexcept;    // Binary or text
  const std::string& Bytes(int16_t id) const noexcept;  // Binary or text
  // The nested struct (the accessor the other codecs call Struct(id)); nullptr when absent.
  const Struct* Nested(int16_t id) const noexcept;
  const ValueList& List(int16_t id) const noexcept;
  const EntryList& Map(int16_t id) const noexcept;
  // AsI64 of each element; empty when the list is.
  std::vector<int64_t> IntList(int16_t id) const;
  // AsString of each key and value (a later duplicate key wins); empty when the map is.
  std::map<std::string, std::string> StringMap(int16_t id) const;

  size_t size() const noexcept;
  bool empty() const noexcept;
  std::vector<StructField>::const_iterator begin() const noexcept;
  std::vector<StructField>::const_iterator end() const noexcept;

  friend bool operator==(const Struct& a, const Struct& b);

 private:
  friend class detail::StructBuilder;
  std::vector<StructField> fields_;
};

// An outgoing LIST.
struct List {
  Type ElemType = Type::kStop;
  ValueList Items;
  friend bool operator==(const List&, const List&) = default;
};

// An outgoing SET.
struct Set {
  Type ElemType = Type::kStop;
  ValueList Items;
  friend bool operator==(const Set&, const Set&) = default;
};

// An outgoing MAP.
struct Map {
  Type KeyType = Type::kStop;
  Type ValType = Type::kStop;
  EntryList Entries;
  friend bool operator==(const Map&, const Map&) = default;
};

namespace detail {
template <class T, class... Ts>
inline constexpr bool kOneOf = (std::is_same_v<T, Ts> || ...);
template <class T>
concept ValueAlternative = kOneOf < std::remove_cvref_t<T>,
bool, int8_t, int16_t, int32_t, int64_t, Int, uint8_t, uint32_t, uint64_t, double, std::string,
    Binary, FieldList, Struct, thrift::List, thrift::Set, thrift::Map, ValueList, EntryList > ;
}  // namespace detail

// The tagged union. Hand-written rather than std::variant so that copying, moving and
// destroying a scalar (most values of a decoded reply) is an inline test of the tag instead of
// an indirect call through a visitation table.
class Value {
 public:
  // The alternatives.
  enum class Kind : uint8_t {
    kEmpty,
    kBool,
    kI8,
    kI16,
    kI32,
    kI64,
    kInt,
    kU8,
    kU32,
    kU64,
    kDouble,  // the last scalar: everything up to here is at most 8 plain bytes
    kText,
    kBinary,
    kFields,
    kStruct,
    kList,
    kSet,
    kMap,
    kValues,
    kEntries,
  };

  Value() noexcept {}
  // From exactly one of the alternative types (no silent integer conversions beyond promotion).
  template <detail::ValueAlternative T>
  Value(T&& v);                  // NOLINT(google-explicit-constructor)
  Value(const char* text);       // NOLINT(google-explicit-constructor)
  Value(std::string_view text);  // NOLINT(google-explicit-constructor)

  Value(const Value& o) {
    if (o.isScalar()) {
      copyScalar(o);
    } else {
      copyComplex(o);
    }
  }
  Value(Value&& o) noexcept {
    if (o.isScalar()) {
      copyScalar(o);
    } else {
      moveComplex(std::move(o));
    }
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.isScalar()) {
        copyScalar(o);
      } else {
        moveComplex(std::move(o));
      }
    }
    return *this;
  }
  ~Value() { reset(); }

  Kind kind() const noexcept { return kind_; }
  bool empty() const noexcept { return kind_ == Kind::kEmpty; }

  template <class T>
  const T* If() const noexcept {
    return kind_ == kindOf<T>() ? &const_cast<Value*>(this)->ref<T>() : nullptr;
  }
  template <class T>
  T* If() noexcept {
    return kind_ == kindOf<T>() ? &ref<T>() : nullptr;
  }
  // Replaces the value with a T made from args (which must not refer into this value).
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    reset();
    T* p = std::addressof(ref<T>());
    if constexpr (std::is_constructible_v<T, Args&&...>) {
      ::new (static_cast<void*>(p)) T(std::forward<Args>(args)...);
    } else {
      ::new (static_cast<void*>(p)) T{std::forward<Args>(args)...};
    }
    kind_ = kindOf<T>();
    return *p;
  }

  // The name the error texts use for the held alternative (Go's %T): "bool", "int32", "[]byte",
  // "[]Field", "Struct", "List", ..., "<nil>" for the empty value.
  std::string_view TypeName() const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  static constexpr Kind kindOf() {
    using K = Kind;
    if constexpr (std::is_same_v<T, bool>)
      return K::kBool;
    else if constexpr (std::is_same_v<T, int8_t>)
      return K::kI8;
    else if constexpr (std::is_same_v<T, int16_t>)
      return K::kI16;
    else if constexpr (std::is_same_v<T, int32_t>)
      return K::kI32;
    else if constexpr (std::is_same_v<T, int64_t>)
      return K::kI64;
    else if constexpr (std::is_same_v<T, Int>)
      return K::kInt;
    else if constexpr (std::is_same_v<T, uint8_t>)
      return K::kU8;
    else if constexpr (std::is_same_v<T, uint32_t>)
      return K::kU32;
    else if constexpr (std::is_same_v<T, uint64_t>)
      return K::kU64;
    else if constexpr (std::is_same_v<T, double>)
      return K::kDouble;
    else if constexpr (std::is_same_v<T, std::string>)
      return K::kText;
    else if constexpr (std::is_same_v<T, Binary>)
      return K::kBinary;
    else if constexpr (std::is_same_v<T, FieldList>)
      return K::kFields;
    else if constexpr (std::is_same_v<T, Struct>)
      return K::kStruct;
    else if constexpr (std::is_same_v<T, thrift::List>)
      return K::kList;
    else if constexpr (std::is_same_v<T, thrift::Set>)
      return K::kSet;
    else if constexpr (std::is_same_v<T, thrift::Map>)
      return K::kMap;
    else if constexpr (std::is_same_v<T, ValueList>)
      return K::kValues;
    else if constexpr (std::is_same_v<T, EntryList>)
      return K::kEntries;
    else
      static_assert(sizeof(T) == 0, "not a Value alternative");
  }

  template <class T>
  T& ref() noexcept {
    if constexpr (std::is_same_v<T, bool>)
      return u_.b;
    else if constexpr (std::is_same_v<T, int8_t>)
      return u_.i8;
    else if constexpr (std::is_same_v<T, int16_t>)
      return u_.i16;
    else if constexpr (std::is_same_v<T, int32_t>)
      return u_.i32;
    else if constexpr (std::is_same_v<T, int64_t>)
      return u_.i64;
    else if constexpr (std::is_same_v<T, Int>)
      return u_.n;
    else if constexpr (std::is_same_v<T, uint8_t>)
      return u_.u8;
    else if constexpr (std::is_same_v<T, uint32_t>)
      return u_.u32;
    else if constexpr (std::is_same_v<T, uint64_t>)
      return u_.u64;
    else if constexpr (std::is_same_v<T, double>)
      return u_.d;
    else if constexpr (std::is_same_v<T, std::string>)
      return u_.text;
    else if constexpr (std::is_same_v<T, Binary>)
      return u_.bin;
    else if constexpr (std::is_same_v<T, FieldList>)
      return u_.fields;
    else if constexpr (std::is_same_v<T, Struct>)
      return u_.st;
    else if constexpr (std::is_same_v<T, thrift::List>)
      return u_.list;
    else if constexpr (std::is_same_v<T, thrift::Set>)
      return u_.set;
    else if constexpr (std::is_same_v<T, thrift::Map>)
      return u_.map;
    else if constexpr (std::is_same_v<T, ValueList>)
      return u_.values;
    else
      return u_.entries;
  }

  bool isScalar() const noexcept { return kind_ <= Kind::kDouble; }
  // Scalars are at most 8 bytes at the start of the union.
  void copyScalar(const Value& o) noexcept {
    std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&o.u_), 8);
    kind_ = o.kind_;
  }
  void reset() noexcept {
    if (!isScalar()) destroyComplex();
    kind_ = Kind::kEmpty;
  }
  void copyComplex(const Value& o);
  void moveComplex(Value&& o) noexcept;
  void destroyComplex() noexcept;

  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    bool b;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    Int n;
    uint8_t u8;
    uint32_t u32;
    uint64_t u64;
    double d;
    std::string text;
    Binary bin;
    FieldList fields;
    Struct st;
    thrift::List list;
    thrift::Set set;
    thrift::Map map;
    ValueList values;
    EntryList entries;
  } u_;
  Kind kind_ = Kind::kEmpty;
};

struct Field {
  int16_t ID = 0;
  thrift::Type Type = thrift::Type::kStop;
  thrift::Value Value;  // empty: the field is left out of the message
  friend bool operator==(const Field&, const Field&) = default;
};

struct MapEntry {
  thrift::Value Key;
  thrift::Value Value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

struct StructField {
  StructField() = default;
  StructField(int16_t i, thrift::Value v) : id(i), value(std::move(v)) {}

  int16_t id = 0;
  thrift::Value value;
  friend bool operator==(const StructField&, const StructField&) = default;
};

// Defined here, where every type that the alternatives hold is complete.
template <detail::ValueAlternative T>
inline Value::Value(T&& v) {
  Emplace<std::remove_cvref_t<T>>(std::forward<T>(v));
}
inline Value::Value(const char* text) {
  Emplace<std::string>(text);
}
inline Value::Value(std::string_view text) {
  Emplace<std::string>(text);
}

inline size_t Struct::size() const noexcept {
  return fields_.size();
}
inline bool Struct::empty() const noexcept {
  return fields_.empty();
}
inline std::vector<StructField>::const_iterator Struct::begin() const noexcept {
  return fields_.begin();
}
inline std::vector<StructField>::const_iterator Struct::end() const noexcept {
  return fields_.end();
}
inline bool operator==(const Struct& a, const Struct& b) {
  return a.fields_ == b.fields_;
}

// A Thrift EXCEPTION reply. Carried as the payload of an Error (find it with base::As).
struct ApplicationException {
  std::string Message;
  int32_t Type = 0;
  // "thrift application exception (type %d): %s"
  std::string Text() const;
  base::Error ToError() const;
};

// Free conversions of one value.
int64_t AsI64(const Value& v) noexcept;                // Int or int8/16/32/64, else 0
const std::string& AsString(const Value& v) noexcept;  // text or Binary, else empty
const std::string* AsBytes(const Value& v) noexcept;   // Binary or text, else nullptr
const Struct* AsStruct(const Value& v) noexcept;       // Struct, else nullptr

// Go's %v of a value, for error texts: numbers in decimal, byte strings as [1 2 3], structs as
// map[id:value ...].
std::string FormatValue(const Value& v);

}  // namespace ferrovane::thrift
