/*
 * Converts a chat message between three forms: the generic Thrift struct, the in-memory Message
 * and its JSON text. decodeMessage and encodeMessage handle the Thrift side; AppendMessageJSON
 * writes the JSON, and MessageFromJSON validates a text before the Read functions walk it member
 * by member. Chunks are raw bytes in Thrift but base64 in Message and JSON, and times stay decimal
 * text until encodeMessage turns them into integers. Errors travel up as values, and the writer
 * cuts its partial output away on failure. MessageJSONRoundTrips predicts whether writing and
 * reading back gives the same message, so it has to change together with the writer and the
 * readers.
 */
#include "lineproto/line/message.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/encoding.h"
#include "base/format.h"
#include "lineproto/line/decimal_text.h"

namespace ferrovane::line {

using base::Error;
using base::Errorf;
using base::JsonKind;
using base::RawValue;
using base::Result;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using thrift::Value;

namespace {

// Standard padded base64 into a buffer sized once: the push path encodes every chunk of every
// message.
std::string EncodeChunk(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Filling with '=' up front means the tail below only writes its digits and the padding is
  // already there.
  std::string out((data.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes, highest first: "Man"
    // is 0x4D616E, whose top six bits are 19, the letter T.
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes may be left over. One byte writes two digits and keeps "=="; two bytes write
  // three digits and keep a single "=".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    if (rest == 2) *o++ = kAlphabet[v >> 6 & 63];
  }
  return out;
}

// A JSON string literal; texts of printable ASCII without quotes or backslashes (ids, mids,
// base64, most metadata) are copied as they are.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // 0x7F counts as plain here, which agrees with MaybeSpecial: that flags only bytes below 0x20
    // or from 0x80, the quote and the backslash. The two tests must accept the same bytes, or
    // IsPlain's answer would depend on where in the string a byte stands.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Whether any of 8 bytes needs escaping: below 0x20, from 0x80, a quote or a backslash. May
// answer yes for a clean word next to a bad byte; never answers no for a bad one.
inline bool MaybeSpecial(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Marks the high bit of each zero byte: 0 - 1 borrows and gives 0xFF, while 1 - 1 gives 0.
  // Masking with ~x drops bytes whose high bit was set before the subtraction. XOR with a repeated
  // character first turns every match into such a zero byte.
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Same trick with 0x20 as the limit: 0x1F - 0x20 wraps to 0xFF and is marked, 0x20 - 0x20 is 0
  // and is not.
  uint64_t below = (v - kOnes * 0x20) & ~v & kHigh;
  return ((v & kHigh) | below | zero(v ^ (kOnes * '"')) | zero(v ^ (kOnes * '\\'))) != 0;
}

// Tests eight bytes at a time while it can, then single bytes.
bool IsPlain(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    // Copied rather than read through a cast pointer, because the text may start at any address.
    std::memcpy(&v, s.data() + i, 8);
    // Leaves i at the flagged word, so the byte loop below gives the exact answer from there to
    // the end of the string.
    if (MaybeSpecial(v)) break;
  }
  for (; i < s.size(); ++i) {
    if (!kPlain.plain[static_cast<unsigned char>(s[i])]) return false;
  }
  return true;
}

// Appends s as a quoted JSON string. s must not point into out, because growing out can move its
// buffer before the copy.
void AppendString(std::string& out, std::string_view s) {
  if (!IsPlain(s)) {
    base::AppendJsonString(out, s, false);
    return;
  }
  size_t n = out.size();
  out.resize(n + s.size() + 2);
  char* o = out.data() + n;
  *o++ = '"';
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!s.empty()) std::memcpy(o, s.data(), s.size());
  o[s.size()] = '"';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Thrift

ReactionType decodeReactionType(const thrift::Struct& s) {
  ReactionType rt;
  rt.PredefinedReactionType = s.I32(1);
  // The paid type is set only when struct field 2 is present, so an empty optional tells "not
  // paid" apart from a paid reaction with blank ids.
  if (const thrift::Struct* p = s.Nested(2)) {
    line::PaidReactionType paid;
    paid.ProductID = p->Str(1);
    paid.EmojiID = p->Str(2);
    paid.ResourceType = p->I32(3);
    paid.Version = p->I64(4);
    rt.PaidReactionType = std::move(paid);
  }
  return rt;
}

// The numbers are Thrift field ids and must agree with those in encodeMessage. Field 27, the
// reactions, is read here but has no counterpart there.
Message decodeMessage(const thrift::Struct& s) {
  Message m;
  m.From = s.Str(1);
  m.To = s.Str(2);
  m.ID = s.Str(4);
  m.Text = s.Str(10);
  m.RelatedMessageID = s.Str(21);
  m.ToType = s.I32(3);
  m.ContentType = s.I32(15);
  m.MessageRelationType = s.I32(22);
  m.RelatedMessageServiceCode = s.I32(24);
  m.CreatedTime = text::Decimal(s.I64(5));
  m.DeliveredTime = text::Decimal(s.I64(6));
  m.HasContent = s.Bool(14);
  m.ContentMetadata = s.StringMap(18);
  m.SessionID = s.Byte(19);
  if (const thrift::Struct* loc = s.Nested(11)) {
    m.Location = MessageLocation{loc->Str(1), loc->Str(2), loc->F64(3), loc->F64(4)};
  }
  if (const Value* chunks = s.Get(20); chunks && chunks->If<thrift::ValueList>()) {
    const thrift::ValueList& items = *chunks->If<thrift::ValueList>();
    m.Chunks.reserve(items.size());
    for (const Value& item : items) {
      const std::string* bytes = thrift::AsBytes(item);
      // An item that is not bytes becomes an empty string instead of being skipped, so the other
      // chunks keep their positions.
      m.Chunks.push_back(bytes ? EncodeChunk(*bytes) : std::string());
    }
  }
  for (const Value& item : s.List(27)) {
    const thrift::Struct* r = thrift::AsStruct(item);
    // Unlike chunks, reactions that are not structs are dropped; the list may come out shorter
    // than the one received.
    if (!r) continue;
    MessageReaction reaction;
    reaction.FromUserMID = r->Str(1);
    reaction.AtMillis = text::Decimal(r->I64(2));
    if (const thrift::Struct* rt = r->Nested(3)) reaction.ReactionType = decodeReactionType(*rt);
    m.Reactions.push_back(std::move(reaction));
  }
  return m;
}

// Builds the fields in ascending id order. Empty texts, an absent location, empty collections and
// zero relation values are left out, while toType, both times, hasContent, contentType and
// sessionId are always sent, even when zero or false. Fails only when a chunk is not valid base64.
Result<FieldList> encodeMessage(const Message& m) {
  FieldList f;
  // Room for every field this function can add: six fixed ones and ten optional ones.
  f.reserve(16);
  if (!m.From.empty()) f.push_back(Field{1, Type::kString, m.From});
  if (!m.To.empty()) f.push_back(Field{2, Type::kString, m.To});
  f.push_back(Field{3, Type::kI32, m.ToType});
  if (!m.ID.empty()) f.push_back(Field{4, Type::kString, m.ID});
  f.push_back(Field{5, Type::kI64, text::ParseDecimalOrZero(m.CreatedTime)});
  f.push_back(Field{6, Type::kI64, text::ParseDecimalOrZero(m.DeliveredTime)});
  if (!m.Text.empty()) f.push_back(Field{10, Type::kString, m.Text});
  if (m.Location) {
    f.push_back(Field{11, Type::kStruct,
                      FieldList{
                          Field{1, Type::kString, m.Location->Title},
                          Field{2, Type::kString, m.Location->Address},
                          Field{3, Type::kDouble, m.Location->Latitude},
                          Field{4, Type::kDouble, m.Location->Longitude},
                      }});
  }
  f.push_back(Field{14, Type::kBool, m.HasContent});
  f.push_back(Field{15, Type::kI32, m.ContentType});
  if (!m.ContentMetadata.empty()) {
    thrift::Map meta{Type::kString, Type::kString, {}};
    meta.Entries.reserve(m.ContentMetadata.size());
    for (const auto& [k, v] : m.ContentMetadata) meta.Entries.push_back({Value(k), Value(v)});
    f.push_back(Field{18, Type::kMap, std::move(meta)});
  }
  f.push_back(Field{19, Type::kByte, static_cast<int8_t>(m.SessionID)});
  if (!m.Chunks.empty()) {
    // Thrift gives binary and string the same wire type, so the list is declared kString although
    // its items are Binary.
    thrift::List chunks{Type::kString, {}};
    chunks.Items.reserve(m.Chunks.size());
    for (size_t i = 0; i < m.Chunks.size(); ++i) {
      auto raw = base::Base64Decode(m.Chunks[i]);
      // One bad chunk rejects the whole message; the index in the error tells which one.
      if (!raw.ok()) return Errorf("decode message chunk[{}]: {}", i, base::W(raw.error()));
      chunks.Items.emplace_back(thrift::Binary{std::move(raw).value()});
    }
    f.push_back(Field{20, Type::kList, std::move(chunks)});
  }
  if (!m.RelatedMessageID.empty()) f.push_back(Field{21, Type::kString, m.RelatedMessageID});
  if (m.MessageRelationType != 0) f.push_back(Field{22, Type::kI32, m.MessageRelationType});
  if (m.RelatedMessageServiceCode != 0) {
    f.push_back(Field{24, Type::kI32, m.RelatedMessageServiceCode});
  }
  return f;
}

// ---------------------------------------------------------------------------------------------
// JSON writing

bool IsJSONNumber(std::string_view s) {
  // Walks the JSON number grammar from left to right: optional minus, integer part, optional
  // fraction, optional exponent. The text is a number only if the walk ends exactly at its end, so
  // surrounding blanks, a leading plus and the empty text are all refused.
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    // A leading zero stands alone: for "01" the walk stops at the 1, i is 1 while n is 2, and the
    // result is false.
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    // At least one digit has to follow the point, so "1." is refused; the exponent has the same
    // rule.
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == n;
}

namespace {

// Writes JSON objects straight into a caller's string, placing the commas. A single flag serves
// all nesting levels: Open sets it and Close clears it, which is right for the parent because a
// nested object always follows one of the parent's keys. Arrays are not covered; callers append
// brackets and separators themselves. The string must outlive the writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Open() {
    out_ += '{';
    first_ = true;
  }
  void Close() {
    out_ += '}';
    first_ = false;
  }
  void Key(std::string_view k) {
    // Keys are plain ASCII: one append of ,"key":
    size_t n = out_.size();
    size_t comma = first_ ? 0 : 1;
    // The 3 stands for two quotes and the colon: a first key "id" takes 0 + 2 + 3 = 5 characters.
    out_.resize(n + comma + k.size() + 3);
    char* o = out_.data() + n;
    if (comma) *o++ = ',';
    *o++ = '"';
    std::memcpy(o, k.data(), k.size());
    o += k.size();
    *o++ = '"';
    *o = ':';
    first_ = false;
  }
  // For keys that come from data, such as metadata keys, which may need escaping; Key copies its
  // argument unescaped.
  void EscapedKey(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendString(out_, k);
    out_ += ':';
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    AppendString(out_, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    // The longest int64, the minimum, takes 20 characters, so the conversion cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  // Writes decimal text unquoted and digit for digit, with 0 for an empty text. The key is already
  // in the output when the check fails, so on an error the caller has to discard what was written.
  Error Number(std::string_view k, std::string_view v) {
    Key(k);
    if (v.empty()) {
      out_ += '0';
      return {};
    }
    if (!IsJSONNumber(v)) return Errorf("json: invalid number literal {}", base::Quote(v));
    out_ += v;
    return {};
  }
  Error Float(std::string_view k, double v) {
    Key(k);
    return AppendJSONFloat(out_, v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

Error WriteReaction(Writer& w, const MessageReaction& r) {
  w.Open();
  w.Str("fromUserMid", r.FromUserMID);
  if (Error e = w.Number("atMillis", r.AtMillis)) return e;
  // Always written, as {} when there is neither a predefined nor a paid type.
  w.Key("reactionType");
  w.Open();
  if (r.ReactionType.PredefinedReactionType != 0) {
    w.Int("predefinedReactionType", r.ReactionType.PredefinedReactionType);
  }
  if (const auto& paid = r.ReactionType.PaidReactionType) {
    w.Key("paidReactionType");
    w.Open();
    w.Str("productId", paid->ProductID);
    w.Str("emojiId", paid->EmojiID);
    if (paid->ResourceType != 0) w.Int("resourceType", paid->ResourceType);
    if (paid->Version != 0) w.Int("version", paid->Version);
    w.Close();
  }
  w.Close();
  w.Close();
  return {};
}

}  // namespace

// Writes the shortest text that reads back as the same double. NaN and the infinities have no JSON
// form and are refused before anything is appended.
Error AppendJSONFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    return Errorf("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
  }
  double a = std::fabs(f);
  // Plain notation covers zero and sizes from 1e-6 up to, but not including, 1e21; this also
  // bounds the length, so the 64-byte buffer is enough.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // e-07 becomes e-7, as the encoder of the other side writes it.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-7 the buffer holds "1e-07": the 7 moves over the 0 and the length drops from 5 to 4.
    // Positive exponents start at 21 here and never have a leading zero.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

// Appends the message as one JSON object. id, from, to, toType, createdTime, contentType and
// contentMetadata are always present; the other members appear only when they are set or not zero.
Error AppendMessageJSON(std::string& out, const Message& m) {
  // Everything before this offset belongs to the caller. A failure cuts out back to it, so no
  // half-written object remains.
  size_t start = out.size();
  Writer w(out);
  auto fail = [&](Error e) {
    out.resize(start);
    return e;
  };
  w.Open();
  w.Str("id", m.ID);
  w.Str("from", m.From);
  w.Str("to", m.To);
  w.Int("toType", m.ToType);
  if (m.SessionID != 0) w.Int("sessionId", m.SessionID);
  if (Error e = w.Number("createdTime", m.CreatedTime)) return fail(e);
  // Number would write an empty text as 0, so without this test an unset delivery time would show
  // up as a real zero.
  if (!m.DeliveredTime.empty()) {
    if (Error e = w.Number("deliveredTime", m.DeliveredTime)) return fail(e);
  }
  w.Int("contentType", m.ContentType);
  if (m.HasContent) w.Bool("hasContent", true);
  w.Key("contentMetadata");
  w.Open();
  for (const auto& [k, v] : m.ContentMetadata) {
    w.EscapedKey(k);
    AppendString(out, v);
  }
  w.Close();
  if (!m.Text.empty()) w.Str("text", m.Text);
  if (m.Location) {
    w.Key("location");
    w.Open();
    w.Str("title", m.Location->Title);
    w.Str("address", m.Location->Address);
    if (Error e = w.Float("latitude", m.Location->Latitude)) return fail(e);
    if (Error e = w.Float("longitude", m.Location->Longitude)) return fail(e);
    w.Close();
  }
  if (!m.Chunks.empty()) {
    w.Key("chunks");
    out += '[';
    for (size_t i = 0; i < m.Chunks.size(); ++i) {
      if (i) out += ',';
      AppendString(out, m.Chunks[i]);
    }
    out += ']';
  }
  if (!m.RelatedMessageID.empty()) w.Str("relatedMessageId", m.RelatedMessageID);
  if (m.MessageRelationType != 0) w.Int("messageRelationType", m.MessageRelationType);
  if (m.RelatedMessageServiceCode != 0) {
    w.Int("relatedMessageServiceCode", m.RelatedMessageServiceCode);
  }
  if (!m.Reactions.empty()) {
    w.Key("reactions");
    out += '[';
    for (size_t i = 0; i < m.Reactions.size(); ++i) {
      if (i) out += ',';
      // Each element gets its own writer on the same string; its output follows the comma appended
      // above.
      Writer rw(out);
      if (Error e = WriteReaction(rw, m.Reactions[i])) return fail(e);
    }
    out += ']';
  }
  w.Close();
  return {};
}

Result<std::string> MessageJSON(const Message& m) {
  std::string out;
  out.reserve(256 + m.Text.size());
  if (Error e = AppendMessageJSON(out, m)) return e;
  return out;
}

// ---------------------------------------------------------------------------------------------
// JSON reading

namespace {

// What a JSON value is called in a type mismatch.
std::string Describe(RawValue v) {
  switch (v.kind()) {
    case JsonKind::kString:
      return "string";
    case JsonKind::kNumber:
      return fmt::format("number {}", v.text);
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
    case JsonKind::kNull:
      return "null";
  }
  return "value";
}

// where names the JSON member and type the expected type; both appear only in the error text.
Error Mismatch(RawValue v, std::string_view where, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", Describe(v), where, type);
}

// Each reader leaves its target unchanged on null, as the other side's decoder does.
Error ReadString(RawValue v, std::string_view where, std::string& out) {
  if (v.isNull()) return {};
  if (v.kind() != JsonKind::kString) return Mismatch(v, where, "string");
  out = base::DecodeJsonString(v);
  return {};
}

Error ReadBool(RawValue v, std::string_view where, bool& out) {
  if (v.isNull()) return {};
  if (v.kind() != JsonKind::kBool) return Mismatch(v, where, "bool");
  out = v.text == "true";
  return {};
}

// Reads an integer that must fit the target's own type: 2147483648 is a mismatch for a 32-bit
// field but fine for a 64-bit one. The target is assigned only after every check has passed.
template <class Int>
Error ReadInt(RawValue v, std::string_view where, Int& out) {
  if (v.isNull()) return {};
  int64_t n = 0;
  if (v.kind() != JsonKind::kNumber || !base::ParseJsonInt64(v, &n) ||
      n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
    return Mismatch(v, where, sizeof(Int) == 8 ? "int64" : "int32");
  }
  out = static_cast<Int>(n);
  return {};
}

Error ReadFloat(RawValue v, std::string_view where, double& out) {
  if (v.isNull()) return {};
  if (v.kind() != JsonKind::kNumber) return Mismatch(v, where, "float64");
  double d = 0;
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  // A number too large for a double, such as 1e400, is reported as a mismatch rather than stored
  // as infinity.
  if (r.ec != std::errc() || !std::isfinite(d)) return Mismatch(v, where, "float64");
  out = d;
  return {};
}

// A decimal-string field: a number's text as it stands, or a string holding a number.
Error ReadDecimal(RawValue v, std::string_view where, std::string& out) {
  if (v.isNull()) return {};
  if (v.kind() == JsonKind::kNumber) {
    // Keeping the literal text loses no digits: 1.50 stays "1.50".
    out = std::string(v.text);
    return {};
  }
  if (v.kind() == JsonKind::kString) {
    std::string s = base::DecodeJsonString(v);
    // The empty string is not a number either, so "" is an error here, whereas null leaves the
    // field as it was.
    if (!IsJSONNumber(s)) {
      return Errorf("json: invalid number literal, trying to unmarshal {} into Number",
                    base::Quote(v.text));
    }
    out = std::move(s);
    return {};
  }
  return Mismatch(v, where, "Number");
}

// Refuses null as well, so callers deal with null before they hand a value to one of the object
// readers.
Error ReadObject(RawValue v, std::string_view type) {
  if (v.kind() != JsonKind::kObject) {
    return Errorf("json: cannot unmarshal {} into value of type {}", Describe(v), type);
  }
  return {};
}

Error ReadLocation(RawValue v, MessageLocation& loc) {
  FV_TRY(ReadObject(v, "line.MessageLocation"));
  // Members with other names are passed over without an error; the other object readers do the
  // same.
  for (const base::RawMember& m : base::ObjectMembers(v)) {
    if (m.key == "title") {
      FV_TRY(ReadString(m.value, "MessageLocation.title", loc.Title));
    } else if (m.key == "address") {
      FV_TRY(ReadString(m.value, "MessageLocation.address", loc.Address));
    } else if (m.key == "latitude") {
      FV_TRY(ReadFloat(m.value, "MessageLocation.latitude", loc.Latitude));
    } else if (m.key == "longitude") {
      FV_TRY(ReadFloat(m.value, "MessageLocation.longitude", loc.Longitude));
    }
  }
  return {};
}

Error ReadPaid(RawValue v, line::PaidReactionType& p) {
  FV_TRY(ReadObject(v, "line.PaidReactionType"));
  for (const base::RawMember& m : base::ObjectMembers(v)) {
    if (m.key == "productId") {
      FV_TRY(ReadString(m.value, "PaidReactionType.productId", p.ProductID));
    } else if (m.key == "emojiId") {
      FV_TRY(ReadString(m.value, "PaidReactionType.emojiId", p.EmojiID));
    } else if (m.key == "resourceType") {
      FV_TRY(ReadInt(m.value, "PaidReactionType.resourceType", p.ResourceType));
    } else if (m.key == "version") {
      // More lenient than the members above: version may be a number or a string holding one, and
      // anything unusable, null included, becomes 0 instead of failing the message.
      FlexInt f = ParseFlexInt(m.value);
      p.Version = f.Set ? f.Val : 0;
    }
  }
  return {};
}

Error ReadReactionType(RawValue v, ReactionType& rt) {
  FV_TRY(ReadObject(v, "line.ReactionType"));
  for (const base::RawMember& m : base::ObjectMembers(v)) {
    if (m.key == "predefinedReactionType") {
      FV_TRY(ReadInt(m.value, "ReactionType.predefinedReactionType", rt.PredefinedReactionType));
    } else if (m.key == "paidReactionType") {
      if (m.value.isNull()) {
        rt.PaidReactionType.reset();
        continue;
      }
      // Starts from the value read so far, so a repeated member updates only what it mentions. The
      // optional is replaced only after the whole object has been read.
      line::PaidReactionType p = rt.PaidReactionType.value_or(line::PaidReactionType{});
      FV_TRY(ReadPaid(m.value, p));
      rt.PaidReactionType = std::move(p);
    }
  }
  return {};
}

Error ReadReaction(RawValue v, MessageReaction& r) {
  FV_TRY(ReadObject(v, "line.MessageReaction"));
  for (const base::RawMember& m : base::ObjectMembers(v)) {
    if (m.key == "fromUserMid") {
      FV_TRY(ReadString(m.value, "MessageReaction.fromUserMid", r.FromUserMID));
    } else if (m.key == "atMillis") {
      FV_TRY(ReadDecimal(m.value, "MessageReaction.atMillis", r.AtMillis));
    } else if (m.key == "reactionType") {
      if (m.value.isNull()) continue;
      FV_TRY(ReadReactionType(m.value, r.ReactionType));
    }
  }
  return {};
}

// Fills msg from a JSON object, with the names AppendMessageJSON writes. Absent members leave
// their fields alone. Null does the same for plain fields, but empties contentMetadata, location,
// chunks and reactions. The first member of a wrong type ends the reading, with the earlier ones
// already stored in msg.
Error ReadMessage(RawValue v, Message& msg) {
  FV_TRY(ReadObject(v, "line.Message"));
  for (const base::RawMember& m : base::ObjectMembers(v)) {
    const std::string& k = m.key;
    RawValue val = m.value;
    if (k == "id") {
      FV_TRY(ReadString(val, "Message.id", msg.ID));
    } else if (k == "from") {
      FV_TRY(ReadString(val, "Message.from", msg.From));
    } else if (k == "to") {
      FV_TRY(ReadString(val, "Message.to", msg.To));
    } else if (k == "toType") {
      FV_TRY(ReadInt(val, "Message.toType", msg.ToType));
    } else if (k == "sessionId") {
      FV_TRY(ReadInt(val, "Message.sessionId", msg.SessionID));
    } else if (k == "createdTime") {
      FV_TRY(ReadDecimal(val, "Message.createdTime", msg.CreatedTime));
    } else if (k == "deliveredTime") {
      FV_TRY(ReadDecimal(val, "Message.deliveredTime", msg.DeliveredTime));
    } else if (k == "contentType") {
      FV_TRY(ReadInt(val, "Message.contentType", msg.ContentType));
    } else if (k == "hasContent") {
      FV_TRY(ReadBool(val, "Message.hasContent", msg.HasContent));
    } else if (k == "contentMetadata") {
      if (val.isNull()) {
        msg.ContentMetadata.clear();
        continue;
      }
      if (val.kind() != JsonKind::kObject) {
        return Mismatch(val, "Message.contentMetadata", "map[string]string");
      }
      // Collected aside and then swapped in, so a repeated contentMetadata replaces the earlier
      // map instead of merging with it. A null value inside the map becomes an empty string,
      // because ReadString leaves s untouched.
      std::map<std::string, std::string> meta;
      for (const base::RawMember& e : base::ObjectMembers(val)) {
        std::string s;
        FV_TRY(ReadString(e.value, "Message.contentMetadata", s));
        meta[e.key] = std::move(s);
      }
      msg.ContentMetadata = std::move(meta);
    } else if (k == "text") {
      FV_TRY(ReadString(val, "Message.text", msg.Text));
    } else if (k == "location") {
      if (val.isNull()) {
        msg.Location.reset();
        continue;
      }
      // Unlike the collections, a repeated location merges: a title read earlier survives if the
      // later object has none.
      MessageLocation loc = msg.Location.value_or(MessageLocation{});
      FV_TRY(ReadLocation(val, loc));
      msg.Location = std::move(loc);
    } else if (k == "chunks") {
      if (val.isNull()) {
        msg.Chunks.clear();
        continue;
      }
      if (val.kind() != JsonKind::kArray) return Mismatch(val, "Message.chunks", "[]string");
      std::vector<std::string> chunks;
      for (RawValue item : base::ArrayElements(val)) {
        std::string s;
        // A null item leaves s empty and is still added, so the chunk positions hold.
        FV_TRY(ReadString(item, "Message.chunks", s));
        chunks.push_back(std::move(s));
      }
      msg.Chunks = std::move(chunks);
    } else if (k == "relatedMessageId") {
      FV_TRY(ReadString(val, "Message.relatedMessageId", msg.RelatedMessageID));
    } else if (k == "messageRelationType") {
      FV_TRY(ReadInt(val, "Message.messageRelationType", msg.MessageRelationType));
    } else if (k == "relatedMessageServiceCode") {
      FV_TRY(ReadInt(val, "Message.relatedMessageServiceCode", msg.RelatedMessageServiceCode));
    } else if (k == "reactions") {
      if (val.isNull()) {
        msg.Reactions.clear();
        continue;
      }
      if (val.kind() != JsonKind::kArray) {
        return Mismatch(val, "Message.reactions", "[]line.MessageReaction");
      }
      std::vector<MessageReaction> reactions;
      for (RawValue item : base::ArrayElements(val)) {
        MessageReaction r;
        // A null item still counts and adds a default reaction.
        if (!item.isNull()) FV_TRY(ReadReaction(item, r));
        reactions.push_back(std::move(r));
      }
      msg.Reactions = std::move(reactions);
    }
  }
  return {};
}

}  // namespace

// Accepts 12 and "12" alike. It reports no error: any other kind of value, or a number that does
// not fit int64, comes back with Set false, and the caller picks the fallback, as ReadPaid does.
FlexInt ParseFlexInt(RawValue value) {
  FlexInt f;
  if (value.kind() == JsonKind::kNumber) {
    int64_t n = 0;
    if (base::ParseJsonInt64(value, &n)) f = FlexInt{n, true};
    return f;
  }
  if (value.kind() == JsonKind::kString) {
    std::string s = base::DecodeJsonString(value);
    int64_t n = 0;
    if (text::ParseDecimal(s, &n)) f = FlexInt{n, true};
  }
  return f;
}

// Null gives a default message rather than an error. The value is not validated here;
// MessageFromJSON does that before calling.
Result<Message> MessageFromJSONValue(RawValue value) {
  Message m;
  if (value.isNull()) return m;
  FV_TRY(ReadMessage(value, m));
  return m;
}

// Answers from the fields alone, without writing any JSON. A new text, decimal or floating-point
// field in the JSON form needs its own check here, otherwise the answer may be yes for a message
// that comes back changed.
bool MessageJSONRoundTrips(const Message& m) {
  auto utf8 = [](const std::string& s) { return base::IsValidUTF8(s); };
  // Written as 0 when empty, so they would come back as "0"; not written when no number.
  if (!IsJSONNumber(m.CreatedTime)) return false;
  // Empty is fine for this one, because the writer then leaves the member out and it reads back as
  // empty.
  if (!m.DeliveredTime.empty() && !IsJSONNumber(m.DeliveredTime)) return false;
  if (!utf8(m.ID) || !utf8(m.From) || !utf8(m.To) || !utf8(m.Text) || !utf8(m.RelatedMessageID))
    return false;
  for (const auto& [k, v] : m.ContentMetadata) {
    // Two keys that differ only in invalid bytes would also merge into one.
    if (!utf8(k) || !utf8(v)) return false;
  }
  // A coordinate that is not finite would make the writer fail, so there would be no JSON to read
  // back.
  if (m.Location && (!utf8(m.Location->Title) || !utf8(m.Location->Address) ||
                     !std::isfinite(m.Location->Latitude) || !std::isfinite(m.Location->Longitude)))
    return false;
  for (const std::string& c : m.Chunks) {
    if (!utf8(c)) return false;
  }
  for (const MessageReaction& r : m.Reactions) {
    // An empty atMillis fails this test, by the same rule as createdTime: it would return as "0".
    if (!IsJSONNumber(r.AtMillis) || !utf8(r.FromUserMID)) return false;
    if (const auto& paid = r.ReactionType.PaidReactionType) {
      if (!utf8(paid->ProductID) || !utf8(paid->EmojiID)) return false;
    }
  }
  return true;
}

Result<Message> MessageFromJSON(std::string_view text) {
  // Has to come first: the readers walk the members without checking the syntax again.
  FV_TRY(base::ValidateJson(text));
  return MessageFromJSONValue(base::TrimmedValue(text));
}

}  // namespace ferrovane::line
