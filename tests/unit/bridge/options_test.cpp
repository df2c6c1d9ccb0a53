#include "bridge/options.h"

#include <fstream>

#include "bridge/transport.h"
#include "fakes.h"

namespace ferrovane::bridge::testing {
namespace {

TEST(CommandLine, Outcomes) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    int status;
    std::string out, errStart;
  } cases[] = {
      {{"--version"}, false, 0, "3.59.1-18621fbc\n", ""},
      {{"--version", "--data="}, false, 0, "3.59.1-18621fbc\n", ""},
      {{"-version=true"}, false, 0, "3.59.1-18621fbc\n", ""},
      {{}, false, 2, "", "ferrovane: --data is required\n"},
      {{"--data="}, false, 2, "", "ferrovane: --data is required\n"},
      {{"--data", "d", "--version=false"}, true, 0, "", ""},
      {{"--data"}, false, 2, "", "flag needs an argument: -data\nUsage:"},
      {{"--nope"}, false, 2, "", "flag provided but not defined: -nope\nUsage:"},
      {{"---data=x"}, false, 2, "", "bad flag syntax: ---data=x\nUsage:"},
      {{"--version=maybe"},
       false,
       2,
       "",
       "invalid boolean value \"maybe\" for -version: parse error\nUsage:"},
      // The log's options take a value out of a fixed list; anything else is a bad option.
      {{"--data", "d", "--log-level=debug", "-log-format", "json"}, true, 0, "", ""},
      {{"--data", "d", "--log-level", "loud"},
       false,
       2,
       "",
       "invalid value \"loud\" for flag -log-level: not error, warn, info or debug\nUsage:"},
      {{"--data", "d", "--log-level=INFO"}, false, 2, "", "invalid value \"INFO\" for flag"},
      {{"--data", "d", "--log-level="}, false, 2, "", "invalid value \"\" for flag -log-level"},
      {{"--data", "d", "--log-format=xml"},
       false,
       2,
       "",
       "invalid value \"xml\" for flag -log-format: not text or json\nUsage:"},
      {{"--data", "d", "--log-format"},
       false,
       2,
       "",
       "flag needs an argument: -log-format\nUsage:"},
      {{"--log-level=loud", "--version"}, false, 2, "", "invalid value"},
      {{"-h"}, false, 0, "", "Usage:"},
      {{"--help"}, false, 0, "", "Usage:"},
      {{"--data", "d", "stray", "--nope"}, true, 0, "", ""},
      {{"--data", "d", "--", "--nope"}, true, 0, "", ""},
      {{"--data", "d", "-", "--nope"}, true, 0, "", ""},
  };
  for (const Case& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.run, c.run) << name;
    EXPECT_EQ(cl.status, c.status) << name;
    EXPECT_EQ(cl.out, c.out) << name;
    EXPECT_EQ(cl.err.substr(0, c.errStart.size()), c.errStart) << name;
  }
}

TEST(CommandLine, ValuesInEveryForm) {
  CommandLine cl = parseCommandLine({"-data", "/d", "--proxy=socks5://h", "-gateway=https://g",
                                     "--obs", "https://o", "--profile-cdn=https://p",
                                     "-sticker-cdn", "https://s", "--ca-file", "--data=/e"});
  ASSERT_TRUE(cl.run) << cl.err;
  EXPECT_EQ(cl.opt.DataDir, "/d");  // a value may look like an option
  EXPECT_EQ(cl.opt.CAFile, "--data=/e");
  cl = parseCommandLine({"--data=/d", "--proxy=socks5://h", "-gateway=https://g", "--obs",
                         "https://o", "--profile-cdn=https://p", "-sticker-cdn", "https://s"});
  ASSERT_TRUE(cl.run);
  EXPECT_EQ(cl.opt.DataDir, "/d");
  EXPECT_EQ(cl.opt.Proxy, "socks5://h");
  EXPECT_EQ(cl.opt.Bases.Gateway, "https://g");
  EXPECT_EQ(cl.opt.Bases.OBS, "https://o");
  EXPECT_EQ(cl.opt.Bases.ProfileCDN, "https://p");
  EXPECT_EQ(cl.opt.Bases.StickerCDN, "https://s");
  cl = parseCommandLine({"--data=/d"});
  EXPECT_EQ(cl.opt.LogLevel, base::LogLevel::kInfo);
  EXPECT_EQ(cl.opt.LogFormat, base::LogFormat::kText);
  EXPECT_EQ(cl.opt.Bases.Gateway, "https://legy.line-apps.com");
  EXPECT_EQ(cl.opt.Bases.OBS, "https://obs.line-apps.com");
  EXPECT_EQ(cl.opt.Bases.ProfileCDN, "https://profile.line-scdn.net");
  EXPECT_EQ(cl.opt.Bases.StickerCDN, "https://stickershop.line-scdn.net");
}

TEST(CommandLine, LogOptions) {
  struct Case {
    std::vector<std::string> args;
    base::LogLevel level;
    base::LogFormat format;
  } cases[] = {
      {{"--log-level=error"}, base::LogLevel::kError, base::LogFormat::kText},
      {{"--log-level", "warn", "--log-format=text"}, base::LogLevel::kWarn, base::LogFormat::kText},
      {{"-log-level=info", "--log-format", "json"}, base::LogLevel::kInfo, base::LogFormat::kJson},
      {{"--log-level=debug", "--log-level=warn"}, base::LogLevel::kWarn, base::LogFormat::kText},
      {{"--log-format=json", "--log-level", "debug"},
       base::LogLevel::kDebug,
       base::LogFormat::kJson},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--data=/d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLine cl = parseCommandLine(args);
    ASSERT_TRUE(cl.run) << c.args[0] << ": " << cl.err;
    EXPECT_EQ(cl.opt.LogLevel, c.level) << c.args[0];
    EXPECT_EQ(cl.opt.LogFormat, c.format) << c.args[0];
  }
}

