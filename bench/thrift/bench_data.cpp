/*
 * Generates repeatable Thrift messages for the benchmarks and encodes such a message in the
 * more-compact form. Each message comes from a new pseudo-random generator with a fixed seed, so
 * equal arguments give equal field lists. The encoder walks the fields once and collects type
 * symbols, a table of packed ids and the value bytes in separate buffers. It joins them only after
 * the walk, because symbols and table precede the values in the output but are complete only at
 * the end.
 */
#include "bench_data.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"

namespace ferrovane::bench {

using thrift::Binary;
using thrift::Field;
using thrift::FieldList;
using thrift::List;
using thrift::Map;
using thrift::MapEntry;
using thrift::Type;
using thrift::Value;

namespace {

class Lcg {
 public:
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat with short periods, and callers take small
    // remainders and single bytes, so the lowest 11 bits are dropped.
    return state_ >> 11;
  }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Next());
    return s;
  }
  // Gives 33 characters, the prefix and 32 hex digits, which is the length IsMid looks for.
  std::string Mid(char prefix) { return prefix + base::HexEncode(Bytes(16)); }
  std::string Text(size_t n) {
    static constexpr char kAlpha[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(n, ' ');
    for (char& c : s) c = kAlpha[Next() % (sizeof kAlpha - 1)];
    return s;
  }

 private:
  uint64_t state_ = 0x5eed;
};

// A braced list is evaluated from left to right, so the draws from rng happen in the written
// order; moving an entry that draws changes the data that follows.
FieldList MessageFields(Lcg& rng, int64_t id, int64_t time, const std::string& from,
                        const std::string& to) {
  return {
      {1, Type::kString, from},
      {2, Type::kString, to},
      {3, Type::kI32, int32_t(0)},
      {4, Type::kString, std::to_string(id)},
      {5, Type::kI64, time},
      {6, Type::kI64, time + 17},
      {10, Type::kString, rng.Text(20 + rng.Next() % 40)},
      {14, Type::kBool, false},
      {15, Type::kI32, int32_t(0)},
      {18, Type::kMap,
       Map{Type::kString,
           Type::kString,
           {{"app_version", "26.6.2"}, {"contentType", "0"}, {"e2eeVersion", "2"}}}},
      {19, Type::kByte, int8_t(0)},
      {20, Type::kList,
       List{Type::kString,
            {Binary{rng.Bytes(16)}, Binary{rng.Bytes(96)}, Binary{rng.Bytes(12)},
             Binary{rng.Bytes(4)}, Binary{rng.Bytes(4)}}}},
  };
}

}  // namespace

FieldList SyncReplyFields(int n) {
  Lcg rng;
  const std::string self = rng.Mid('u');
  std::vector<std::string> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(rng.Mid(i % 3 == 0 ? 'c' : 'u'));
  thrift::ValueList ops;
  int64_t revision = 651983, time = 1700860122903, id = 505000199469006201;
  for (int i = 0; i < n; ++i) {
    revision += 1;
    time += 1000 + int64_t(rng.Next() % 500);
    // Steps of 1 to 9 keep the ids rising and let the encoder write each id after the first as a
    // one-byte difference.
    id += 1 + int64_t(rng.Next() % 9);
    const std::string& peer = peers[rng.Next() % peers.size()];
    // True for i = 3, 7, 11 and so on; these operations swap sender and receiver.
    const bool own = i % 4 == 3;
    ops.push_back(FieldList{
        {1, Type::kI64, revision},
        {2, Type::kI64, time},
        {3, Type::kI32, int32_t(own ? 25 : 26)},
        {4, Type::kI32, int32_t(own ? i : 0)},
        {20, Type::kStruct, MessageFields(rng, id, time, own ? self : peer, own ? peer : self)},
    });
  }
  // Built after the loop because fields 3 and 4 count on from the last revision: n = 100 ends at
  // 652083, which gives 653082 and 654082.
  FieldList op_part = {
      {1, Type::kList, List{Type::kStruct, std::move(ops)}},
      {2, Type::kBool, false},
      {3, Type::kStruct, FieldList{{1, Type::kI32, int32_t(0)}, {2, Type::kI64, revision + 999}}},
      {4, Type::kStruct, FieldList{{2, Type::kI64, revision + 1999}}},
  };
  FieldList sync = {
      {1, Type::kStruct, std::move(op_part)},
      {2, Type::kStruct, FieldList{{2, Type::kI64, int64_t(0)}}},
  };
  return {{0, Type::kStruct, std::move(sync)}};
}

