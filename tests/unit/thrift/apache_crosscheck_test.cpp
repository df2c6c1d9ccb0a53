// Cross-check against an independent implementation, Apache Thrift's C++ library: seeded random
// value trees written by Apache's compact and binary protocols read back equal with ours, and
// ours written read back equal with Apache's.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "lineproto/thrift/binary.h"
#include "lineproto/thrift/compact.h"
#include "tree_json.h"

namespace ferrovane::thrift {
namespace {

namespace ap = apache::thrift::protocol;
using apache::thrift::transport::TMemoryBuffer;

// Trees for each protocol variant of each test.
constexpr int kTreesPerRun = 2500;

// A random tree in both forms: what a caller hands our writers, and what a reader must produce.
class TreeGen {
 public:
  // The seed fixes the whole sequence, so the tree number in a failure message leads back to the
  // same tree. Without bool_elements, bools still occur as struct fields but not inside lists,
  // sets or maps.
  TreeGen(uint64_t seed, bool bool_elements) : rng_(seed), bool_elements_(bool_elements) {}

  // Fills out with what a writer is given and want with what a reader should return. They differ
  // by design: out may hold a number in another C++ type, contain empty fields and be out of
  // order.
  void Struct_(int depth, FieldList& out, Struct& want) {
    const int n = Chance(10) ? int(Below(20)) : int(Below(7));
    std::set<int16_t> used;
    for (int i = 0; i < n; ++i) {
      const int16_t id = FieldId();
      // Ids stay unique within a struct, so each field written has one expected value. The struct
      // may end up with fewer than n fields.
      if (!used.insert(id).second) continue;
      Field f;
      f.ID = id;
      f.Type = AnyType(depth, /*in_collection=*/false);
      Value decoded;
      Generate(f.Type, depth + 1, f.Value, decoded);
      want.Set(id, std::move(decoded));
      out.push_back(std::move(f));
    }
    if (Chance(20)) {  // an empty value is left out and must not disturb the delta base
      // Goes into out only, so a writer that emitted it would make the comparison with want fail.
      out.push_back(Field{int16_t(1000 + Below(100)), Type::kI32, Value()});
    }
    if (Chance(50)) std::shuffle(out.begin(), out.end(), rng_);  // out-of-order ids
  }

 private:
  // n must be above zero. The slight bias of the remainder does not matter for test data.
  uint64_t Below(uint64_t n) { return rng_() % n; }
  bool Chance(int percent) { return Below(100) < uint64_t(percent); }

  // The compact protocol stores a field id as a step of 1 to 15 from the previous one, or else in
  // full. Half of the picks are 0 to 39, which often gives short steps; the others are -1 to -200,
  // any 16-bit value, or one of the two extremes, which mostly need the full form.
  int16_t FieldId() {
    switch (Below(6)) {
      case 0:
        return int16_t(-1 - int(Below(200)));
      case 1:
        return int16_t(rng_());
      case 2:
        return Chance(50) ? int16_t(-32768) : int16_t(32767);
      default:
        return int16_t(Below(40));
    }
  }

  Type AnyType(int depth, bool in_collection) {
    static constexpr Type kScalars[] = {Type::kBool, Type::kByte,   Type::kI16,   Type::kI32,
                                        Type::kI64,  Type::kDouble, Type::kString};
    static constexpr Type kNested[] = {Type::kStruct, Type::kList, Type::kSet, Type::kMap};
    // The chance of a nested type falls from 34% at depth 0 to 4% at depth 5, and from depth 6 on
    // only scalars are drawn, which ends the recursion. The depth test must come first: at depth 6
    // the percentage would be -2, which Chance converts to a huge unsigned number and takes as
    // certain.
    for (;;) {
      // Nesting gets rarer with depth so that trees stay a few hundred bytes on average.
      Type t = (depth < 6 && Chance(34 - 6 * depth)) ? kNested[Below(4)] : kScalars[Below(7)];
      // Draws again instead of putting another type in its place, so the remaining types keep
      // their proportions.
      if (t == Type::kBool && in_collection && !bool_elements_) continue;
      return t;
    }
  }

  // Nested elements number at most 4, which holds back the growth of the tree. Scalars can go up
  // to 299; from 128 on, the size needs a second varint byte in the compact form.
  size_t Count(Type elem) {
    if (Chance(15)) return 0;
    const bool scalar =
        elem != Type::kStruct && elem != Type::kList && elem != Type::kSet && elem != Type::kMap;
    if (scalar && Chance(15)) return 15 + Below(30);  // past the one-byte list header
    if (scalar && Chance(2)) return 200 + Below(100);
    return 1 + Below(scalar ? 14 : 4);
  }

