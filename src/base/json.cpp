/*
 * Writes, validates and picks apart JSON text. Output goes through the recursive Write, which
 * serves both nlohmann object types and leaves strings and floats to their own writers. For input,
 * ValidateJson checks the whole grammar first; the slicing functions after it find token ends with
 * light scans that assume valid text. Those slices are views into the caller's buffer, so the
 * buffer must outlive them, and strings are decoded only when asked for, apart from object keys.
 */
#include "base/json.h"

#include <cstring>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace ferrovane::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no such numbers
    return;
  }
  // Go's rule: the shortest digits that read back as f, written as a plain decimal between 1e-6
  // and 1e21 and in exponent form outside.
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back exactly, always
  // with an exponent. 1234.5 becomes "1.2345e+03", which is taken apart into the digits "12345"
  // and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi needs terminated text, hence the temporary string; it also accepts the leading '+'.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  double a = std::fabs(f);
  if (neg) out += '-';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent is printed as a number, which drops the padding zero of to_chars: "1e-07" comes
    // out as 1e-7.
    out += exp < 0 ? "e-" : "e+";
    fmt::format_to(std::back_inserter(out), "{}", exp < 0 ? -exp : exp);
    return;
  }
  // The sign has already been written, so negative zero comes out as "-0".
  if (digits == "0") {
    out += '0';
    return;
  }
  // Three layouts follow. 0.00012 has digits "12" and point -3, giving "0." plus three zeros plus
  // "12". 5000 has digits "5" and point 4, so three zeros are added. 1234.5 has point 4 inside its
  // five digits, so the dot goes between them.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

void Indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Recurses once per nesting level, so very deep values use a matching amount of call stack.
// Members come out in the container's own order: sorted by key for json, in insertion order for
// ordered_json. kState turns on both the two-space indentation and the HTML escapes; other styles
// get neither.
template <class J>
void Write(std::string& out, const J& v, JsonStyle style, int depth) {
  const bool pretty = style == JsonStyle::kState;
  const bool html = style == JsonStyle::kState;
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
    case nlohmann::detail::value_t::binary:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>(), html);
      return;
    case nlohmann::detail::value_t::array: {
      // Returning early keeps an empty container on one line in the indented style too.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) Indent(out, depth + 1);
        Write(out, e, style, depth + 1);
      }
      if (pretty) Indent(out, depth);
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) Indent(out, depth + 1);
        AppendJsonString(out, it.key(), html);
        out += pretty ? ": " : ":";
        Write(out, it.value(), style, depth + 1);
      }
      if (pretty) Indent(out, depth);
      out += '}';
      return;
    }
  }
  out += "null";
}

// Go's quoteChar: how a byte is shown in a syntax error.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled by hand because Quote escapes for double quotes: it would
  // leave ' bare and turn " into \".
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as a code point, not as part of a UTF-8 sequence, so 0xE9 is shown as 'é'.
  // Quote supplies the escapes and its outer double quotes are cut off.
  AppendRune(rune, c);
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Running off the end is recognised here, which lets scanners pass an index at or past the end
// with an empty context.
Error SyntaxError(std::string_view text, size_t i, std::string_view context) {
  if (i >= text.size()) return Error::New("unexpected end of JSON input");
  return Error::New(fmt::format("invalid character {} {}", QuoteChar(text[i]), context));
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Scans a string token starting at text[i] == '"'; i ends after the closing quote.
Error ScanString(std::string_view text, size_t& i) {
  // Checks control bytes and escapes but not UTF-8 validity or surrogate pairing; those are dealt
  // with when the string is decoded.
  ++i;
  for (;;) {
    if (i >= text.size()) return SyntaxError(text, i, "");
    unsigned char c = text[i];
    if (c == '"') {
      ++i;
      return {};
    }
    if (c < 0x20) return SyntaxError(text, i, "in string literal");
    if (c == '\\') {
      ++i;
      if (i >= text.size()) return SyntaxError(text, i, "");
      char e = text[i];
      if (e == 'u') {
        // The loop stops on the fourth hex digit, and the shared increment at the bottom steps
        // past it, as it does for one-letter escapes.
        for (int k = 0; k < 4; ++k) {
          ++i;
          if (i >= text.size()) return SyntaxError(text, i, "");
          if (!IsHex(text[i])) return SyntaxError(text, i, "in \\u hexadecimal character escape");
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return SyntaxError(text, i, "in string escape code");
      }
    }
    ++i;
  }
}

// Expects text[i] to be '-' or a digit. On success i stands on the first character that is not
// part of the number.
Error ScanNumber(std::string_view text, size_t& i) {
  const size_t n = text.size();
  if (text[i] == '-') {
    ++i;
    if (i >= n) return SyntaxError(text, i, "");
    if (!IsDigit(text[i])) return SyntaxError(text, i, "in numeric literal");
  }
  // A leading zero ends the integer part, so in "012" the scan stops at '1' and the caller rejects
  // that as text after the value.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n) return SyntaxError(text, i, "");
    if (!IsDigit(text[i])) return SyntaxError(text, i, "after decimal point in numeric literal");
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n) return SyntaxError(text, i, "");
    if (!IsDigit(text[i])) return SyntaxError(text, i, "in exponent of numeric literal");
    while (i < n && IsDigit(text[i])) ++i;
  }
  return {};
}

