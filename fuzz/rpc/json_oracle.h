// The fuzz targets' own judge of JSON text, independent of the bridge's JSON code.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ferrovane::fuzz {

// The JSON grammar puts no limit on a number's size, but nlohmann/json refuses numbers beyond a
// double (5e553) and the bridge rightly echoes such an id unchanged. So number tokens are checked
// against the grammar here and replaced by 0 before nlohmann/json judges the rest.
inline bool AcceptJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto digits = [&](size_t& i) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {  // copy the string whole, escapes included
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      if (text[j] == '-') ++j;
      if (j < text.size() && text[j] == '0') {
        ++j;
      } else if (!digits(j)) {
        return false;
      }
      if (j < text.size() && text[j] == '.' && !digits(++j)) return false;
      if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        ++j;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (!digits(j)) return false;
      }
      out += '0';
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return nlohmann::json::accept(out);
}

}  // namespace ferrovane::fuzz
