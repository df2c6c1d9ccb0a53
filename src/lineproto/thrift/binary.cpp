/*
 * Encodes calls and decodes replies in Thrift's binary protocol, with big-endian numbers.
 * WriteBinaryCall runs a BinaryWriter over a per-thread buffer: first the message header, then the
 * argument struct, with writeStruct and writeValue calling each other for nested values.
 * ReadBinaryReply tells two header forms apart, then lets BinaryReader build the result tree under
 * depth limits. Both classes signal failure by returning false and keep the Error inside, so
 * callers stop at once and fetch it with takeError. An exception message is returned as an error,
 * not as a Reply.
 */
#include "lineproto/thrift/binary.h"

#include <algorithm>
#include <cstring>

#include "lineproto/thrift/wire.h"

namespace ferrovane::thrift {

using base::Error;
using base::Errorf;
using base::W;

namespace {

// The fewest bytes a value of the type takes on the wire, so that readers reserve no more
// elements than the remaining bytes can hold.
size_t MinBytes(Type t) {
  // Lengths and counts take 4 bytes, so an empty string needs 4, an empty list or set 5 with its
  // element type, and an empty map 6 with its two types. A struct can be a lone stop byte. Unknown
  // types also give 1, so the result is never zero and can be used as a divisor.
  switch (t) {
    case Type::kI16:
      return 2;
    case Type::kI32:
    case Type::kString:
      return 4;
    case Type::kI64:
    case Type::kDouble:
      return 8;
    case Type::kMap:
      return 6;
    case Type::kSet:
    case Type::kList:
      return 5;
    default:
      return 1;
  }
}

// Writes to the sink while it walks the values, so a failure leaves a partial message there; after
// a false return the output has to be dropped.
class BinaryWriter {
 public:
  explicit BinaryWriter(ByteSink& out) : out_(out) {}

  void u8(uint8_t v) { out_.put(v); }
  void u16(uint16_t v) {
    char* at = out_.take(2);
    at[0] = static_cast<char>(v >> 8);
    at[1] = static_cast<char>(v);
  }
  void u32(uint32_t v) {
    char* at = out_.take(4);
    // Most significant byte first: 0x80010001 goes out as 80 01 00 01.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (24 - 8 * i));
  }
  void u64(uint64_t v) {
    char* at = out_.take(8);
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (56 - 8 * i));
  }
  void bytes(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }

  bool writeStruct(const FieldList& fields) {
    for (const Field& f : fields) {
      // A field with an empty Value is left out altogether, type and id included, so the receiver
      // sees it as absent.
      if (f.Value.empty()) continue;
      u8(static_cast<uint8_t>(f.Type));
      u16(static_cast<uint16_t>(f.ID));
      // Each enclosing struct adds its field id as the failure travels up, so the text reads as a
      // path from the outermost field to the bad value.
      if (!writeValue(f.Type, f.Value)) return wrapField(f.ID);
    }
    u8(0);
    return true;
  }