Error ScanLiteral(std::string_view text, size_t& i, std::string_view word) {
  // Starts at 1 because the caller chose the word by its first letter. "trux" fails at 'x',
  // expecting 'e', while "tru" counts as unexpected end.
  for (size_t k = 1; k < word.size(); ++k) {
    size_t at = i + k;
    if (at >= text.size()) return SyntaxError(text, at, "");
    if (text[at] != word[k]) {
      return SyntaxError(text, at,
                         fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k])));
    }
  }
  i += word.size();
  return {};
}

void SkipWS(std::string_view text, size_t& i) {
  while (i < text.size() && IsWS(text[i])) ++i;
}

// End of the string token that starts at i (valid input).
size_t StringEnd(std::string_view text, size_t i) {
  // A quote ends the string unless an odd number of backslashes stands right before it; memchr
  // finds the quotes of long texts (base64 chunks, message texts) quickly.
  ++i;
  while (i < text.size()) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (!q) return text.size();
    size_t pos = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    // In "a\"b" the middle quote follows one backslash and is part of the text. After two
    // backslashes, which stand for one literal backslash, the quote does close the string.
    // Counting stops at i, so the opening quote is not crossed.
    size_t slashes = 0;
    while (pos - slashes > i && text[pos - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return pos + 1;
    i = pos + 1;
  }
  return text.size();
}

// End of the value that starts at i (valid input).
size_t ValueEnd(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '"') return StringEnd(text, i);
  if (c == '{' || c == '[') {
    // One counter covers both bracket kinds, which is enough when the input is known to be
    // balanced. Strings are jumped over whole so that brackets inside them are not counted.
    int depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  // Numbers and literals have no closing mark, so they run up to white space, a comma or a closing
  // bracket.
  while (i < text.size() && !IsWS(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
    ++i;
  return i;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Four hex digits at s[i..i+4), or -1.
int32_t GetU4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t r = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (!IsHex(s[i + k])) return -1;
    r = r * 16 + HexVal(s[i + k]);
  }
  return r;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  // Bytes from start to i are waiting to be copied unchanged. A branch that writes an escape first
  // flushes them and then moves start past the escaped input, so long plain runs are appended in
  // one go.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    if (b < 0x80) {
      bool safe =
          b >= 0x20 && b != '"' && b != '\\' && !(escapeHTML && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    size_t len;
    uint32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    // JSON allows these two line separators, but older JavaScript ends a line at them, so they are
    // escaped whatever escapeHTML says. The last hex digit, 8 or 9, comes from the rune.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendJson(std::string& out, const nlohmann::json& v, JsonStyle style) {
  Write(out, v, style, 0);
}
void AppendJson(std::string& out, const nlohmann::ordered_json& v, JsonStyle style) {
  Write(out, v, style, 0);
}
std::string DumpJson(const nlohmann::json& v, JsonStyle style) {
  std::string out;
  Write(out, v, style, 0);
  return out;
}
std::string DumpJson(const nlohmann::ordered_json& v, JsonStyle style) {
  std::string out;
  Write(out, v, style, 0);
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t r = DecodeRune(s, i, &len);
    // The length test matters: a correctly encoded U+FFFD returns the same rune with length 3 and
    // is valid.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

namespace {
// Appends the UTF-8 sequence at s[i], or U+FFFD for a byte that does not start a valid one;
// returns the index after it.
size_t AppendValidRune(std::string& out, std::string_view s, size_t i) {
  size_t len;
  uint32_t r = DecodeRune(s, i, &len);
  if (r == 0xFFFD && len == 1) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(s.substr(i, len));
  }
  return i + len;
}
}  // namespace

// Bad bytes are replaced one by one, so a run of three gives three U+FFFD and the result may be
// longer than the input.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    i = AppendValidRune(out, s, i);
  }
  return out;
}

const char* JsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

// Keeps open brackets on an explicit stack instead of recursing, so nesting costs heap memory and
// not call stack. The outer loop reads the start of a value and the inner one deals with what
// follows a finished value. For {"a":[1]} the outer loop passes '{' with its key, then '[', then
// 1; the inner loop pops ']' and '}' and finds the stack empty.
Error ValidateJson(std::string_view text, int maxDepth) {
  std::vector<char> stack;
  size_t i = 0;
  SkipWS(text, i);
  const size_t n = text.size();
  for (;;) {
    // A value starts at i.
    if (i >= n) return SyntaxError(text, i, "");
    char c = text[i];
    bool container = false;
    if (c == '{' || c == '[') {
      stack.push_back(c);
      // Checked right after the push, so with maxDepth 2 the third open bracket fails, even if
      // that container is empty.
      if (static_cast<int>(stack.size()) > maxDepth) return Error::New("exceeded max depth");
      ++i;
      SkipWS(text, i);
      if (c == '{') {
        // An empty container is already a complete value, so it falls through to the inner loop; a
        // non-empty one goes back for its first value.
        if (i < n && text[i] == '}') {
          ++i;
          stack.pop_back();
        } else {
          if (i >= n || text[i] != '"')
            return SyntaxError(text, i, "looking for beginning of object key string");
          FV_TRY(ScanString(text, i));
          SkipWS(text, i);
          if (i >= n || text[i] != ':') return SyntaxError(text, i, "after object key");
          ++i;
          SkipWS(text, i);
          container = true;
        }
      } else {
        if (i < n && text[i] == ']') {
          ++i;
          stack.pop_back();
        } else {
          container = true;
        }
      }
      if (container) continue;  // the first member's value or the first element
    } else if (c == '"') {
      FV_TRY(ScanString(text, i));
    } else if (c == '-' || IsDigit(c)) {
      FV_TRY(ScanNumber(text, i));
    } else if (c == 't') {
      FV_TRY(ScanLiteral(text, i, "true"));
    } else if (c == 'f') {
      FV_TRY(ScanLiteral(text, i, "false"));
    } else if (c == 'n') {
      FV_TRY(ScanLiteral(text, i, "null"));
    } else {
      return SyntaxError(text, i, "looking for beginning of value");
    }
    // After a complete value: close containers or move to the next member or element.
    for (;;) {
      SkipWS(text, i);
      // An empty stack means the top-level value is finished, and only white space may follow it.
      if (stack.empty()) {
        if (i < n) return SyntaxError(text, i, "after top-level value");
        return {};
      }
      if (i >= n) return SyntaxError(text, i, "");
      char top = stack.back();
      char d = text[i];
      if (top == '{') {
        if (d == '}') {
          ++i;
          stack.pop_back();
          continue;
        }
        if (d != ',') return SyntaxError(text, i, "after object key:value pair");
        ++i;
        SkipWS(text, i);
        if (i >= n || text[i] != '"')
          return SyntaxError(text, i, "looking for beginning of object key string");
        FV_TRY(ScanString(text, i));
        SkipWS(text, i);
        if (i >= n || text[i] != ':') return SyntaxError(text, i, "after object key");
        ++i;
        SkipWS(text, i);
        // Leaves the inner loop with i at the next value. No closing bracket is accepted there, so
        // a trailing comma as in [1,] fails with "looking for beginning of value".
        break;
      }
      if (d == ']') {
        ++i;
        stack.pop_back();
        continue;
      }
      if (d != ',') return SyntaxError(text, i, "after array element");
      ++i;
      SkipWS(text, i);
      break;
    }
  }
}

// Expects valid JSON. String tokens are copied whole, so spaces inside them survive and escapes
// stay as written.
std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      size_t end = StringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (!IsWS(c)) out += c;
    ++i;
  }
  return out;
}