// The generator starts anew, so the sender here equals self in SyncReplyFields.
FieldList SendMessageFields() {
  Lcg rng;
  const std::string from = rng.Mid('u'), to = rng.Mid('u');
  return {{1, Type::kI32, int32_t(4050)}, {2, Type::kStruct, MessageFields(rng, 0, 0, from, to)}};
}

namespace {

// The more-compact writer, the mirror of the reader.
class MoreCompactWriter {
 public:
  // Good for one call per object, since the buffers and the running total are not cleared.
  std::string Finish(const FieldList& result) {
    // Root: bitmap 1 or 2 and the one value.
    if (result.size() != 1 || (result[0].ID != 0 && result[0].ID != 1)) {
      throw std::invalid_argument("one result field expected");
    }
    symbols_.push_back(static_cast<uint8_t>(result[0].Type));
    WriteValue(result[0].Type, result[0].Value);

    std::string out("\x01\x02\x03", 3);
    const std::string header = Huffman();
    Uvarint(out, header.size());
    out += header;
    Uvarint(out, table_.size());
    out += table_bytes_;
    Uvarint(out, result[0].ID == 0 ? 1 : 2);
    out += body_;
    return out;
  }

 private:
  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes AC
  // 02.
  static void Uvarint(std::string& out, uint64_t n) {
    while (n >= 0x80) {
      out.push_back(static_cast<char>(n | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
  }
  // Keeps small negative numbers short as varints: 0, -1, 1, -2 become 0, 1, 2, 3.
  static uint64_t Zigzag(int64_t n) { return (uint64_t(n) << 1) ^ uint64_t(n >> 63); }
  static int Code(Type t) {
    static constexpr int kCodes[16] = {0, -1, 1, 3, 7, -1, 4, -1, 5, -1, 6, 8, 12, 11, 10, 9};
    return kCodes[static_cast<int>(t) & 15];
  }
  // Upper-case digits are refused because the table stores raw bytes, which cannot carry the case
  // of the text.
  static bool IsMid(const std::string& s) {
    if (s.size() != 33 || s[0] < 'a' || s[0] > 'z') return false;
    for (size_t i = 1; i < 33; ++i) {
      if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
  }
  // The round trip through to_string refuses text that a number could not restore, such as "007".
  // n is meaningful only when this returns true.
  static bool IsDecimal(const std::string& s, int64_t& n) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && p == s.data() + s.size() && std::to_string(n) == s;
  }

  // Packs the codes from the highest bit down: symbols 10, 8, 17 give 00 01 100, padded to the
  // byte 0x18. A symbol without a code makes at() throw.
  std::string Huffman() const {
    static const std::map<int, std::string> kBits = {
        {10, "00"},      {8, "01"},       {17, "100"},    {2, "1011"},     {11, "10100"},
        {14, "1010101"}, {13, "1010110"}, {6, "1010111"}, {4, "10101000"}, {3, "10101001"},
        {15, "1100"},    {12, "1101"},    {16, "111"},
    };
    std::string bits;
    for (uint8_t s : symbols_) bits += kBits.at(s);
    std::string out((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    }
    return out;  // the zero fill decodes as left-over I64 symbols, which readers ignore
  }

  // Field ids must be distinct and within 0 to 63, as each is one bit of the bitmap: ids 1 and 2
  // give 6. Empty values get no bit, symbol or bytes.
  void WriteStruct(const FieldList& fields) {
    uint64_t bitmap = 0;
    for (const Field& f : fields) {
      if (!f.Value.empty()) bitmap |= uint64_t(1) << f.ID;
    }
    Uvarint(body_, bitmap);
    std::vector<const Field*> sorted;
    for (const Field& f : fields) {
      if (!f.Value.empty()) sorted.push_back(&f);
    }
    // The bitmap tells which ids are present but not their order, so the values must follow in
    // ascending id.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
    for (const Field* f : sorted) {
      if (f->Type == Type::kString) {
        const std::string& s = thrift::AsString(f->Value);
        int64_t n;
        if (IsMid(s)) {
          symbols_.push_back(17);
          const std::string raw = *base::HexDecode(s.substr(1));
          const std::string entry = s[0] + raw;
          // The index is the table size before insertion; a repeated id keeps its first index and
          // adds no bytes.
          auto [it, added] = table_.emplace(entry, table_.size());
          if (added) table_bytes_ += entry;
          Uvarint(body_, it->second);
          continue;
        }
        if (IsDecimal(s, n)) {
          symbols_.push_back(16);
          // Unsigned subtraction wraps where a signed one could overflow. In a sync reply the
          // first message id takes nine bytes, later ones one each.
          Uvarint(body_, Zigzag(static_cast<int64_t>(uint64_t(n) - uint64_t(total_))));
          total_ = n;
          continue;
        }
      }
      symbols_.push_back(static_cast<uint8_t>(f->Type));
      WriteValue(f->Type, f->Value);
    }
  }

  // The stored value must match t, since the pointers from If are dereferenced unchecked. Map and
  // list elements get no symbol of their own; their type is in the container's header byte.
  void WriteValue(Type t, const Value& v) {
    switch (t) {
      case Type::kBool:
        Uvarint(body_, *v.If<bool>() ? 1 : 0);
        return;
      case Type::kByte:
        body_.push_back(static_cast<char>(thrift::AsI64(v)));
        return;
      case Type::kDouble: {
        uint64_t bits;
        std::memcpy(&bits, v.If<double>(), 8);
        for (int i = 0; i < 8; ++i) body_.push_back(static_cast<char>(bits >> (8 * i)));
        return;
      }
      case Type::kI16:
      case Type::kI32:
      case Type::kI64:
        Uvarint(body_, Zigzag(thrift::AsI64(v)));
        return;
      case Type::kString: {
        const std::string& s = thrift::AsString(v);
        Uvarint(body_, s.size());
        body_ += s;
        return;
      }
      case Type::kStruct:
        WriteStruct(*v.If<FieldList>());
        return;
      case Type::kMap: {
        const Map& m = *v.If<Map>();
        Uvarint(body_, m.Entries.size());
        // An empty map is just its zero count, without the byte for the two types.
        if (m.Entries.empty()) return;
        body_.push_back(static_cast<char>(Code(m.KeyType) << 4 | Code(m.ValType)));
        for (const MapEntry& e : m.Entries) {
          WriteValue(m.KeyType, e.Key);
          WriteValue(m.ValType, e.Value);
        }
        return;
      }
      case Type::kList: {
        const List& l = *v.If<List>();
        const size_t n = l.Items.size();
        // The high nibble holds counts up to 14, so 5 chunks need no extra byte; 15 marks a longer
        // list, and 100 operations follow as a varint.
        if (n < 15) {
          body_.push_back(static_cast<char>(n << 4 | Code(l.ElemType)));
        } else {
          body_.push_back(static_cast<char>(0xF0 | Code(l.ElemType)));
          Uvarint(body_, n);
        }
        for (const Value& item : l.Items) WriteValue(l.ElemType, item);
        return;
      }
      default:
        throw std::invalid_argument("type not used by the benchmark");
    }
  }

  std::vector<uint8_t> symbols_;
  std::map<std::string, uint64_t> table_;
  // Entries in order of first use, which the sorted map does not preserve and the indexes in the
  // body rely on.
  std::string table_bytes_;
  std::string body_;
  // Last decimal string written, shared by all structs of the message, nested ones included.
  int64_t total_ = 0;
};

}  // namespace

std::string EncodeMoreCompact(const FieldList& result) {
  return MoreCompactWriter().Finish(result);
}

}  // namespace ferrovane::bench
