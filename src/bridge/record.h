// Decoding a JSON object into a record: the record names its members with typed targets; members
// it does not name are ignored, absent ones and JSON nulls leave the target at its zero value, and
// a member of the wrong JSON type fails with a description of what was found and expected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/wipe.h"

namespace ferrovane::bridge {

class RecordDecoder {
 public:
  // `what` names the record in failure texts ("params", "state").
  explicit RecordDecoder(std::string what) : what_(std::move(what)) {}

  RecordDecoder& Str(std::string key, std::string* out);
  // A string decoded straight into out's own buffer, so that no temporary copy is left behind.
  RecordDecoder& Secret(std::string key, base::SecretText* out);
  RecordDecoder& Int64(std::string key, int64_t* out);
  RecordDecoder& Bool(std::string key, bool* out);
  RecordDecoder& OptBool(std::string key, std::optional<bool>* out);
  RecordDecoder& StrList(std::string key, std::vector<std::string>* out);
  RecordDecoder& StrMap(std::string key, std::map<std::string, std::string>* out);
  // A member decoded by fn (never called for a JSON null).
  RecordDecoder& Custom(std::string key, std::function<base::Error(base::RawValue)> fn);

  // Decodes a JSON text that must be valid and hold an object or null; fails otherwise.
  base::Error Decode(std::string_view text) const;
  // As Decode for a value already known to be valid.
  base::Error DecodeValue(base::RawValue v) const;

  // "json: cannot unmarshal <found> into field "<key>" of type <type>".
  static base::Error TypeError(std::string_view found, std::string_view key, std::string_view type);

 private:
  std::string what_;
  std::map<std::string, std::function<base::Error(base::RawValue)>> fields_;
};

}  // namespace ferrovane::bridge
