/*
 * Decodes the packed sync-reply payload into a struct. ReadMoreCompact cuts the bytes into a
 * bit-coded type header, a string table and a body, then one reader walks the body while nextType
 * draws from the header. The root value and struct fields take their types from that header; map
 * and list elements take theirs from nibbles in the body. Both cursors and the running total of
 * delta numbers last for the whole payload, so values must be read in wire order and none can be
 * skipped. The first failure ends the decode with its error.
 */
#include "lineproto/thrift/more_compact.h"

#include "lineproto/thrift/more_compact_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "lineproto/thrift/wire.h"

namespace ferrovane::thrift {

using base::Error;
using base::Errorf;
using base::W;

namespace {

// Symbols of the type header beyond the Thrift type codes.
constexpr uint8_t kSymDelta = 16;     // delta-coded number
constexpr uint8_t kSymTableRef = 17;  // string-table reference

struct Code {
  const char* bits;
  uint8_t symbol;
};
// No code is the start of another, and together they cover all bit patterns, so each possible byte
// begins with exactly one code. A change has to keep this: a gap would leave a Peek entry with
// length 0, nextType would stop advancing, and decodeTypeSequence would not end.
constexpr Code kCodes[] = {
    {"00", 10},      {"01", 8},       {"100", 17},    {"1011", 2},     {"10100", 11},
    {"1010101", 14}, {"1010110", 13}, {"1010111", 6}, {"10101000", 4}, {"10101001", 3},
    {"1100", 15},    {"1101", 12},    {"111", 16},
};

// The code as a binary tree in an array: node 0 is the root, bit 0 leads from n to 2n+1, bit 1
// to 2n+2; a leaf holds its symbol, every other entry 0.
using Tree = std::array<uint8_t, 512>;
constexpr Tree buildTree() {
  Tree t{};
  for (const Code& c : kCodes) {
    size_t n = 0;
    // Bits 100 lead from node 0 to 2, 5 and 11, where the symbol 17 is stored. Eight bits reach
    // index 510 at most, which fits the 512 entries.
    for (const char* b = c.bits; *b; ++b) n = 2 * n + (*b == '0' ? 1 : 2);
    t[n] = c.symbol;
  }
  return t;
}
constexpr Tree kTree = buildTree();

// The longest code has 8 bits, so the next 8 bits of the header always hold one whole code:
// a 256-entry table derived from the tree decodes a symbol in one step.
struct Peek {
  uint8_t symbol;
  uint8_t length;
};
using PeekTable = std::array<Peek, 256>;
constexpr PeekTable buildPeek() {
  PeekTable p{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    size_t n = 0;
    for (uint8_t len = 1; len <= 8; ++len) {
      // Walks down from the top bit until a leaf is met. 0x6C is 01101100: the 0 leads to node 1,
      // the 1 to node 4, which holds 8, so the entry is symbol 8 with length 2.
      n = 2 * n + ((byte >> (8 - len)) & 1 ? 2 : 1);
      if (kTree[n] != 0) {
        p[byte] = Peek{kTree[n], len};
        break;
      }
    }
  }
  return p;
}
constexpr PeekTable kPeek = buildPeek();
static_assert(kPeek[0x6C].symbol == 8 && kPeek[0x6C].length == 2);  // 01 -> I32
static_assert(kPeek[0xA8].symbol == 4 && kPeek[0xA8].length == 8);  // 10101000 -> DOUBLE

constexpr size_t kEntrySize = 17;
constexpr size_t kMaxValueText = 256;

const Error& errVarint() {
  static const Error e = Error::New("tmc: invalid varint");
  return e;
}
const Error& errEOF() {
  static const Error e = Error::New("tmc: unexpected EOF");
  return e;
}
const Error& errEOFDouble() {
  static const Error e = Error::New("tmc: unexpected EOF reading double");
  return e;
}
const Error& errExhausted() {
  static const Error e = Error::New("tmc: type sequence exhausted");
  return e;
}
const Error& errDepth() {
  static const Error e = Error::New("tmc: max nesting depth exceeded");
  return e;
}

class MoreCompactReader {
 public:
  MoreCompactReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  Error takeError() { return std::move(err_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }
  // Not checked here: the caller has to compare n with remaining() first.
  void skip(size_t n) { p_ += n; }

  void setHeader(const uint8_t* header, size_t len) {
    header_ = header;
    header_len_ = len;
    header_bits_ = len * 8;
  }
  void setTable(const uint8_t* table, uint64_t count) {
    table_ = table;
    table_count_ = count;
  }

  bool readUvarint(uint64_t& v) {
    if (decodeUvarint(p_, end_, v) != VarintStatus::kOk) return fail(errVarint());
    return true;
  }

  // The next symbol of the type sequence. The sequence is decoded as it is consumed; bits
  // after the last complete code are never a symbol.
  bool nextType(uint8_t& symbol) {
    if (bit_ >= header_bits_) return fail(errExhausted());
    const size_t byte = bit_ >> 3;
    const unsigned off = bit_ & 7;
    // Two bytes are joined so that a code may cross a byte border. With header bytes 01 80 and
    // bit_ at 6, the window 0x0180 shifted right by 2 gives 0x60, whose first bits 01 mean symbol
    // 8.
    unsigned window = unsigned(header_[byte]) << 8;
    if (byte + 1 < header_len_) window |= header_[byte + 1];
    const Peek pk = kPeek[(window >> (8 - off)) & 0xFF];
    // Past the end the window is filled with zeros, which could complete a code that the header
    // does not contain. A lone last bit 1 looks like 100, but its length 3 goes past the end and
    // is refused.
    if (bit_ + pk.length > header_bits_) return fail(errExhausted());
    bit_ += pk.length;
    symbol = pk.symbol;
    return true;
  }

  bool readValue(uint8_t type, int depth, Value& out) {
    if (depth > kMaxDepth) return fail(errDepth());
    switch (type) {
      // Unlike in the compact form, a bool field has a value of its own in the body, as a varint.
      case 2: {  // BOOL
        uint64_t u;
        if (!readUvarint(u)) return false;
        out.Emplace<bool>(u != 0);
        return true;
      }
      case 3: {  // BYTE
        if (p_ == end_) return fail(errEOF());
        out.Emplace<int8_t>(static_cast<int8_t>(*p_++));
        return true;
      }
      case 4: {  // DOUBLE
        if (remaining() < 8) return fail(errEOFDouble());
        const uint64_t bits = loadLE64(p_);
        p_ += 8;
        double d;
        std::memcpy(&d, &bits, 8);
        out.Emplace<double>(d);
        return true;
      }
      case 6: {  // I16
        uint64_t u;
        if (!readUvarint(u)) return false;
        out.Emplace<int16_t>(static_cast<int16_t>(zigzagDecode32(static_cast<uint32_t>(u))));
        return true;
      }
      case 8: {  // I32
        uint64_t u;
        if (!readUvarint(u)) return false;
        out.Emplace<int32_t>(zigzagDecode32(static_cast<uint32_t>(u)));
        return true;
      }
      case 10: {  // I64
        uint64_t u;
        if (!readUvarint(u)) return false;
        out.Emplace<int64_t>(zigzagDecode64(u));
        return true;
      }
      case 11: {  // STRING
        uint64_t len;
        if (!readUvarint(len)) return false;
        if (len > remaining()) {
          return fail(Errorf("tmc: string length {} exceeds remaining bytes", len));
        }
        out.Emplace<Binary>(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        return true;
      }
      case 12:
        return readStruct(depth, out.Emplace<Struct>());
      case 13:
        return readMap(depth, out);
      case 14:
      case 15:
        return readList(depth, out);
      // One total serves the whole payload, across fields and nesting levels. Deltas of 100 and -3
      // at the start therefore read as the strings 100 and 97.
      case kSymDelta: {
        uint64_t u;
        if (!readUvarint(u)) return false;
        // The running total wraps like the 64-bit integer it is.
        total_ = static_cast<int64_t>(static_cast<uint64_t>(total_) +
                                      static_cast<uint64_t>(zigzagDecode64(u)));
        // The longest int64 text is 20 characters with its sign, so 24 are enough. to_chars writes
        // no end mark, hence the length taken from res.ptr.
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, total_);
        out.Emplace<Binary>(buf, static_cast<size_t>(res.ptr - buf));
        return true;
      }
      case kSymTableRef: {
        uint64_t index;
        if (!readUvarint(index)) return false;
        // The table was checked against the payload before it was set, so an index below the count
        // is enough to keep the 17-byte entry inside the input.
        if (index >= table_count_) {
          return fail(Errorf("tmc: string table index {} out of range ({})", index, table_count_));
        }
        appendEntryText(out.Emplace<Binary>().bytes, table_ + index * kEntrySize);
        return true;
      }
      default:
        return fail(Errorf("tmc: unsupported type {}", type));
    }
  }

 private:
  bool fail(Error err) {
    err_ = std::move(err);
    return false;
  }

  // The prefix byte as one UTF-8 character, then the 16 id bytes in lower-case hex.
  static void appendEntryText(std::string& out, const uint8_t* entry) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A byte value takes at most two bytes in UTF-8, and 32 hex digits follow.
    out.reserve(34);
    base::AppendRune(out, entry[0]);
    char hex[32];
    for (size_t i = 0; i < 16; ++i) {
      hex[2 * i] = kHex[entry[1 + i] >> 4];
      hex[2 * i + 1] = kHex[entry[1 + i] & 0x0F];
    }
    out.append(hex, 32);
  }

