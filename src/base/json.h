// JSON helpers shared by every module that reads or writes JSON.
//
// Writing: two variants of one writer over nlohmann values (members in the value's own order, so
// ordered_json keeps a record's declared order and json sorts map keys by bytes):
//   - the host channel: compact; "<", ">", "&" unescaped; invalid UTF-8 becomes \ufffd; U+2028 and
//     U+2029 escaped;
//   - state.json: two-blank indent, "<", ">", "&" written as \u003c, \u003e, \u0026.
// Reading: a small validating scanner that keeps raw value texts byte for byte (request ids and
// params travel raw), plus decoders for the scalar tokens it finds. Error texts follow Go's
// encoding/json descriptions, which the host sees inside "BAD_PARAMS" and "state.json: " messages.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ferrovane::base {

enum class JsonStyle {
  kChannel,  // compact, no HTML escapes
  kState,    // two-blank indent, HTML escapes
};

void AppendJson(std::string& out, const nlohmann::json& v, JsonStyle style);
void AppendJson(std::string& out, const nlohmann::ordered_json& v, JsonStyle style);
std::string DumpJson(const nlohmann::json& v, JsonStyle style);
std::string DumpJson(const nlohmann::ordered_json& v, JsonStyle style);

// Appends s as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s, bool escapeHTML);

// Replaces every byte that does not start a valid UTF-8 sequence by U+FFFD (as Go's decoder does
// inside strings). Returns s unchanged when it is valid.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Go's nesting limit for decoding.
inline constexpr int kMaxJsonDepth = 10000;

// The kind of a raw JSON value, from its first byte.
enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };
const char* JsonKindName(JsonKind k);  // "null", "bool", "number", "string", "array", "object"

// Checks that text holds exactly one JSON value, white space around it allowed. The failure texts
// are Go's ("unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "exceeded max depth", ...).
Error ValidateJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// Text with the white space outside strings removed. text must be valid JSON.
std::string CompactJson(std::string_view text);

// A value of a JSON text that is known to be valid (ValidateJson), without surrounding blanks.
struct RawValue {
  std::string_view text;
  JsonKind kind() const;
  bool isNull() const { return kind() == JsonKind::kNull; }
};

struct RawMember {
  std::string key;  // decoded
  RawValue value;
};

// The value of a valid JSON text with the surrounding white space removed.
RawValue TrimmedValue(std::string_view validText);
// The members of a valid JSON object value, in order (duplicates kept). Requires kind kObject.
std::vector<RawMember> ObjectMembers(RawValue object);
// The elements of a valid JSON array value. Requires kind kArray.
std::vector<RawValue> ArrayElements(RawValue array);

// Decodes a valid string token; invalid UTF-8 and lone surrogates become U+FFFD.
std::string DecodeJsonString(RawValue s);
// The same, appended to out; out's buffer is reallocated at most once, before anything is written.
void DecodeJsonStringInto(RawValue s, std::string& out);

// A number token as a 64-bit integer: fails when it has a fraction or exponent or is out of range.
bool ParseJsonInt64(RawValue number, int64_t* out);

}  // namespace ferrovane::base
