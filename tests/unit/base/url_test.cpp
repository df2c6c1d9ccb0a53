#include "base/url.h"

#include <gtest/gtest.h>

namespace ferrovane::base {
namespace {

TEST(Url, Parts) {
  struct Case {
    std::string raw, scheme, user, pass, host, hostname, port, path;
    bool hasUser, hasPass;
  } cases[] = {
      {"socks5://host", "socks5", "", "", "host", "host", "", "", false, false},
      {"SOCKS5H://u:p%40ss@h:1080", "socks5h", "u", "p@ss", "h:1080", "h", "1080", "", true, true},
      {"http://user@proxy:3128/", "http", "user", "", "proxy:3128", "proxy", "3128", "/", true,
       false},
      {"https://[::1]:8443/a%20b", "https", "", "", "[::1]:8443", "::1", "8443", "/a b", false,
       false},
      {"http://h:", "http", "", "", "h:", "h", "", "", false, false},
      {"https://legy.line-apps.com/base", "https", "", "", "legy.line-apps.com",
       "legy.line-apps.com", "", "/base", false, false},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->hasUser, c.hasUser) << c.raw;
    EXPECT_EQ(u->username, c.user) << c.raw;
    EXPECT_EQ(u->password.has_value(), c.hasPass) << c.raw;
    EXPECT_EQ(u->password.value_or(""), c.pass) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
  }
}

TEST(Url, OpaqueAndRelativeForms) {
  Result<Url> u = ParseUrl("host:8080");  // a scheme "host" with opaque "8080"
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "host");
  EXPECT_EQ(u->opaque, "8080");
  u = ParseUrl("localhost");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "");
  EXPECT_EQ(u->path, "localhost");
  u = ParseUrl("http://h/p?q=1#frag%21");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->rawQuery, "q=1");
  EXPECT_EQ(u->fragment, "frag!");
}

TEST(Url, GoErrorTexts) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://h:port", R"(parse "http://h:port": invalid port ":port" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://u\"s@h", R"(parse "http://u\"s@h": net/url: invalid userinfo)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      // A password is never quoted.
      {"http://alice:hunter2@host:8x",
       R"(parse "http://alice:xxxxx@host:8x": invalid port ":8x" after host)"},
      {"http://alice:pw@h/%zz#f", R"(parse "http://alice:xxxxx@h/%zz": invalid URL escape "%zz")"},
      {"http://alice:pw@h/#%zz", R"(parse "http://alice:xxxxx@h/#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.raw);
    ASSERT_FALSE(u.ok()) << c.raw;
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(Url, Redacted) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"socks5://u:p@h:1080", "socks5://u:xxxxx@h:1080"},
      {"http://u:@h", "http://u:xxxxx@h"},
      {"http://u@h:1", "http://u@h:1"},  // no password
      // A password with an unescaped "/" is hidden too, at the price of hiding a port and path
      // in front of an "@" in the path.
      {"http://alice:hun/ter2@h", "http://alice:xxxxx@h"},
      {"http://h:1/a@b", "http://h:xxxxx@b"},
      {"http://h/p", "http://h/p"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedUrl(c.raw), c.want) << c.raw;
}

TEST(Url, Escaping) {
  EXPECT_EQ(PathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace ferrovane::base
