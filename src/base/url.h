// A URL parser with the rules of Go's net/url Parse, as far as the proxy and base-URL options and
// the HTTP engine need them: scheme (lower-cased), user info, host, port, path, query, fragment.
// Failures carry Go's texts, e.g. `parse "http://a b": invalid character " " in host name`, which
// the start-up failure "proxy: %w" shows behind its prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrovane::base {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms without "//"
  bool hasUser = false;
  std::string username;  // unescaped
  std::optional<std::string> password;
  std::string host;  // host or host:port, unescaped; IPv6 literals keep their brackets
  std::string path;  // unescaped
  std::string rawQuery;
  std::string fragment;  // unescaped

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits after the host, or empty.
  std::string Port() const;
};

Result<Url> ParseUrl(std::string_view raw);

// The URL text with the password of its user info replaced by "xxxxx", for quoting in messages
// ("http://alice:xxxxx@host:8x"); works on text that does not parse as well.
std::string RedactedUrl(std::string_view raw);

// Percent-escapes a path segment or query value the way Go's url.PathEscape / QueryEscape do.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace ferrovane::base