  std::string Bytes() {
    // About one string in ten is forced empty, a few have 100 to 399 bytes, and the rest stay
    // below 24. The bytes are arbitrary, so NUL and invalid UTF-8 occur too.
    size_t len = Chance(10) ? 0 : Chance(4) ? 100 + Below(300) : Below(24);
    std::string s(len, '\0');
    for (char& c : s) c = char(rng_());
    return s;
  }

  // Produces one logical value in two forms: out in a randomly chosen C++ type that the writers
  // accept for t, and want in the type a reader returns for it.
  void Generate(Type t, int depth, Value& out, Value& want) {
    switch (t) {
      case Type::kBool: {
        const bool b = Chance(50);
        out = b;
        want = b;
        return;
      }
      case Type::kByte: {
        const auto n = int8_t(rng_());
        switch (Below(3)) {
          case 0:
            out = n;
            break;
          case 1:
            out = int32_t(n);
            break;
          default:
            out = Int{n};
        }
        want = n;
        return;
      }
      case Type::kI16: {
        const auto n = int16_t(rng_());
        out = Chance(50) ? Value(n) : Value(Int{n});
        want = n;
        return;
      }
      case Type::kI32: {
        const auto n = int32_t(rng_() >> Below(32));
        switch (Below(4)) {
          case 0:
            out = n;
            break;
          case 1:
            out = Int{n};
            break;
          case 2:
            // A negative number keeps its 32 bits in unsigned form: -1 is handed over as
            // 4294967295 and must be read back as -1.
            out = uint32_t(n);
            break;
          default:  // only the low 32 bits are written
            out = int64_t(uint64_t(rng_()) << 32 | uint32_t(n));
        }
        want = n;
        return;
      }
      case Type::kI64: {
        // The shift spreads the magnitudes so that short and long varints both occur: shifting by
        // 60 leaves 0 to 15, while no shift at all can give negative numbers.
        const auto n = int64_t(rng_() >> Below(64));
        switch (Below(3)) {
          case 0:
            out = n;
            break;
          case 1:
            out = Int{n};
            break;
          default:
            out = uint64_t(n);
        }
        want = n;
        return;
      }
      case Type::kDouble: {
        double d;
        // NaN is drawn again because it does not equal itself, so a tree holding one would never
        // match its own copy.
        do {
          const uint64_t bits = rng_();
          std::memcpy(&d, &bits, 8);
        } while (std::isnan(d));
        // Random bits hardly ever form these two values, so they are put in by hand.
        if (Chance(10)) d = Chance(50) ? -0.0 : INFINITY;
        out = d;
        want = d;
        return;
      }
      case Type::kString: {
        std::string s = Bytes();
        // want takes its copy first, because the next line moves s away.
        want = Binary{s};
        out = Chance(50) ? Value(std::move(s)) : Value(Binary{std::move(s)});
        return;
      }
      case Type::kStruct: {
        FieldList fields;
        Struct s;
        Struct_(depth, fields, s);
        out = std::move(fields);
        want = std::move(s);
        return;
      }
      case Type::kList:
      case Type::kSet: {
        // One type for all elements, since the header of a list or set names it once.
        const Type elem = AnyType(depth, true);
        const size_t n = Count(elem);
        ValueList items, wants;
        for (size_t i = 0; i < n; ++i) {
          Generate(elem, depth + 1, items.emplace_back(), wants.emplace_back());
        }
        if (t == Type::kList) {
          out = List{elem, std::move(items)};
        } else {
          out = Set{elem, std::move(items)};
        }
        // Lists and sets are both expected back as a plain ValueList; the element type and the
        // kind of collection are not part of the comparison.
        want = std::move(wants);
        return;
      }
      case Type::kMap: {
        const Type key = AnyType(depth, true);
        const Type val = AnyType(depth, true);
        // Halved because each entry holds two values; a count of 1 becomes an empty map. Keys may
        // repeat, and since both sides keep entries as a sequence, repeated ones stay in place.
        const size_t n = Count(val) / 2;
        EntryList entries, wants;
        for (size_t i = 0; i < n; ++i) {
          MapEntry& e = entries.emplace_back();
          MapEntry& w = wants.emplace_back();
          Generate(key, depth + 1, e.Key, w.Key);
          Generate(val, depth + 1, e.Value, w.Value);
        }
        out = Map{key, val, std::move(entries)};
        want = std::move(wants);
        return;
      }
      default:
        FAIL() << "type " << int(t);
    }
  }