// Decided by the first byte alone, so the text must have no leading white space, which would count
// as a number. Empty text counts as null.
JsonKind RawValue::kind() const {
  if (text.empty()) return JsonKind::kNull;
  switch (text[0]) {
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case '"':
      return JsonKind::kString;
    case 't':
    case 'f':
      return JsonKind::kBool;
    case 'n':
      return JsonKind::kNull;
    default:
      return JsonKind::kNumber;
  }
}

RawValue TrimmedValue(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsWS(text[b])) ++b;
  while (e > b && IsWS(text[e - 1])) --e;
  return RawValue{text.substr(b, e - b)};
}

// Expects a valid object with '{' at index 0. Members keep their order in the text and duplicate
// keys are all returned, so choosing between them is up to the caller. Keys are decoded copies,
// while values stay raw views.
std::vector<RawMember> ObjectMembers(RawValue object) {
  std::vector<RawMember> members;
  std::string_view t = object.text;
  size_t i = 1;
  for (;;) {
    SkipWS(t, i);
    if (i >= t.size() || t[i] == '}') break;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    size_t kend = StringEnd(t, i);
    RawMember m;
    m.key = DecodeJsonString(RawValue{t.substr(i, kend - i)});
    i = kend;
    SkipWS(t, i);
    ++i;  // ':'
    SkipWS(t, i);
    size_t vend = ValueEnd(t, i);
    m.value = RawValue{t.substr(i, vend - i)};
    i = vend;
    members.push_back(std::move(m));
  }
  return members;
}