  // The declared type, not the one the value holds, picks the encoding. A bool, double, string,
  // struct or container that does not fit its declared type fails the write.
  bool writeValue(Type type, const Value& v) {
    switch (type) {
      case Type::kBool: {
        const bool* b = v.If<bool>();
        if (!b) return mismatch("bool", v);
        u8(*b ? 1 : 0);
        return true;
      }
      case Type::kByte:
        // Integers of any declared width go through toInt64; no result is written as 0, and a
        // wider number keeps its low bits, so 300 as a byte goes out as 44.
        u8(static_cast<uint8_t>(toInt64(v).value_or(0)));
        return true;
      case Type::kI16:
        u16(static_cast<uint16_t>(toInt64(v).value_or(0)));
        return true;
      case Type::kI32:
        u32(static_cast<uint32_t>(toInt64(v).value_or(0)));
        return true;
      case Type::kI64:
        u64(static_cast<uint64_t>(toInt64(v).value_or(0)));
        return true;
      case Type::kDouble: {
        const double* d = v.If<double>();
        if (!d) return mismatch("float64", v);
        uint64_t bits;
        std::memcpy(&bits, d, 8);
        u64(bits);
        return true;
      }
      case Type::kString: {
        const std::string* s = AsBytes(v);
        if (!s) return mismatch("string or []byte", v);
        bytes(*s);
        return true;
      }
      case Type::kStruct: {
        const FieldList* fields = v.If<FieldList>();
        if (!fields) return mismatch("[]Field", v);
        return writeStruct(*fields);
      }
      case Type::kMap: {
        const thrift::Map* m = v.If<thrift::Map>();
        if (!m) return mismatch("Map", v);
        u8(static_cast<uint8_t>(m->KeyType));
        u8(static_cast<uint8_t>(m->ValType));
        u32(static_cast<uint32_t>(m->Entries.size()));
        for (const MapEntry& e : m->Entries) {
          if (!writeValue(m->KeyType, e.Key)) return false;
          if (!writeValue(m->ValType, e.Value)) return false;
        }
        return true;
      }
      case Type::kSet: {
        const thrift::Set* s = v.If<thrift::Set>();
        if (!s) return mismatch("Set", v);
        return writeCollection(s->ElemType, s->Items);
      }
      case Type::kList: {
        const thrift::List* l = v.If<thrift::List>();
        if (!l) return mismatch("List", v);
        return writeCollection(l->ElemType, l->Items);
      }
      default:
        return unsupported(type);
    }
  }

  Error takeError() { return std::move(err_); }

 private:
  bool fail(Error err) {
    err_ = std::move(err);
    return false;
  }
  // Kept out of line: the error paths would otherwise weigh on every call of writeValue.
  [[gnu::noinline, gnu::cold]] bool mismatch(const char* expected, const Value& v) {
    return fail(Errorf("expected {}, got {}", expected, v.TypeName()));
  }
  [[gnu::noinline, gnu::cold]] bool wrapField(int16_t id) {
    // The new text is built from err_ before fail() replaces it.
    return fail(Errorf("thrift: field {}: {}", id, W(err_)));
  }
  [[gnu::noinline, gnu::cold]] bool unsupported(Type type) {
    return fail(Errorf("unsupported type {}", static_cast<int>(type)));
  }
  bool writeCollection(Type elem, const ValueList& items) {
    u8(static_cast<uint8_t>(elem));
    u32(static_cast<uint32_t>(items.size()));
    for (const Value& item : items) {
      if (!writeValue(elem, item)) return false;
    }
    return true;
  }

