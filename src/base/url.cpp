#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace ferrovane::base {

namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) {
  return Error::New("invalid URL escape " + Quote(s));
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      any = true;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    if (c == '+') {
      any = any || mode == Mode::kQueryComponent;
    } else if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  if (!any) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
      ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Error::New("invalid port " + Quote(colonPort) + " after host");
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      FV_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      FV_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, i - zone), Mode::kZone));
      FV_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return Error::New("invalid port " + Quote(colonPort) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  FV_ASSIGN_OR_RETURN(u.host, ParseHost(hostPart));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  u.hasUser = true;
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    FV_ASSIGN_OR_RETURN(u.username, Unescape(userinfo, Mode::kUserPassword));
  } else {
    FV_ASSIGN_OR_RETURN(u.username, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    FV_ASSIGN_OR_RETURN(std::string pw, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    u.password = std::move(pw);
  }
  return {};
}

Result<Url> ParseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // Scheme.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    FV_TRY(ParseAuthority(authority, u));
  }
  FV_ASSIGN_OR_RETURN(u.path, Unescape(rest, Mode::kPath));
  return u;
}

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hostPort.substr(colon))) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string Url::Hostname() const {
  return std::string(SplitHostPort(host).first);
}

std::string Url::Port() const {
  return std::string(SplitHostPort(host).second);
}

std::string RedactedUrl(std::string_view raw) {
  // The user info runs from "//" to the last "@": a password holding "/", "?" or "#" unescaped
  // ends the authority early when parsed, but it must still not be shown.
  size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  size_t colon = raw.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(raw);
  std::string out(raw.substr(0, colon + 1));
  out += "xxxxx";
  out.append(raw.substr(at));
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  std::string_view u = raw, frag;
  bool hasFrag = false;
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    u = raw.substr(0, h);
    frag = raw.substr(h + 1);
    hasFrag = true;
  }
  Result<Url> parsed = ParseNoFragment(u);
  if (!parsed.ok()) return Errorf("parse {}: {}", Quote(RedactedUrl(u)), W(parsed.error()));
  if (!hasFrag || frag.empty()) return parsed;
  Result<std::string> f = Unescape(frag, Mode::kFragment);
  if (!f.ok()) return Errorf("parse {}: {}", Quote(RedactedUrl(raw)), W(f.error()));
  parsed->fragment = std::move(*f);
  return parsed;
}

std::string PathEscape(std::string_view s) {
  return Escape(s, Mode::kPathSegment);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, Mode::kQueryComponent);
}

}  // namespace ferrovane::base