  bool readStruct(int depth, Struct& out) {
    uint64_t bitmap;
    if (!readUvarint(bitmap)) return false;
    // Fields arrive in ascending id order and each takes at least one byte, so the vector can
    // be sized once without trusting the bitmap beyond the input.
    auto& fields = detail::StructBuilder::Fields(out);
    fields.reserve(std::min<size_t>(static_cast<size_t>(std::popcount(bitmap)), remaining()));
    while (bitmap != 0) {
      // Bit n of the bitmap stands for field id n, so ids run from 0 to 63. For 0x0A the loop
      // reads id 1, clears that bit with 0x0A & 0x09 = 0x08, and reads id 3.
      const int id = std::countr_zero(bitmap);
      bitmap &= bitmap - 1;
      uint8_t type;
      // The type is drawn just before its value, so the header lists types depth first: the fields
      // of a nested struct come before the next field of its parent.
      if (!nextType(type)) return false;
      StructField& f = fields.emplace_back();
      f.id = static_cast<int16_t>(id);
      if (!readValue(type, depth + 1, f.value)) return false;
    }
    return true;
  }

  bool readMap(int depth, Value& out) {
    uint64_t count;
    if (!readUvarint(count)) return false;
    if (count == 0) {
      out.Emplace<EntryList>();
      return true;
    }
    if (count > remaining()) {
      return fail(Errorf("tmc: map size {} exceeds remaining bytes", count));
    }
    if (p_ == end_) return fail(errEOF());
    const uint8_t kv = *p_++;
    // Entry types come from this byte, not from the header; a struct inside an entry still draws
    // its field types from there.
    const uint8_t kt = typeOfCompactCode(kv >> 4);
    if (kt == kInvalidCode) return fail(unknownCompactType(kv >> 4));
    const uint8_t vt = typeOfCompactCode(kv & 0x0F);
    if (vt == kInvalidCode) return fail(unknownCompactType(kv & 0x0F));
    EntryList& entries = out.Emplace<EntryList>();
    entries.reserve(
        std::min<uint64_t>(count, remaining() / (compactMinBytes(kt) + compactMinBytes(vt))));
    for (uint64_t i = 0; i < count; ++i) {
      MapEntry& e = entries.emplace_back();
      if (!readValue(kt, depth + 1, e.Key)) return false;
      if (!readValue(vt, depth + 1, e.Value)) return false;
    }
    return true;
  }

