/*
 * Turns field lists into compact-protocol messages and parses such bytes back into structs.
 * Writing recurses from the struct through its values into one per-thread buffer, which is copied
 * out at the end. Reading moves a single cursor forward and recurses the same way, collecting
 * fields on a scratch stack shared by nested structs. On both sides a failing step stores one
 * error and returns false, and the false travels up to the public function, which then takes the
 * error. The public read functions set up a ScratchGuard before the reader, and it has to outlive
 * the read.
 */
#include "lineproto/thrift/compact.h"

#include <algorithm>
#include <cstring>

#include "lineproto/thrift/wire.h"

namespace ferrovane::thrift {

using base::Error;
using base::Errorf;
using base::W;

namespace {

// ---------------------------------------------------------------------------------------------
// Writer

class CompactWriter {
 public:
  explicit CompactWriter(ByteSink& out) : out_(out) {}

  bool writeStruct(const FieldList& fields) {
    int16_t last = 0;
    for (const Field& f : fields) {
      // An empty value is left out of the message and does not move last, so the next distance
      // counts from a field the reader has really seen.
      if (f.Value.empty()) continue;
      uint8_t nibble;
      // A bool field has no value bytes: its header nibble says 1 for true and 2 for false. True
      // in field 3 after field 1 becomes the single byte 0x21, distance 2 and nibble 1.
      if (f.Type == Type::kBool) {
        const bool* b = f.Value.If<bool>();
        if (!b) return notBool(f);
        nibble = *b ? 1 : 2;
      } else {
        const int code = compactCode(f.Type);
        if (code < 0) return fail(unsupportedType(f.Type));
        nibble = static_cast<uint8_t>(code);
      }
      // The distance wraps at 16 bits, as the addition in the reader does. Going from 32767 to
      // -32768 gives 1, and the reader's 32767 + 1 wraps back to -32768.
      const auto delta = static_cast<int16_t>(static_cast<uint16_t>(f.ID - last));
      out_.ensure(4);  // a header is at most one byte and a 3-byte id
      if (delta >= 1 && delta <= 15) {
        out_.putUnchecked(static_cast<uint8_t>(delta << 4 | nibble));
      } else {
        // A zero high nibble tells the reader that the full id follows. Going from field 1 to
        // field 20 is a distance of 19, too large for four bits, so 20 is sent zigzagged as 40,
        // byte 0x28.
        out_.putUnchecked(nibble);
        out_.uvarintUnchecked(zigzagEncode32(f.ID));
      }
      if (f.Type != Type::kBool) {
        // Each struct level puts its field id in front of the error, so a deep failure reads as a
        // path of ids from the outside in.
        if (!writeValue(f.Type, f.Value)) return wrapField(f.ID);
      }
      last = f.ID;
    }
    out_.put(0);
    return true;
  }

  // The common cases inline at every call site; the rest, and every error, out of line.
  [[gnu::always_inline]] bool writeValue(Type type, const Value& v) {
    if (type == Type::kString) {
      const std::string* s = v.If<std::string>();
      if (!s) {
        const Binary* b = v.If<Binary>();
        if (!b) return writeOther(type, v);
        s = &b->bytes;
      }
      out_.uvarint(s->size());
      out_.append(*s);
      return true;
    }
    if (type == Type::kI32 && v.kind() == Value::Kind::kI32) {
      out_.uvarint(zigzagEncode32(*v.If<int32_t>()));
      return true;
    }
    if (type == Type::kI64 && v.kind() == Value::Kind::kI64) {
      out_.uvarint(zigzagEncode64(*v.If<int64_t>()));
      return true;
    }
    return writeOther(type, v);
  }

