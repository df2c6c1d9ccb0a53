// Decimal texts of 64-bit service numbers (revisions, times, ids), as the records keep them.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrovane::line::text {

inline std::string Decimal(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// "" for 0, else the decimal text: fields where 0 means "not set".
inline std::string DecimalOrEmpty(int64_t v) {
  return v == 0 ? std::string() : Decimal(v);
}

// A base-10 signed 64-bit number exactly as it stands: an optional sign, then digits only.
inline bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  uint64_t mag = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (kLimit - d) / 10) return false;
    mag = mag * 10 + d;
  }
  if (!neg && mag > kLimit - 1) return false;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

inline int64_t ParseDecimalOrZero(std::string_view s) {
  int64_t v = 0;
  return ParseDecimal(s, &v) ? v : 0;
}

// As ParseDecimalOrZero, after trimming white space.
inline int64_t ParseTrimmedDecimalOrZero(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return ParseDecimalOrZero(s);
}

}  // namespace ferrovane::line::text