// Splits one level only: [1,[2,3]] gives the raw values 1 and [2,3]. As with objects, the input
// must be valid.
std::vector<RawValue> ArrayElements(RawValue array) {
  std::vector<RawValue> out;
  std::string_view t = array.text;
  size_t i = 1;
  for (;;) {
    SkipWS(t, i);
    if (i >= t.size() || t[i] == ']') break;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    size_t vend = ValueEnd(t, i);
    out.push_back(RawValue{t.substr(i, vend - i)});
    i = vend;
  }
  return out;
}

std::string DecodeJsonString(RawValue raw) {
  std::string out;
  DecodeJsonStringInto(raw, out);
  return out;
}

// Appends to out without clearing it, so text from several tokens can be collected in one string.
void DecodeJsonStringInto(RawValue raw, std::string& out) {
  std::string_view s = raw.text;
  if (s.size() >= 2) s = s.substr(1, s.size() - 2);
  // For valid UTF-8 the decoded text is never longer than the raw one: the buffer grows at most
  // once, here.
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // A backslash that is the very last byte has nothing to escape and is copied as plain text
    // further down.
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int32_t r = GetU4(s, i);
          // i already stands after the 'u', so whatever follows a malformed escape is decoded as
          // ordinary text after the replacement character.
          if (r < 0) {
            out += "\xEF\xBF\xBD";
            break;
          }
          i += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            int32_t r2 = -1;
            if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u')
              r2 = GetU4(s, i + 2);
            if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              i += 6;
            } else {
              // A lone surrogate becomes U+FFFD. An escape after it is not consumed and is decoded
              // on its own in the next round.
              r = 0xFFFD;
            }
          }
          AppendRune(out, static_cast<uint32_t>(r));
          break;
        }
        default:  // '"', '\\', '/'
          out += e;
      }
      continue;
    }
    if (c < 0x80) {
      // Runs of plain ASCII (ids, base64 chunks) are copied at once.
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '\\') ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    i = AppendValidRune(out, s, i);
  }
}

// Numbers written with a fraction or exponent are refused even when their value is whole, such as
// 1.0 or 1e3. Empty text and values beyond int64_t fail too. *out is meaningful only when true is
// returned, since a parse that stops halfway may already have written it.
bool ParseJsonInt64(RawValue number, int64_t* out) {
  std::string_view t = number.text;
  for (char c : t) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  auto res = std::from_chars(t.data(), t.data() + t.size(), *out);
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

}  // namespace ferrovane::base