  bool readList(int depth, Value& out) {
    if (p_ == end_) return fail(errEOF());
    const uint8_t header = *p_++;
    const uint8_t et = typeOfCompactCode(header & 0x0F);
    if (et == kInvalidCode) return fail(unknownCompactType(header & 0x0F));
    uint64_t count = header >> 4;
    if (count == 15 && !readUvarint(count)) return false;
    if (count > remaining()) {
      return fail(Errorf("tmc: list size {} exceeds remaining bytes", count));
    }
    ValueList& items = out.Emplace<ValueList>();
    items.reserve(std::min<uint64_t>(count, remaining() / compactMinBytes(et)));
    for (uint64_t i = 0; i < count; ++i) {
      if (!readValue(et, depth + 1, items.emplace_back())) return false;
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* header_ = nullptr;
  size_t header_len_ = 0;
  size_t header_bits_ = 0;
  // The next unread header bit, counted from the highest bit of the first byte.
  size_t bit_ = 0;
  const uint8_t* table_ = nullptr;
  uint64_t table_count_ = 0;
  int64_t total_ = 0;
  Error err_;
};

}  // namespace

std::vector<uint8_t> decodeTypeSequence(std::string_view header) {
  const auto* p = reinterpret_cast<const uint8_t*>(header.data());
  // The body is empty because only nextType is used. It ends the loop by failing at the end of the
  // header, and that error is dropped.
  MoreCompactReader r(p, p);
  r.setHeader(p, header.size());
  std::vector<uint8_t> out;
  uint8_t symbol;
  while (r.nextType(symbol)) out.push_back(symbol);
  return out;
}

base::Result<Struct> ReadMoreCompact(std::string_view payload) {
  if (payload.size() <= 4) {
    return Errorf("tmc: payload too short ({} bytes)", payload.size());
  }
  const auto* begin = reinterpret_cast<const uint8_t*>(payload.data());
  MoreCompactReader r(begin + 3, begin + payload.size());

  uint64_t header_len;
  if (!r.readUvarint(header_len)) return Errorf("tmc: header length: {}", W(r.takeError()));
  if (header_len > r.remaining()) {
    return Errorf("tmc: header length {} exceeds payload", header_len);
  }
  r.setHeader(r.pos(), header_len);
  r.skip(header_len);

  uint64_t table_count;
  if (!r.readUvarint(table_count)) {
    return Errorf("tmc: string table size: {}", W(r.takeError()));
  }
  // Dividing avoids an overflow of table_count * 17 for a huge count. With 100 bytes left, at most
  // 5 entries are accepted, and the product below then stays within the input.
  if (table_count > r.remaining() / kEntrySize) {
    return Errorf("tmc: string table size {} exceeds payload", table_count);
  }
  r.setTable(r.pos(), table_count);
  r.skip(table_count * kEntrySize);

  uint64_t bitmap;
  if (!r.readUvarint(bitmap)) return Errorf("tmc: root bitmap: {}", W(r.takeError()));
  Struct out;
  // A zero bitmap means there is no root value, so no type is drawn for it.
  if (bitmap == 0) return out;

  uint8_t type;
  if (!r.nextType(type)) return r.takeError();
  Value root;
  if (!r.readValue(type, 0, root)) return r.takeError();
  // The value is read before the bitmap is judged so that the error can show it.
  if (bitmap != 1 && bitmap != 2) {
    // The value is shown for people; a few hundred bytes of it are enough, and a table
    // reference of one byte would otherwise print as over a hundred.
    std::string text = FormatValue(root);
    if (text.size() > kMaxValueText) {
      text.resize(kMaxValueText);
      text += "...";
    }
    return Errorf("tmc: unexpected root bitmap {}: {}", bitmap, text);
  }
  out.Set(bitmap == 1 ? 0 : 1, std::move(root));
  return out;
}

}  // namespace ferrovane::thrift