  [[gnu::noinline]] bool writeOther(Type type, const Value& v) {
    switch (type) {
      // Reached for list, set and map elements only, since writeStruct puts a bool field into its
      // header. Here the value needs a byte of its own.
      case Type::kBool: {
        const bool* b = v.If<bool>();
        if (!b) return mismatch("bool", v);
        out_.put(*b ? 1 : 0);
        return true;
      }
      case Type::kByte: {
        int64_t n;
        switch (v.kind()) {
          case Value::Kind::kInt:
            n = v.If<Int>()->v;
            break;
          case Value::Kind::kU8:
            n = *v.If<uint8_t>();
            break;
          case Value::Kind::kI32:
            n = *v.If<int32_t>();
            break;
          case Value::Kind::kI8:
            n = *v.If<int8_t>();
            break;
          default:
            return mismatch("byte", v);
        }
        // Only the low eight bits are kept: 200 goes out as 0xC8, which the reader gives back as
        // int8 -56.
        out_.put(static_cast<char>(n));
        return true;
      }
      case Type::kDouble: {
        const double* d = v.If<double>();
        if (!d) return mismatch("float64", v);
        uint64_t bits;
        std::memcpy(&bits, d, 8);
        char* at = out_.take(8);
        // Shifting puts the low byte first whatever the byte order of the machine. 1.0 has the
        // bits 0x3FF0000000000000 and goes out as six zero bytes, then F0 and 3F.
        for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(bits >> (8 * i));
        return true;
      }
      case Type::kI16:
      case Type::kI32: {
        // A value for which toInt64 gives no number goes out as 0 without an error, and a wider
        // integer keeps its low 32 bits.
        const int64_t n = toInt64(v).value_or(0);
        out_.uvarint(zigzagEncode32(static_cast<int32_t>(n)));
        return true;
      }
      case Type::kI64:
        out_.uvarint(zigzagEncode64(toInt64(v).value_or(0)));
        return true;
      case Type::kString: {
        const std::string* s = AsBytes(v);
        if (!s) return mismatch("string or []byte", v);
        out_.uvarint(s->size());
        out_.append(*s);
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
        out_.uvarint(m->Entries.size());
        // An empty map is the count byte 0 alone. The reader stops there too, so a type byte here
        // would be taken for the next field.
        if (m->Entries.empty()) return true;
        const int k = collectionCode(m->KeyType);
        if (k < 0) return fail(unsupportedType(m->KeyType));
        const int val = collectionCode(m->ValType);
        if (val < 0) return fail(unsupportedType(m->ValType));
        out_.put(static_cast<char>(k << 4 | val));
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
  [[gnu::noinline, gnu::cold]] bool notBool(const Field& f) {
    return fail(Errorf("thrift: field {} expects bool, got {}", f.ID, f.Value.TypeName()));
  }
  [[gnu::noinline, gnu::cold]] bool wrapField(int16_t id) {
    return fail(Errorf("thrift: field {}: {}", id, W(err_)));
  }
  [[gnu::noinline, gnu::cold]] bool unsupported(Type type) {
    return fail(Errorf("unsupported type {}", static_cast<int>(type)));
  }
  bool writeCollection(Type elem, const ValueList& items) {
    const int code = collectionCode(elem);
    if (code < 0) return fail(unsupportedType(elem));
    // Four bits hold a size up to 14, as 15 is the mark for a size that follows. Three items give
    // the high nibble 3; twenty give 0xF and then the byte 0x14.
    if (items.size() <= 14) {
      out_.put(static_cast<char>(items.size() << 4 | code));
    } else {
      out_.put(static_cast<char>(0xF0 | code));
      out_.uvarint(items.size());
    }
    for (const Value& item : items) {
      if (!writeValue(elem, item)) return false;
    }
    return true;
  }

  ByteSink& out_;
  Error err_;
};

// ---------------------------------------------------------------------------------------------
// Reader

// A larger write buffer is not kept for the next message.
constexpr size_t kMaxKeptBuffer = 64 * 1024;

// Struct, map, set and list: the types whose values can contain structs and so can push onto the
// scratch stack while they are read.
bool isNested(uint8_t t) {
  return t == 12 || t == 13 || t == 14 || t == 15;
}

// Holds only a cursor into bytes owned by the caller, which must stay alive during the read. A
// failed read may leave its output half filled, so the whole result is to be dropped.
class CompactReader {
 public:
  explicit CompactReader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  Error takeError() { return std::move(err_); }

  bool readByte(uint8_t& b) {
    if (p_ == end_) return fail(errUnexpectedEOF());
    b = *p_++;
    return true;
  }

  bool readUvarint(uint64_t& v) {
    if (decodeUvarint(p_, end_, v) != VarintStatus::kOk) return fail(errInvalidVarint());
    return true;
  }

  // A length-prefixed byte string, as a view into the input.
  bool readBytes(std::string_view& out) {
    uint64_t len;
    if (!readUvarint(len)) return false;
    const size_t left = remaining();
    // The length is compared with what is left rather than added to p_, since a huge length could
    // carry the pointer past the end or wrap it.
    if (len > left) return fail(Errorf("length {} exceeds remaining {} bytes", len, left));
    out = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }

  bool readStruct(int depth, Struct& out) {
    if (depth > kMaxDepth) return fail(errMaxDepth());
    auto& scratch = detail::StructBuilder::Scratch();
    // Entries below base belong to the enclosing structs, which are still being read. This struct
    // owns what lies above it, up to its stop byte.
    const size_t base = scratch.size();
    int16_t last = 0;
    bool ascending = true;
    for (;;) {
      if (p_ == end_) return fail(errUnexpectedEOF());
      const uint8_t header = *p_++;
      if (header == 0) break;
      int16_t id;
      if ((header >> 4) == 0) {
        uint64_t u;
        if (!readUvarint(u)) return false;
        id = static_cast<int16_t>(zigzagDecode32(static_cast<uint32_t>(u)));
      } else {
        id = static_cast<int16_t>(static_cast<uint16_t>(last) + (header >> 4));
      }
      // The first field is exempt, because last is then just the starting 0 and no real id. Ids 1,
      // 3, 3 clear the flag, as 1, 5, 2 do, and it goes to Adopt with the fields.
      if (scratch.size() > base && id <= last) ascending = false;
      const uint8_t nibble = header & 0x0F;
      if (nibble == 1 || nibble == 2) {
        StructField& f = scratch.emplace_back();
        f.id = id;
        f.value.Emplace<bool>(nibble == 1);
      } else {
        const uint8_t t = typeOfCompactCode(nibble);
        if (t == kInvalidCode) return fail(unknownCompactType(nibble));
        if (isNested(t)) {
          // Nested reads push onto the scratch stack themselves: read aside, then push.
          Value v;
          if (!readValue(static_cast<Type>(t), depth + 1, v)) return false;
          scratch.emplace_back(id, std::move(v));
        } else {
          StructField& f = scratch.emplace_back();
          f.id = id;
          if (!readValue(static_cast<Type>(t), depth + 1, f.value)) return false;
        }
      }
      last = id;
    }
    detail::StructBuilder::Adopt(out, scratch, base, ascending);
    return true;
  }

  bool readValue(Type type, int depth, Value& out) {
    switch (type) {
      case Type::kBool: {
        uint8_t b;
        if (!readByte(b)) return false;
        out.Emplace<bool>(b != 0);
        return true;
      }
      case Type::kByte: {
        uint8_t b;
        if (!readByte(b)) return false;
        out.Emplace<int8_t>(static_cast<int8_t>(b));
        return true;
      }
      case Type::kDouble: {
        if (remaining() < 8) return fail(errEOFDouble());
        const uint64_t bits = loadLE64(p_);
        p_ += 8;
        double d;
        std::memcpy(&d, &bits, 8);
        out.Emplace<double>(d);
        return true;
      }
      case Type::kI16: {
        uint64_t u;
        if (!readUvarint(u)) return false;
        out.Emplace<int16_t>(static_cast<int16_t>(zigzagDecode32(static_cast<uint32_t>(u))));
        return true;
      }
      case Type::kI32: {
        uint64_t u;
        if (!readUvarint(u)) return false;
        out.Emplace<int32_t>(zigzagDecode32(static_cast<uint32_t>(u)));
        return true;
      }
      case Type::kI64: {
        uint64_t u;
        if (!readUvarint(u)) return false;
        out.Emplace<int64_t>(zigzagDecode64(u));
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
      case Type::kMap:
        return readMap(depth, out);
      case Type::kSet:
      case Type::kList:
        return readList(depth, out);
      default:
        return fail(unsupportedType(type));
    }
  }

 private:
  bool fail(Error err) {
    err_ = std::move(err);
    return false;
  }

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  static const Error& errEOFDouble() {
    static const Error e = Error::New("unexpected EOF reading double");
    return e;
  }

  bool readMap(int depth, Value& out) {
    if (depth > kMaxCollectionDepth) return fail(errMaxDepth());
    uint64_t count;
    if (!readUvarint(count)) return false;
    if (count == 0) {
      out.Emplace<EntryList>();
      return true;
    }
    if (count > remaining()) return fail(Errorf("map size {} exceeds remaining bytes", count));
    uint8_t kv;
    if (!readByte(kv)) return false;
    const uint8_t kt = typeOfCompactCode(kv >> 4);
    if (kt == kInvalidCode) return fail(unknownCompactType(kv >> 4));
    const uint8_t vt = typeOfCompactCode(kv & 0x0F);
    if (vt == kInvalidCode) return fail(unknownCompactType(kv & 0x0F));
    EntryList& entries = out.Emplace<EntryList>();
    // The reservation is bounded by the input, not by the claimed count: with 1200 bytes left and
    // pairs of at least two bytes, a count of 1000 reserves 600 slots.
    entries.reserve(
        std::min<uint64_t>(count, remaining() / (compactMinBytes(kt) + compactMinBytes(vt))));
    for (uint64_t i = 0; i < count; ++i) {
      MapEntry& e = entries.emplace_back();
      if (!readValue(static_cast<Type>(kt), depth + 1, e.Key)) return false;
      if (!readValue(static_cast<Type>(vt), depth + 1, e.Value)) return false;
    }
    return true;
  }

  // Sets and lists have the same layout and both become a ValueList. Items keep their wire order,
  // and duplicates in a set are kept.
  bool readList(int depth, Value& out) {
    if (depth > kMaxCollectionDepth) return fail(errMaxDepth());
    uint8_t header;
    if (!readByte(header)) return false;
    const uint8_t et = typeOfCompactCode(header & 0x0F);
    if (et == kInvalidCode) return fail(unknownCompactType(header & 0x0F));
    uint64_t count = header >> 4;
    if (count == 15 && !readUvarint(count)) return false;
    // The bool loop below depends on this check: it indexes count bytes from p_ with no further
    // test.
    if (count > remaining()) {
      return fail(Errorf("collection size {} exceeds remaining bytes", count));
    }
    ValueList& items = out.Emplace<ValueList>();
    items.reserve(std::min<uint64_t>(count, remaining() / compactMinBytes(et)));
    const auto elem = static_cast<Type>(et);
    if (elem == Type::kBool) {
      // Any non-zero byte is true (other writers use 1 and 2).
      for (uint64_t i = 0; i < count; ++i) items.emplace_back(p_[i] != 0);
      p_ += count;
      return true;
    }
    for (uint64_t i = 0; i < count; ++i) {
      if (!readValue(elem, depth + 1, items.emplace_back())) return false;
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  Error err_;
};

}  // namespace

base::Result<std::string> writeCompactMessage(std::string_view name, uint8_t message_type,
                                              uint32_t seqid, const FieldList& fields) {
  // The message is built in a buffer kept per thread and copied out once: one allocation of
  // the exact size instead of a buffer that grows while the fields are written.
  thread_local std::string buffer;
  ByteSink out(buffer);
  out.put(0x82);
  // The type takes the top three bits and version 1 the low five, so a CALL is 0x21 and an
  // EXCEPTION 0x61.
  out.put(static_cast<uint8_t>(message_type << 5 | 1));
  out.uvarint(seqid);
  out.uvarint(name.size());
  out.append(name);
  CompactWriter w(out);
  const bool ok = w.writeStruct(fields);
  // The copy has to come before the buffer may be dropped in the next step, because the view
  // points into that buffer. After an error the bytes written so far are left behind.
  std::string message = ok ? std::string(out.view()) : std::string();
  // Swapping with an empty string gives the memory back, which clear() would not do, so one large
  // message does not hold its space for the life of the thread.
  if (buffer.size() > kMaxKeptBuffer) std::string().swap(buffer);
  if (!ok) return w.takeError();
  return message;
}

base::Result<std::string> WriteCompactCall(std::string_view method, const FieldList& fields) {
  return writeCompactMessage(method, kMessageCall, 0, fields);
}

base::Result<Reply> ReadCompactReply(std::string_view bytes) {
  detail::ScratchGuard guard;
  CompactReader r(bytes);
  uint8_t b;
  if (!r.readByte(b)) return Errorf("thrift: read protocol id: {}", W(r.takeError()));
  if (b != 0x82) return Errorf("thrift: unexpected compact protocol id 0x{:02x}", b);
  if (!r.readByte(b)) return Errorf("thrift: read version/type: {}", W(r.takeError()));
  if ((b & 0x1F) != 1) return Errorf("thrift: unexpected compact version {}", b & 0x1F);
  const uint8_t message_type = b >> 5;
  // Read only to get past it; the value is not compared with any request.
  uint64_t seq;
  if (!r.readUvarint(seq)) return Errorf("thrift: read seq: {}", W(r.takeError()));
  std::string_view name;
  if (!r.readBytes(name)) return Errorf("thrift: read method name: {}", W(r.takeError()));
  Reply reply;
  reply.Method.assign(name.data(), name.size());
  if (!r.readStruct(0, reply.Result)) return r.takeError();
  // The struct of an EXCEPTION holds the error itself, text under id 1 and code under id 2, so it
  // has to be decoded before this branch can build the error.
  if (message_type == kMessageException) {
    return ApplicationException{reply.Result.Str(1), reply.Result.I32(2)}.ToError();
  }
  return reply;
}

base::Result<Struct> ReadCompactStruct(std::string_view bytes) {
  detail::ScratchGuard guard;
  CompactReader r(bytes);
  Struct s;
  // No message header is expected: the first byte is already a field header or the stop byte, so a
  // single zero byte gives an empty struct and empty input an error.
  if (!r.readStruct(0, s)) return r.takeError();
  return s;
}

}  // namespace ferrovane::thrift