  ByteSink& out_;
  Error err_;
};

// A cursor over bytes it does not own: the input must outlive the reader and the views it hands
// out. The reading methods check the remaining length before they move p_; take() leaves that to
// its caller.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  Error takeError() { return std::move(err_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool u8(uint8_t& v) {
    if (p_ == end_) return fail(errUnexpectedEOF());
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return fail(errUnexpectedEOF());
    v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    p_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return fail(errUnexpectedEOF());
    v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
    p_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (remaining() < 8) return fail(errUnexpectedEOF());
    v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p_[i];
    p_ += 8;
    return true;
  }

  // A 32-bit length and that many bytes, as a view into the input.
  bool readBytes(std::string_view& out) {
    uint32_t u;
    if (!u32(u)) return false;
    // The wire length is signed: ff ff ff ff reads as -1 and is refused, like a length that runs
    // past the input.
    const auto len = static_cast<int32_t>(u);
    if (len < 0 || static_cast<size_t>(len) > remaining()) {
      return fail(Errorf("invalid binary length {}", len));
    }
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return true;
  }

  // n raw bytes as a view (the caller checked that they are there).
  std::string_view take(size_t n) {
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  bool readStruct(int depth, Struct& out) {
    if (depth > kMaxDepth) return fail(errMaxDepth());
    auto& scratch = detail::StructBuilder::Scratch();
    // Nested structs share this one scratch vector. The fields of this struct are those from base
    // upwards, and that range is what Adopt receives at the end.
    const size_t base = scratch.size();
    int16_t last = 0;
    bool ascending = true;
    for (;;) {
      uint8_t t;
      if (!u8(t)) return false;
      if (t == 0) break;
      uint16_t uid;
      if (!u16(uid)) return false;
      const auto id = static_cast<int16_t>(uid);
      // The first field has nothing to be compared with, so even a negative id keeps the flag. Ids
      // 1, 3, 7 stay ascending; 1, 3, 2 and 1, 3, 3 do not, so a duplicate counts as out of order.
      if (scratch.size() > base && id <= last) ascending = false;
      // These are struct, map, set and list, whose contents may hold structs that push to the same
      // scratch vector. Its growth could invalidate a reference to an element, so the value is
      // built in a local and appended afterwards. The other types do not touch the scratch and are
      // decoded in place.
      if (t == 12 || t == 13 || t == 14 || t == 15) {
        Value v;
        if (!readValue(static_cast<Type>(t), depth + 1, v)) return false;
        scratch.emplace_back(id, std::move(v));
      } else {
        StructField& f = scratch.emplace_back();
        f.id = id;
        if (!readValue(static_cast<Type>(t), depth + 1, f.value)) return false;
      }
      last = id;
    }
    detail::StructBuilder::Adopt(out, scratch, base, ascending);
    return true;
  }

  // depth is that of the value itself: the reply struct is at 0 and its fields at 1, with one more
  // for each level. Containers are checked here against kMaxCollectionDepth, structs in readStruct
  // against kMaxDepth.
  bool readValue(Type type, int depth, Value& out) {
    switch (type) {
      case Type::kBool: {
        uint8_t b;
        if (!u8(b)) return false;
        out.Emplace<bool>(b != 0);
        return true;
      }
      case Type::kByte: {
        uint8_t b;
        if (!u8(b)) return false;
        out.Emplace<int8_t>(static_cast<int8_t>(b));
        return true;
      }
      case Type::kI16: {
        uint16_t v;
        if (!u16(v)) return false;
        out.Emplace<int16_t>(static_cast<int16_t>(v));
        return true;
      }
      case Type::kI32: {
        uint32_t v;
        if (!u32(v)) return false;
        out.Emplace<int32_t>(static_cast<int32_t>(v));
        return true;
      }
      case Type::kI64: {
        uint64_t v;
        if (!u64(v)) return false;
        out.Emplace<int64_t>(static_cast<int64_t>(v));
        return true;
      }
      case Type::kDouble: {
        uint64_t bits;
        if (!u64(bits)) return false;
        double d;
        std::memcpy(&d, &bits, 8);
        out.Emplace<double>(d);
        return true;
      }
      case Type::kString: {
        std::string_view s;
        if (!readBytes(s)) return false;
        out.Emplace<Binary>(s.data(), s.size());
        return true;
      }
      case Type::kStruct:
        return readStruct(depth, out.Emplace<Struct>());
      case Type::kMap: {
        if (depth > kMaxCollectionDepth) return fail(errMaxDepth());
        uint8_t kt, vt;
        uint32_t u;
        if (!u8(kt) || !u8(vt) || !u32(u)) return false;
        const auto count = static_cast<int32_t>(u);
        // Even the smallest entry takes a byte, so a count above the bytes left cannot be met and
        // is refused before memory is reserved for it.
        if (count < 0 || static_cast<size_t>(count) > remaining()) {
          return fail(Errorf("invalid map size {}", count));
        }
        EntryList& entries = out.Emplace<EntryList>();
        // With 100 bytes left, an i32-to-string map claiming 90 entries passes the check above,
        // yet reserves room for just 100 / (4 + 4) = 12. The loop then fails when the bytes run
        // out.
        entries.reserve(std::min(static_cast<size_t>(count),
                                 remaining() / (MinBytes(Type(kt)) + MinBytes(Type(vt)))));
        for (int32_t i = 0; i < count; ++i) {
          MapEntry& e = entries.emplace_back();
          if (!readValue(static_cast<Type>(kt), depth + 1, e.Key)) return false;
          if (!readValue(static_cast<Type>(vt), depth + 1, e.Value)) return false;
        }
        return true;
      }
      case Type::kSet:
      case Type::kList: {
        if (depth > kMaxCollectionDepth) return fail(errMaxDepth());
        uint8_t et;
        uint32_t u;
        if (!u8(et) || !u32(u)) return false;
        const auto count = static_cast<int32_t>(u);
        if (count < 0 || static_cast<size_t>(count) > remaining()) {
          return fail(Errorf("invalid collection size {}", count));
        }
        ValueList& items = out.Emplace<ValueList>();
        items.reserve(std::min(static_cast<size_t>(count), remaining() / MinBytes(Type(et))));
        for (int32_t i = 0; i < count; ++i) {
          // The new element can be filled in place: nested values go into its own storage, and
          // items does not grow again until the next round.
          if (!readValue(static_cast<Type>(et), depth + 1, items.emplace_back())) return false;
        }
        return true;
      }
      default:
        // The length of an unknown type cannot be told, so the value cannot be skipped and the
        // whole read fails.
        return fail(Errorf("thrift: unsupported binary type {}", static_cast<int>(type)));
    }
  }

 private:
  bool fail(Error err) {
    err_ = std::move(err);
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  Error err_;
};

}  // namespace

