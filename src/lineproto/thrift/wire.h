// Pieces shared by the three codecs: type-code conversions, zigzag, the writers' integer
// conversion and the struct builder the readers use. Internal to the thrift library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::thrift {

// Structs nest at most this deep (the top struct is depth 0).
inline constexpr int kMaxDepth = 64;
// Lists and maps directly inside each other have no struct to count; this bound only keeps the
// readers' recursion off the end of the stack.
inline constexpr int kMaxCollectionDepth = 256;

// Compact wire code of a type, or -1 when it has none.
inline int compactCode(Type t) noexcept {
  static constexpr int8_t kCodes[16] = {0, -1, 2, 3, 7, -1, 4, -1, 5, -1, 6, 8, 12, 11, 10, 9};
  const auto i = static_cast<uint8_t>(t);
  return i < 16 ? kCodes[i] : -1;
}

// The code a collection header carries for its element, key or value type. BOOL is written as
// 1, the code the widespread Thrift libraries write there (and read, like 2, as BOOL).
inline int collectionCode(Type t) noexcept {
  return t == Type::kBool ? 1 : compactCode(t);
}

// Type of a compact code (1 and 2 both give BOOL), or kInvalidCode for 13..255.
inline constexpr uint8_t kInvalidCode = 0xFF;
inline uint8_t typeOfCompactCode(uint8_t code) noexcept {
  static constexpr uint8_t kTypes[13] = {0, 2, 2, 3, 6, 8, 10, 4, 11, 15, 14, 13, 12};
  return code < 13 ? kTypes[code] : kInvalidCode;
}

// The fewest bytes a value of this type takes inside a compact or more-compact collection, so
// that readers reserve no more elements than the remaining bytes can hold.
inline size_t compactMinBytes(uint8_t type) noexcept {
  return type == static_cast<uint8_t>(Type::kDouble) ? 8 : 1;
}

// "thrift: unsupported type %d" for types without a compact code.
base::Result<uint8_t> compactTypeOf(Type t);
// "thrift: unknown compact type %d" for codes 13 to 255.
base::Result<Type> ttypeFromCompact(uint8_t code);
base::Error unknownCompactType(uint8_t code);
base::Error unsupportedType(Type t);  // "thrift: unsupported type %d"

// Shared error values of the compact and binary readers (no allocation when a read fails).
const base::Error& errUnexpectedEOF();  // "unexpected EOF"
const base::Error& errInvalidVarint();  // "invalid varint"
const base::Error& errMaxDepth();       // "thrift: max nesting depth exceeded"

// The writers' integer conversion: Int, int8/16/32/64, uint32 (zero-extended), uint64
// (reinterpreted). Not uint8.
inline std::optional<int64_t> toInt64(const Value& v) noexcept {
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
    case Value::Kind::kU32:
      return static_cast<int64_t>(*v.If<uint32_t>());
    case Value::Kind::kU64:
      return static_cast<int64_t>(*v.If<uint64_t>());
    default:
      return std::nullopt;
  }
}

inline uint32_t zigzagEncode32(int32_t n) noexcept {
  return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
}
inline uint64_t zigzagEncode64(int64_t n) noexcept {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
inline int32_t zigzagDecode32(uint32_t n) noexcept {
  return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1));
}
inline int64_t zigzagDecode64(uint64_t n) noexcept {
  return static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1));
}

