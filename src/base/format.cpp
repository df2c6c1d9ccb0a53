/*
 * Decodes and encodes UTF-8 runes and builds quoted strings, rune names and duration texts on top
 * of that. DecodeRune is the base for walking a string: it reports an invalid byte as U+FFFD with
 * length 1, while a genuine U+FFFD has length 3. Callers advance by the returned length, so broken
 * input still moves them forward one byte at a time.
 */
#include "base/format.h"

#include <fmt/format.h>

namespace ferrovane::base {

// Requires i < s.size(), as the first byte is read unchecked. Each failure leaves *len at 1, so
// the bytes after a bad lead byte are examined again on their own.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t c0 = b(0);
  *len = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes. C2 B5
  // gives 2 << 6 | 0x35, which is U+00B5.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    *len = 2;
    return uint32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = uint32_t(c0 & 0x0F) << 12 | uint32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Rejects overlong forms and surrogates: E0 80 80 would decode to 0, which belongs in one
    // byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    *len = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = uint32_t(c0 & 0x07) << 18 | uint32_t(b(1) & 0x3F) << 12 |
                 uint32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    *len = 4;
    return r;
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, uint32_t r) {
  // Replaced before the length is chosen, so the output is valid UTF-8 for any r.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | r >> 6);
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | r >> 12);
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | r >> 18);
    out += char(0x80 | (r >> 12 & 0x3F));
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // first == s.size() means that no visible rune has been seen yet. The scan runs forward over the
  // whole text, so a multi-byte space at the end is recognised as one rune.
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // An invalid byte decodes as U+FFFD, which is not white space.
    uint32_t r = DecodeRune(s, i, &len);
    if (!IsSpace(r)) {
      if (first == s.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  // Separators other than the ASCII space, and format characters.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD ||
      r == 0x070F || r == 0x180E || r == 0x110BD || (r >= 0xE0000 && r <= 0xE007F))
    return false;
  // Private use and non-characters.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask drops the lowest bit and the plane number, so the test matches the last two code
  // points of a plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t r = DecodeRune(s, i, &len);
    // A length of 1 tells a broken byte from a real U+FFFD in the text, which is printed as it is.
    if (r == 0xFFFD && len == 1 && static_cast<uint8_t>(s[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i += 1;
      continue;
    }
    i += len;
    // The continue statements in the cases go on with the for loop, skipping the general output
    // below the switch.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

std::string QuoteRuneHash(uint32_t r) {
  std::string out = fmt::format("U+{:04X}", r);
  if (IsPrint(r)) {
    out += " '";
    AppendRune(out, r);
    out += "'";
  }
  return out;
}

namespace {
// Writes v/10^prec with the fraction's trailing zeros dropped (Go's fmtFrac + fmtInt).
std::string FracText(uint64_t v, int prec) {
  // Digits come off from the right, and print turns on at the first non-zero one, which drops
  // trailing zeros. FracText(1500, 3) skips two zeros, keeps "5" and returns "1.5"; 2000 gives
  // "2".
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  std::string text = std::to_string(v);
  if (print) text += "." + frac;
  return text;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit in int64_t.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string text;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    if (u < 1000) {
      text = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      text = FracText(u, 3) + "\xC2\xB5s";
    } else {
      text = FracText(u, 6) + "ms";
    }
  } else {
    // Seconds keep the fraction while minutes and hours are whole. For 5400.5s the rest is "0.5s"
    // and mins is 90, giving "1h30m0.5s". Minutes are printed even when zero once there are hours.
    std::string secs = FracText(u % 60'000'000'000ULL, 9) + "s";
    uint64_t mins = u / 60'000'000'000ULL;
    if (mins == 0) {
      text = secs;
    } else {
      uint64_t hours = mins / 60;
      text = std::to_string(mins % 60) + "m" + secs;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
  }
  return neg ? "-" + text : text;
}

}  // namespace ferrovane::base