TEST(CommandLine, UsageListsEveryOption) {
  std::string u = usageText();
  for (const char* s :
       {"--data DIR", "the session's data folder (required) (default empty)", "--proxy URL",
        "proxy URL: socks5://host:port or http://host:port; empty = direct", "--version",
        "print the version and exit (default off)", "--gateway URL",
        "(default \"https://legy.line-apps.com\")", "--obs URL", "--profile-cdn URL",
        "--sticker-cdn URL", "--ca-file PEM", "--log-level LEVEL", "(default \"info\")",
        "--log-format FORMAT", "(default \"text\")"}) {
    EXPECT_NE(u.find(s), std::string::npos) << s;
  }
}

TEST(Transport, Proxy) {
  struct Case {
    std::string url, err, scheme, host;
    int port;
    std::string user, pass;
  } cases[] = {
      {"socks5://host", "", "socks5", "host", 1080, "", ""},
      {"socks5h://u:p@host:9050", "", "socks5h", "host", 9050, "u", "p"},
      {"http://proxy", "", "http", "proxy", 80, "", ""},
      {"https://proxy", "", "https", "proxy", 443, "", ""},
      {"HTTP://u%3A1:pw@[::1]:3128", "", "http", "::1", 3128, "u:1", "pw"},
      {"ftp://host:21", "proxy: unsupported scheme \"ftp\"", "", "", 0, "", ""},
      {"localhost:1080", "proxy: unsupported scheme \"localhost\"", "", "", 0, "", ""},
      {"proxy", "proxy: unsupported scheme \"\"", "", "", 0, "", ""},
      {"http://a b", R"(proxy: parse "http://a b": invalid character " " in host name)", "", "", 0,
       "", ""},
      {"socks5://h:x", R"(proxy: parse "socks5://h:x": invalid port ":x" after host)", "", "", 0,
       "", ""},
      {"socks5://h:99999", R"(proxy: invalid port "99999")", "", "", 0, "", ""},
      {"http://alice:hunter2@host:8x",
       R"(proxy: parse "http://alice:xxxxx@host:8x": invalid port ":8x" after host)", "", "", 0, "",
       ""},
      {"http://", "proxy: missing host", "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    auto p = parseProxy(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok()) << c.url;
      EXPECT_EQ(p.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.error().Text();
    ASSERT_TRUE(p->has_value());
    const ProxyConfig& pc = **p;
    EXPECT_EQ(pc.Scheme, c.scheme) << c.url;
    EXPECT_EQ(pc.Host, c.host) << c.url;
    EXPECT_EQ(pc.Port, c.port) << c.url;
    EXPECT_EQ(pc.Username, c.user) << c.url;
    EXPECT_EQ(pc.Password.value_or(""), c.pass) << c.url;
  }
  auto none = parseProxy("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto userOnly = parseProxy("socks5://alice@h");
  ASSERT_TRUE(userOnly.ok());
  EXPECT_TRUE((*userOnly)->HasUser);
  EXPECT_FALSE((*userOnly)->Password.has_value());
}

TEST(Transport, BaseURLs) {
  EXPECT_EQ(*parseBaseURL("--gateway", "https://127.0.0.1:8443/"), "https://127.0.0.1:8443");
  EXPECT_EQ(*parseBaseURL("--obs", "http://h/prefix"), "http://h/prefix");
  for (const char* bad : {"ftp://h", "h:80", "/path", "https://", "https://h?x=1", "https://h#f",
                          "https://u:p@h", ""}) {
    auto r = parseBaseURL("--gateway", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text().rfind("--gateway: ", 0), 0u) << r.error().Text();
  }
  EXPECT_EQ(parseBaseURL("--obs", "ftp://h").error().Text(),
            "--obs: not an absolute http or https base URL: \"ftp://h\"");
  EXPECT_EQ(parseBaseURL("--obs", "https://u:secret@h").error().Text(),
            "--obs: not an absolute http or https base URL: \"https://u:xxxxx@h\"");
}

TEST(Transport, CAFile) {
  TempDir dir;
  Endpoints bases;
  auto missing = newTransport("", bases, dir.path() + "/none.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "--ca-file: open " + dir.path() + "/none.pem: no such file or directory");
  std::ofstream(dir.path() + "/junk.pem") << "hello";
  auto junk = newTransport("", bases, dir.path() + "/junk.pem");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().Text(), "--ca-file: " + dir.path() + "/junk.pem holds no PEM certificate");
  std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(dir.path() + "/ca.pem") << pem;
  auto ok = newTransport("socks5://h", bases, dir.path() + "/ca.pem");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->CAPem, pem);
  EXPECT_EQ(ok->Proxy->Port, 1080);
  EXPECT_EQ(ok->Bases.Gateway, "https://legy.line-apps.com");
  // The proxy is checked first.
  auto both = newTransport("ftp://x", bases, dir.path() + "/none.pem");
  EXPECT_EQ(both.error().Text(), "proxy: unsupported scheme \"ftp\"");
}

}  // namespace
}  // namespace ferrovane::bridge::testing