// The writers' output: raw writes into a buffer that the caller keeps between messages, so that
// no byte pays for a capacity check and a terminator as std::string's push_back does.
class ByteSink {
 public:
  explicit ByteSink(std::string& storage) : s_(storage) {
    if (s_.size() < 256) s_.resize(256);
    p_ = s_.data();
    end_ = p_ + s_.size();
  }
  void ensure(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  void put(uint8_t b) {
    ensure(1);
    *p_++ = static_cast<char>(b);
  }
  void append(const void* data, size_t n) {
    ensure(n);
    std::memcpy(p_, data, n);
    p_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // After ensure(n): up to n bytes without further checks.
  void putUnchecked(uint8_t b) { *p_++ = static_cast<char>(b); }
  void uvarintUnchecked(uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  void uvarint(uint64_t v) {
    ensure(10);
    while (v >= 0x80) {
      *p_++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  // Raw room for n bytes that the caller fills at once.
  char* take(size_t n) {
    ensure(n);
    char* at = p_;
    p_ += n;
    return at;
  }
  std::string_view view() const { return std::string_view(s_.data(), size()); }
  size_t size() const { return static_cast<size_t>(p_ - s_.data()); }

 private:
  void grow(size_t n) {
    const size_t used = size();
    s_.resize(std::max(s_.size() * 2, used + n));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_;
  char* end_;
};

// Appends n as an unsigned base-128 varint (low group first).
inline void appendUvarint(std::string& out, uint64_t n) {
  char buf[10];
  size_t len = 0;
  while (n >= 0x80) {
    buf[len++] = static_cast<char>(n | 0x80);
    n >>= 7;
  }
  buf[len++] = static_cast<char>(n);
  out.append(buf, len);
}

// Outcome of decoding a varint from [p, end).
enum class VarintStatus { kOk, kInvalid };

// Go's binary.Uvarint rules: at most 10 bytes, the tenth at most 1, no running out.
inline VarintStatus decodeUvarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) noexcept {
  if (p != end && *p < 0x80) {
    out = *p++;
    return VarintStatus::kOk;
  }
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10; ++i) {
    if (p + i == end) return VarintStatus::kInvalid;
    const uint8_t b = p[i];
    if (b < 0x80) {
      if (i == 9 && b > 1) return VarintStatus::kInvalid;
      out = x | uint64_t(b) << shift;
      p += i + 1;
      return VarintStatus::kOk;
    }
    if (i == 9) return VarintStatus::kInvalid;
    x |= uint64_t(b & 0x7F) << shift;
    shift += 7;
  }
  return VarintStatus::kInvalid;
}

inline uint64_t loadLE64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

namespace detail {

// Builds decoded structs. Fields are collected on a per-thread stack shared by all nesting
// levels, then moved into a vector of exactly the right size: one allocation per struct.
class StructBuilder {
 public:
  static std::vector<StructField>& Scratch() {
    thread_local std::vector<StructField> scratch;
    return scratch;
  }

  // Moves scratch[base..] into s, sorted by id with the last value of a repeated id kept.
  static void Adopt(Struct& s, std::vector<StructField>& scratch, size_t base, bool ascending) {
    auto first = scratch.begin() + static_cast<std::ptrdiff_t>(base);
    auto last = scratch.end();
    if (!ascending) {
      std::stable_sort(first, last,
                       [](const StructField& a, const StructField& b) { return a.id < b.id; });
      auto out = first;
      for (auto it = first; it != last;) {
        auto next = it + 1;
        while (next != last && next->id == it->id) ++next;
        if (out != next - 1) *out = std::move(*(next - 1));
        ++out;
        it = next;
      }
      last = out;
    }
    s.fields_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    scratch.erase(first, scratch.end());
  }

  // Direct access for readers that know the count and order up front.
  static std::vector<StructField>& Fields(Struct& s) { return s.fields_; }
};

// Restores the scratch stack to its size on entry, whatever way a read ends.
class ScratchGuard {
 public:
  ScratchGuard() : scratch_(StructBuilder::Scratch()), base_(scratch_.size()) {}
  ~ScratchGuard() {
    if (scratch_.size() > base_) {
      scratch_.erase(scratch_.begin() + static_cast<std::ptrdiff_t>(base_), scratch_.end());
    }
    // A burst of huge structs should not pin its memory for the thread's lifetime.
    if (base_ == 0 && scratch_.capacity() > 4096) std::vector<StructField>().swap(scratch_);
  }
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;

 private:
  std::vector<StructField>& scratch_;
  size_t base_;
};

}  // namespace detail
}  // namespace ferrovane::thrift