base::Result<std::string> WriteBinaryCall(std::string_view method, int32_t seqid,
                                          const FieldList& fields) {
  thread_local std::string buffer;  // as for the compact writer: one exact copy per message
  ByteSink out(buffer);
  BinaryWriter w(out);
  // The versioned header: 0x8001 in the upper half, message type 1 (call) in the low byte.
  w.u32(0x80010001);
  w.bytes(method);
  w.u32(static_cast<uint32_t>(seqid));
  const bool ok = w.writeStruct(fields);
  // The view points into buffer, so the copy has to be made before buffer may be released below.
  std::string message = ok ? std::string(out.view()) : std::string();
  // Keeps a small buffer for the next call, but lets one above 64 KiB go, so that a single large
  // message does not hold memory for the life of the thread.
  if (buffer.size() > 64 * 1024) std::string().swap(buffer);
  if (!ok) return w.takeError();
  return message;
}

base::Result<Reply> ReadBinaryReply(std::string_view bytes) {
  // A readStruct that fails returns with its fields still in the shared scratch vector, so the
  // guard has to span the whole read.
  detail::ScratchGuard guard;
  BinaryReader r(bytes);
  uint32_t header;
  if (!r.u32(header)) return Errorf("thrift: read binary header: {}", W(r.takeError()));
  Reply reply;
  uint8_t message_type;
  uint32_t seq;
  // The top bit separates the forms: a versioned header has it set and reads as negative, while
  // the older form starts with the length of the method name. 0x80010002 is thus version 0x8001
  // with type 2, and 0x00000004 announces a four-byte name.
  if (static_cast<int32_t>(header) < 0) {
    if ((header >> 16) != 0x8001) return Errorf("thrift: bad binary version 0x{:08x}", header);
    message_type = static_cast<uint8_t>(header);
    std::string_view name;
    if (!r.readBytes(name) || !r.u32(seq)) return r.takeError();
    reply.Method.assign(name.data(), name.size());
  } else {
    // take() does not check bounds, so this test must come first.
    if (r.remaining() < header) return Error::New("thrift: binary method name truncated");
    const std::string_view name = r.take(header);
    reply.Method.assign(name.data(), name.size());
    if (!r.u8(message_type) || !r.u32(seq)) return r.takeError();
  }
  if (!r.readStruct(0, reply.Result)) return r.takeError();
  // Tested after the struct is read, because an exception message carries its text in field 1 and
  // its code in field 2 of that struct.
  if (message_type == kMessageException) {
    return ApplicationException{reply.Result.Str(1), reply.Result.I32(2)}.ToError();
  }
  return reply;
}

}  // namespace ferrovane::thrift