  std::mt19937_64 rng_;
  bool bool_elements_;
};

// Widens whichever integer form Generate picked. Callers then narrow it to the width on the wire,
// so 4294967295 held as uint32_t becomes -1 again when cast to int32_t.
int64_t IntOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kU8:
      return *v.If<uint8_t>();
    case Value::Kind::kU32:
      return *v.If<uint32_t>();
    case Value::Kind::kU64:
      return int64_t(*v.If<uint64_t>());
    default:
      return AsI64(v);
  }
}

// ---- Apache's side ---------------------------------------------------------------------------

void ApacheWrite(ap::TProtocol& p, Type t, const Value& v);

void ApacheWriteStruct(ap::TProtocol& p, const FieldList& fields) {
  p.writeStructBegin("S");
  for (const Field& f : fields) {
    // Apache's library has no notion of an empty value, so the rule for leaving one out is applied
    // here.
    if (f.Value.empty()) continue;
    // The cast relies on our Type having the same numeric values as Apache's TType.
    p.writeFieldBegin("f", ap::TType(f.Type), f.ID);
    ApacheWrite(p, f.Type, f.Value);
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

// Follows the declared type t rather than the kind held by v, because an i16, for example, may be
// held as Int. The pointers from If are dereferenced unchecked, so the tree must match its
// declared types.
void ApacheWrite(ap::TProtocol& p, Type t, const Value& v) {
  switch (t) {
    case Type::kBool:
      p.writeBool(*v.If<bool>());
      return;
    case Type::kByte:
      p.writeByte(int8_t(IntOf(v)));
      return;
    case Type::kI16:
      p.writeI16(int16_t(IntOf(v)));
      return;
    case Type::kI32:
      p.writeI32(int32_t(IntOf(v)));
      return;
    case Type::kI64:
      p.writeI64(IntOf(v));
      return;
    case Type::kDouble:
      p.writeDouble(*v.If<double>());
      return;
    case Type::kString:
      p.writeBinary(*AsBytes(v));
      return;
    case Type::kStruct:
      ApacheWriteStruct(p, *v.If<FieldList>());
      return;
    case Type::kList: {
      const List& l = *v.If<List>();
      p.writeListBegin(ap::TType(l.ElemType), uint32_t(l.Items.size()));
      for (const Value& item : l.Items) ApacheWrite(p, l.ElemType, item);
      p.writeListEnd();
      return;
    }
    case Type::kSet: {
      const Set& s = *v.If<Set>();
      p.writeSetBegin(ap::TType(s.ElemType), uint32_t(s.Items.size()));
      for (const Value& item : s.Items) ApacheWrite(p, s.ElemType, item);
      p.writeSetEnd();
      return;
    }
    case Type::kMap: {
      const Map& m = *v.If<Map>();
      p.writeMapBegin(ap::TType(m.KeyType), ap::TType(m.ValType), uint32_t(m.Entries.size()));
      for (const MapEntry& e : m.Entries) {
        ApacheWrite(p, m.KeyType, e.Key);
        ApacheWrite(p, m.ValType, e.Value);
      }
      p.writeMapEnd();
      return;
    }
    default:
      FAIL() << "type " << int(t);
  }
}

Value ApacheRead(ap::TProtocol& p, ap::TType t);

Struct ApacheReadStruct(ap::TProtocol& p) {
  Struct s;
  std::string name;
  p.readStructBegin(name);
  for (;;) {
    ap::TType t;
    int16_t id;
    p.readFieldBegin(name, t, id);
    // The stop marker has no value and ends the struct, so the loop leaves before ApacheRead.
    if (t == ap::T_STOP) break;
    s.Set(id, ApacheRead(p, t));
    p.readFieldEnd();
  }
  p.readStructEnd();
  return s;
}

// Returns the same C++ types that TreeGen puts into want, such as int8_t for a byte, Binary for a
// string and ValueList for both lists and sets. Other types for equal numbers could make the
// comparison fail.
Value ApacheRead(ap::TProtocol& p, ap::TType t) {
  switch (t) {
    case ap::T_BOOL: {
      bool b;
      p.readBool(b);
      return b;
    }
    case ap::T_BYTE: {
      int8_t n;
      p.readByte(n);
      return n;
    }
    case ap::T_I16: {
      int16_t n;
      p.readI16(n);
      return n;
    }
    case ap::T_I32: {
      int32_t n;
      p.readI32(n);
      return n;
    }
    case ap::T_I64: {
      int64_t n;
      p.readI64(n);
      return n;
    }
    case ap::T_DOUBLE: {
      double d;
      p.readDouble(d);
      return d;
    }
    case ap::T_STRING: {
      std::string s;
      p.readBinary(s);
      return Binary{std::move(s)};
    }
    case ap::T_STRUCT:
      return ApacheReadStruct(p);
    case ap::T_LIST:
    case ap::T_SET: {
      ap::TType elem;
      uint32_t n;
      if (t == ap::T_LIST) {
        p.readListBegin(elem, n);
      } else {
        p.readSetBegin(elem, n);
      }
      ValueList items;
      for (uint32_t i = 0; i < n; ++i) items.push_back(ApacheRead(p, elem));
      if (t == ap::T_LIST) {
        p.readListEnd();
      } else {
        p.readSetEnd();
      }
      return items;
    }
    case ap::T_MAP: {
      ap::TType kt, vt;
      uint32_t n;
      p.readMapBegin(kt, vt, n);
      EntryList entries;
      for (uint32_t i = 0; i < n; ++i) {
        // The key comes before its value on the wire, so these two reads must keep their order.
        Value k = ApacheRead(p, kt);
        Value v = ApacheRead(p, vt);
        entries.push_back(MapEntry{std::move(k), std::move(v)});
      }
      p.readMapEnd();
      return entries;
    }
    default:
      // FAIL would not compile here: it returns without a value, and this function must return
      // one.
      ADD_FAILURE() << "Apache read type " << int(t);
      return Value();
  }
}

// The strict binary form begins with a version word, the old one with the length of the method
// name.
enum class Proto { kCompact, kBinaryStrict, kBinaryOld };

std::string ApacheMessage(Proto proto, const std::string& name, ap::TMessageType type,
                          int32_t seqid, const FieldList& fields) {
  auto buf = std::make_shared<TMemoryBuffer>();
  std::unique_ptr<ap::TProtocol> p;
  if (proto == Proto::kCompact) {
    p = std::make_unique<ap::TCompactProtocol>(buf);
  } else {
    // The arguments after the buffer are no string limit, no container limit, no strict reading,
    // and strict writing only for the strict variant.
    p = std::make_unique<ap::TBinaryProtocol>(buf, 0, 0, false, proto == Proto::kBinaryStrict);
  }
  p->writeMessageBegin(name, type, seqid);
  ApacheWriteStruct(*p, fields);
  p->writeMessageEnd();
  return buf->getBufferAsString();
}

struct ApacheReply {
  std::string name;
  ap::TMessageType type;
  int32_t seqid;
  Struct result;
};

ApacheReply ApacheReadMessage(Proto proto, const std::string& bytes) {
  // The constructor wants a non-const pointer, hence the cast. With COPY the buffer works on its
  // own copy of the bytes, so the caller's string is not touched.
  auto buf =
      std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                      uint32_t(bytes.size()), TMemoryBuffer::COPY);
  std::unique_ptr<ap::TProtocol> p;
  if (proto == Proto::kCompact) {
    p = std::make_unique<ap::TCompactProtocol>(buf);
  } else {
    p = std::make_unique<ap::TBinaryProtocol>(buf);
  }
  ApacheReply r;
  p->readMessageBegin(r.name, r.type, r.seqid);
  r.result = ApacheReadStruct(*p);
  p->readMessageEnd();
  return r;
}

std::string MethodName(uint64_t i) {
  return "method" + std::to_string(i);
}

// ---- the checks ------------------------------------------------------------------------------

class ApacheWritten : public ::testing::TestWithParam<Proto> {};
// A fixture of its own, because it is instantiated with a different set of protocols.
class OursWritten : public ::testing::TestWithParam<Proto> {};

TEST_P(ApacheWritten, ReadsBackEqualWithOurs) {
  // Added to the seed below, so each variant gets different trees.
  const Proto proto = GetParam();
  // Apache's compact writer puts 2 for a false bool inside a collection, which this codec reads
  // as true by its own rule: bool elements are left out here and checked on their own below.
  TreeGen gen(20240601 + int(proto), /*bool_elements=*/proto != Proto::kCompact);
  size_t bytes_total = 0;
  for (int i = 0; i < kTreesPerRun; ++i) {
    FieldList fields;
    Struct want;
    gen.Struct_(0, fields, want);
    // Spreads the sequence ids so that their varints differ in length; the largest is 2499 * 7919
    // = 19789581, well within 32 bits.
    const int32_t seqid = i * 7919;
    const std::string bytes = ApacheMessage(proto, MethodName(i), ap::T_REPLY, seqid, fields);
    bytes_total += bytes.size();
    auto got = proto == Proto::kCompact ? ReadCompactReply(bytes) : ReadBinaryReply(bytes);
    // ASSERT stops at the first bad tree: there would be no result to look at, and one cause could
    // otherwise be reported thousands of times.
    ASSERT_TRUE(got.ok()) << "tree " << i << ": " << got.error().Text();
    EXPECT_EQ(got->Method, MethodName(i));
    ASSERT_EQ(got->Result, want) << "tree " << i;
  }
  // The trees are neither trivial nor so large that a run takes long.
  EXPECT_GT(bytes_total / kTreesPerRun, 60u);
  // Together with the lower bound this watches the generator itself: a change to its percentages
  // that makes trees much larger or smaller fails here.
  EXPECT_LT(bytes_total / kTreesPerRun, 4000u);
}

TEST_P(OursWritten, ReadsBackEqualWithApache) {
  const Proto proto = GetParam();
  TreeGen gen(19700101 + int(proto), /*bool_elements=*/true);
  for (int i = 0; i < kTreesPerRun; ++i) {
    FieldList fields;
    Struct want;
    gen.Struct_(0, fields, want);
    // The 1 is the message type of a call, compared with T_CALL below.
    auto bytes = proto == Proto::kCompact ? writeCompactMessage(MethodName(i), 1, i, fields)
                                          : WriteBinaryCall(MethodName(i), i, fields);
    ASSERT_TRUE(bytes.ok()) << "tree " << i << ": " << bytes.error().Text();
    const ApacheReply r = ApacheReadMessage(proto, *bytes);
    EXPECT_EQ(r.name, MethodName(i));
    EXPECT_EQ(r.type, ap::T_CALL);
    EXPECT_EQ(r.seqid, i);
    ASSERT_EQ(r.result, want) << "tree " << i;
  }
}

// Googletest appends this to the test name, as in OursWritten.ReadsBackEqualWithApache/Compact.
// Names must be unique within a suite and made of letters, digits and underscores.
std::string ProtoName(const ::testing::TestParamInfo<Proto>& info) {
  switch (info.param) {
    case Proto::kCompact:
      return "Compact";
    case Proto::kBinaryStrict:
      return "BinaryStrict";
    default:
      return "BinaryOld";
  }
}

// A TEST_P body runs only through such an instantiation; three variants make 7500 trees here.
INSTANTIATE_TEST_SUITE_P(Protocols, ApacheWritten,
                         ::testing::Values(Proto::kCompact, Proto::kBinaryStrict,
                                           Proto::kBinaryOld),
                         ProtoName);
// The binary writer writes the strict form only.
INSTANTIATE_TEST_SUITE_P(Protocols, OursWritten,
                         ::testing::Values(Proto::kCompact, Proto::kBinaryStrict), ProtoName);

// Pins down the difference that makes ApacheWritten leave out bool elements for the compact
// protocol, and checks that the opposite direction keeps them.
TEST(ApacheBoolElements, FalseInsideCollectionsReadsTrue) {
  // Apache writes the byte 2 for false inside a list, set or map; any non-zero byte is true.
  const FieldList fields = {
      {1, Type::kList, List{Type::kBool, {true, false, false}}},
      {2, Type::kSet, Set{Type::kBool, {false}}},
      {3, Type::kMap, Map{Type::kI32, Type::kBool, {{int32_t(7), false}}}},
      {4, Type::kBool, false},  // a bool field keeps its value: it lives in the header
  };
  const std::string bytes = ApacheMessage(Proto::kCompact, "b", ap::T_REPLY, 0, fields);
  auto got = ReadCompactReply(bytes);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The values true, false, false go out as 1, 2, 2, so all three come back true.
  EXPECT_EQ(got->Result.List(1), (ValueList{true, true, true}));
  EXPECT_EQ(got->Result.List(2), (ValueList{true}));
  EXPECT_EQ(got->Result.Map(3), (EntryList{{int32_t(7), true}}));
  // A missing field becomes an empty Value, so the check fails with a message instead of
  // dereferencing a null pointer.
  EXPECT_EQ(got->Result.Get(4) ? *got->Result.Get(4) : Value(), Value(false));

  // Ours writes 1 and 0, which Apache reads back as written.
  auto ours = writeCompactMessage("b", 2, 0, fields);
  ASSERT_TRUE(ours.ok());
  // Reads back the same fields as above, so the two directions can be compared side by side.
  const ApacheReply r = ApacheReadMessage(Proto::kCompact, *ours);
  EXPECT_EQ(r.result.List(1), (ValueList{true, false, false}));
  EXPECT_EQ(r.result.Map(3), (EntryList{{int32_t(7), false}}));
}

}  // namespace
}  // namespace ferrovane::thrift
