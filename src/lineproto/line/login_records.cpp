#include "lineproto/line/login_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "lineproto/line/decimal_text.h"

namespace ferrovane::line {

namespace {

constexpr int kMaxInfoDepth = 512;

// The default text of a decoded JSON number, as the reader that decodes "e2eeInfo" into generic
// values and prints them shows it: the value as a float64 in the shortest %g form.
bool AppendNumberText(std::string& out, std::string_view number) {
  double d = 0;
  auto parsed = std::from_chars(number.data(), number.data() + number.size(), d);
  if (parsed.ec != std::errc() || !std::isfinite(d)) return false;
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += s;  // shortest digits, "e+06" style exponent of at least two digits
    return true;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
  return true;
}

// The default text of any decoded JSON value. Fails only on numbers out of float64 range, which
// make the whole object undecodable.
bool AppendValueText(std::string& out, base::RawValue v) {
  switch (v.kind()) {
    case base::JsonKind::kString:
      out += base::DecodeJsonString(v);
      return true;
    case base::JsonKind::kNumber:
      return AppendNumberText(out, v.text);
    case base::JsonKind::kBool:
      out += v.text;
      return true;
    case base::JsonKind::kNull:
      out += "<nil>";
      return true;
    case base::JsonKind::kArray: {
      out += '[';
      bool first = true;
      for (base::RawValue item : base::ArrayElements(v)) {
        if (!first) out += ' ';
        first = false;
        if (!AppendValueText(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case base::JsonKind::kObject: {
      // Generic objects keep one value per key (the last) and print sorted by key.
      std::map<std::string, base::RawValue> members;
      for (const base::RawMember& m : base::ObjectMembers(v))
        members.insert_or_assign(m.key, m.value);
      out += "map[";
      bool first = true;
      for (const auto& [k, val] : members) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        if (!AppendValueText(out, val)) return false;
      }
      out += ']';
      return true;
    }
  }
  return false;
}

const std::string& Get(const std::map<std::string, std::string>& m, const char* key) {
  static const std::string kEmpty;
  auto it = m.find(key);
  return it == m.end() ? kEmpty : it->second;
}

void FillIfEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

}  // namespace

TokenV3IssueResult decodeTokenV3IssueResult(const thrift::Struct& s) {
  TokenV3IssueResult t;
  t.AccessToken = s.Str(1);
  t.RefreshToken = s.Str(2);
  t.DurationUntilRefreshSec = text::Decimal(s.I64(3));
  if (const thrift::Struct* p = s.Nested(4)) {
    t.RefreshApiRetryPolicy = line::RefreshApiRetryPolicy{
        text::Decimal(p->I64(1)), text::Decimal(p->I64(2)), p->F64(3), p->F64(4)};
  }
  t.LoginSessionID = s.Str(5);
  t.TokenIssueTimeEpochSec = text::Decimal(s.I64(6));
  return t;
}

LoginResult decodeLoginResult(const thrift::Struct& s) {
  LoginResult r;
  r.AuthToken = s.Str(1);
  r.Certificate = s.Str(2);
  r.Verifier = s.Str(3);
  r.PinCode = s.Str(4);
  r.Type = s.I32(5);
  r.LastPrimaryBindTime = text::DecimalOrEmpty(s.I64(6));
  r.Message = s.Str(7);
  if (const thrift::Struct* t = s.Nested(9)) r.TokenV3IssueResult = decodeTokenV3IssueResult(*t);
  r.Mid = s.Str(10);
  return r;
}

void applyQRE2EEMeta(LoginResult& r, const std::map<std::string, std::string>& meta) {
  if (meta.empty()) return;
  FillIfEmpty(r.EncryptedKeyChain, Get(meta, "encryptedKeyChain"));
  FillIfEmpty(r.E2EEPublicKey, Get(meta, "publicKey"));
  FillIfEmpty(r.E2EEVersion, Get(meta, "e2eeVersion"));
  FillIfEmpty(r.E2EEKeyID, Get(meta, "keyId"));
  const std::string& info = Get(meta, "e2eeInfo");
  if (info.empty() || (!r.EncryptedKeyChain.empty() && !r.E2EEPublicKey.empty())) return;
  // The values printed recurse; a depth far beyond any real metadata counts as undecodable.
  if (base::ValidateJson(info, kMaxInfoDepth)) return;
  base::RawValue obj = base::TrimmedValue(info);
  if (obj.kind() != base::JsonKind::kObject) return;
  // Decode the whole object first: a member that does not decode makes it unusable.
  std::map<std::string, std::string> texts;
  std::map<std::string, base::JsonKind> kinds;
  for (const base::RawMember& m : base::ObjectMembers(obj)) {
    std::string t;
    if (!AppendValueText(t, m.value)) return;
    texts.insert_or_assign(m.key, std::move(t));
    kinds.insert_or_assign(m.key, m.value.kind());
  }
  auto stringMember = [&](const char* key, std::string& field) {
    auto k = kinds.find(key);
    if (k != kinds.end() && k->second == base::JsonKind::kString) FillIfEmpty(field, texts[key]);
  };
  auto anyMember = [&](const char* key, std::string& field) {
    auto t = texts.find(key);
    if (t != texts.end()) FillIfEmpty(field, t->second);
  };
  stringMember("encryptedKeyChain", r.EncryptedKeyChain);
  stringMember("publicKey", r.E2EEPublicKey);
  anyMember("e2eeVersion", r.E2EEVersion);
  anyMember("keyId", r.E2EEKeyID);
}

}  // namespace ferrovane::line
