/*
 * Each registering method stores a closure under a member name and returns the decoder for
 * chaining; decoding then walks the object once and hands every named member to its closure. The
 * closures hold plain pointers to the caller's targets, so these must outlive the last decoding.
 * Registering a name again replaces its earlier target.
 */
#include "bridge/record.h"

#include <fmt/format.h>

#include "base/format.h"

namespace ferrovane::bridge {

using base::JsonKind;
using base::RawValue;

base::Error RecordDecoder::TypeError(std::string_view found, std::string_view key,
                                     std::string_view type) {
  return base::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", found,
                                      base::Quote(key), type));
}

namespace {

// The JSON type found where another was expected.
std::string Found(RawValue v) {
  return base::JsonKindName(v.kind());
}

}  // namespace

RecordDecoder& RecordDecoder::Str(std::string key, std::string* out) {
  // The key is copied into the closure because the failure text needs it long after this call has
  // returned.
  fields_[key] = [key, out](RawValue v) -> base::Error {
    if (v.kind() != JsonKind::kString) return TypeError(Found(v), key, "string");
    *out = base::DecodeJsonString(v);
    return {};
  };
  return *this;
}

RecordDecoder& RecordDecoder::Secret(std::string key, base::SecretText* out) {
  fields_[key] = [key, out](RawValue v) -> base::Error {
    if (v.kind() != JsonKind::kString) return TypeError(Found(v), key, "string");
    // Reached only once the type is right, so a member of the wrong type leaves the former secret
    // in place.
    out->Wipe();
    // Room for the worst case (every byte replaced by U+FFFD), so the buffer never moves.
    out->Reserve(3 * v.text.size() + 1);
    base::DecodeJsonStringInto(v, out->Buffer());
    return {};
  };
  return *this;
}

RecordDecoder& RecordDecoder::Int64(std::string key, int64_t* out) {
  fields_[key] = [key, out](RawValue v) -> base::Error {
    if (v.kind() != JsonKind::kNumber) return TypeError(Found(v), key, "int64");
    // The kind is right but the value is not accepted as an int64; the message then quotes the
    // number itself, since its kind alone would not explain the failure.
    if (!base::ParseJsonInt64(v, out)) {
      return TypeError(fmt::format("number {}", v.text), key, "int64");
    }
    return {};
  };
  return *this;
}

RecordDecoder& RecordDecoder::Bool(std::string key, bool* out) {
  fields_[key] = [key, out](RawValue v) -> base::Error {
    // Past this check the text is either true or false, so its first letter decides.
    if (v.kind() != JsonKind::kBool) return TypeError(Found(v), key, "bool");
    *out = v.text[0] == 't';
    return {};
  };
  return *this;
}

RecordDecoder& RecordDecoder::OptBool(std::string key, std::optional<bool>* out) {
  // An absent or null member never gets here, so an optional that starts empty stays empty and
  // differs from an explicit false.
  fields_[key] = [key, out](RawValue v) -> base::Error {
    if (v.kind() != JsonKind::kBool) return TypeError(Found(v), key, "bool");
    *out = v.text[0] == 't';
    return {};
  };
  return *this;
}

RecordDecoder& RecordDecoder::StrList(std::string key, std::vector<std::string>* out) {
  fields_[key] = [key, out](RawValue v) -> base::Error {
    if (v.kind() != JsonKind::kArray) return TypeError(Found(v), key, "[]string");
    // Collected aside and moved over at the end: a bad element leaves the target untouched, and a
    // good list replaces the old one instead of adding to it.
    std::vector<std::string> items;
    for (RawValue e : base::ArrayElements(v)) {
      // A null element becomes an empty string, so positions hold: ["a",null,"b"] gives three
      // items.
      if (e.isNull()) {
        items.emplace_back();
        continue;
      }
      if (e.kind() != JsonKind::kString) return TypeError(Found(e), key + "[]", "string");
      items.push_back(base::DecodeJsonString(e));
    }
    *out = std::move(items);
    return {};
  };
  return *this;
}

RecordDecoder& RecordDecoder::StrMap(std::string key, std::map<std::string, std::string>* out) {
  fields_[key] = [key, out](RawValue v) -> base::Error {
    if (v.kind() != JsonKind::kObject) return TypeError(Found(v), key, "map[string]string");
    std::map<std::string, std::string> m;
    for (const base::RawMember& e : base::ObjectMembers(v)) {
      if (e.value.isNull()) {
        // The bare lookup is enough: it creates an empty string under a new key.
        m[e.key];
        continue;
      }
      if (e.value.kind() != JsonKind::kString) {
        // Names the inner member too: a wrong type at "x" inside "labels" is reported as
        // "labels.x".
        return TypeError(Found(e.value), key + "." + e.key, "string");
      }
      m[e.key] = base::DecodeJsonString(e.value);
    }
    *out = std::move(m);
    return {};
  };
  return *this;
}

RecordDecoder& RecordDecoder::Custom(std::string key,
                                     std::function<base::Error(base::RawValue)> fn) {
  fields_[key] = std::move(fn);
  return *this;
}

base::Error RecordDecoder::Decode(std::string_view text) const {
  // Must come first, since DecodeValue relies on valid JSON; a malformed text therefore fails
  // before any target is written.
  FV_TRY(base::ValidateJson(text));
  return DecodeValue(base::TrimmedValue(text));
}

base::Error RecordDecoder::DecodeValue(RawValue v) const {
  // A null counts as an object without members: it succeeds and changes nothing.
  if (v.isNull()) return {};
  if (v.kind() != JsonKind::kObject) {
    return base::Error::New(
        fmt::format("json: cannot unmarshal {} into {} of type object", Found(v), what_));
  }
  for (const base::RawMember& m : base::ObjectMembers(v)) {
    auto it = fields_.find(m.key);
    // Skipping a null keeps what the target held before, so a default set by the caller survives.
    if (it == fields_.end() || m.value.isNull()) continue;
    // The first failure ends the walk, but members already decoded stay stored, so a record may be
    // half filled after an error.
    FV_TRY(it->second(m.value));
  }
  return {};
}

}  // namespace ferrovane::bridge
