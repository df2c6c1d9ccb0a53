#include "base/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

namespace ferrovane::base {
namespace {

// Runs the test body in a fixed zone and restores the previous one.
class LogZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LogZone, EntryFormat) {
  // 2024-03-05 07:08:09 UTC is 09:08:09 two hours east.
  WallTime t = std::chrono::system_clock::from_time_t(1709622489) + std::chrono::milliseconds(999);
  struct Case {
    std::string message, want;
  } cases[] = {
      {"hello", "2024/03/05 09:08:09 hello\n"},
      {"ends in newline\n", "2024/03/05 09:08:09 ends in newline\n"},
      {"", "2024/03/05 09:08:09 \n"},
      // A service body quoted in an error text stays on the entry's line.
      {"two\nlines", "2024/03/05 09:08:09 two\\nlines\n"},
      {"HTTP 500: <html>\r\n</html>\n", "2024/03/05 09:08:09 HTTP 500: <html>\\r\\n</html>\n"},
      {"\n\n", "2024/03/05 09:08:09 \\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Logger::Entry(t, c.message), c.want) << c.message;
}

TEST_F(LogZone, LogfUsesTheClock) {
  ManualClock clock(std::chrono::system_clock::from_time_t(1709622489));
  std::vector<std::string> got;
  Logger log([&](std::string_view e) { got.emplace_back(e); }, clock);
  log.Logf("login ({}) failed: {}", "qr", "boom");
  clock.Advance(std::chrono::seconds(61));
  log.Print("later");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "2024/03/05 09:08:09 login (qr) failed: boom\n");
  EXPECT_EQ(got[1], "2024/03/05 09:09:10 later\n");
}

TEST(Logger, EachLevelKeepsItselfAndWhatIsMoreSevere) {
  const LogLevel all[] = {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug};
  struct Case {
    const char* level;
    std::string kept;  // one letter per entry kept: Error, Warn, Info, Debug, Plain
  } cases[] = {{"error", "E"}, {"warn", "EW"}, {"info", "EWIP"}, {"debug", "EWIDP"}};
  for (const Case& c : cases) {
    std::optional<LogLevel> level = ParseLogLevel(c.level);
    ASSERT_TRUE(level) << c.level;
    EXPECT_EQ(LogLevelName(*level), c.level);
    ManualClock clock;
    std::string got;
    Logger log([&](std::string_view e) { got += e.substr(e.size() - 2, 1); }, clock, *level);
    for (LogLevel l : all) log.Logf(l, "{}", "EWID"[static_cast<int>(l)]);
    log.Print("P");  // a plain entry is a routine one
    EXPECT_EQ(got, c.kept) << c.level;
  }
  for (const char* bad : {"", "INFO", "trace", "warning", "info "}) {
    EXPECT_FALSE(ParseLogLevel(bad)) << bad;
  }
}

TEST_F(LogZone, TextEntriesLookTheSameAtEveryLevel) {
  // Levels only filter: a debug or warn entry in text has no tag a host's parser of today's
  // lines would trip on.
  ManualClock clock(std::chrono::system_clock::from_time_t(1709622489));
  std::vector<std::string> got;
  Logger log([&](std::string_view e) { got.emplace_back(e); }, clock, LogLevel::kDebug);
  log.Print(LogLevel::kWarn, "w", {.method = "ping", .code = "ok"});
  log.Print(LogLevel::kDebug, "d");
  EXPECT_EQ(got, (std::vector<std::string>{"2024/03/05 09:08:09 w\n", "2024/03/05 09:08:09 d\n"}));
}

TEST(Logger, JsonEntries) {
  WallTime t = std::chrono::system_clock::from_time_t(1709622489) + std::chrono::milliseconds(7);
  struct Case {
    std::string name;
    WallTime when;
    LogLevel level;
    std::string message;
    LogFields fields;
    std::string want;
  } cases[] = {
      {"plain",
       t,
       LogLevel::kInfo,
       "logged in (qr), E2EE keys 2",
       {},
       R"({"time":"2024-03-05T07:08:09.007Z","level":"info","msg":"logged in (qr), E2EE keys 2"})"},
      {"every field",
       t,
       LogLevel::kDebug,
       "request",
       {.method = "send.text",
        .id = R"("a\"b")",
        .chatId = "u1",
        .code = "NETWORK",
        .took = std::chrono::microseconds(1234567)},
       R"({"time":"2024-03-05T07:08:09.007Z","level":"debug","msg":"request","method":"send.text",)"
       R"("id":"a\"b","chatId":"u1","code":"NETWORK","durationMs":1234.567})"},
      {"numeric id, zero duration",
       t,
       LogLevel::kDebug,
       "r",
       {.id = "17", .took = Duration::zero()},
       R"({"time":"2024-03-05T07:08:09.007Z","level":"debug","msg":"r","id":17,"durationMs":0.000})"},
      // A service body with its line breaks and quotes stays inside the one object.
      {"escapes",
       t,
       LogLevel::kWarn,
       "HTTP 500: \"<html>\"\r\n</html>\n",
       {},
       R"({"time":"2024-03-05T07:08:09.007Z","level":"warn","msg":"HTTP 500: \"<html>\"\r\n</html>"})"},
      {"invalid UTF-8",
       t,
       LogLevel::kError,
       "bad \xff byte",
       {},
       R"({"time":"2024-03-05T07:08:09.007Z","level":"error","msg":"bad \ufffd byte"})"},
      {"before the epoch",
       std::chrono::system_clock::from_time_t(0) - std::chrono::milliseconds(1),
       LogLevel::kInfo,
       "x",
       {},
       R"({"time":"1969-12-31T23:59:59.999Z","level":"info","msg":"x"})"},
  };
  for (const Case& c : cases) {
    std::string e = Logger::JsonEntry(c.when, c.level, c.message, c.fields);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back(), '\n') << c.name;
    EXPECT_EQ(e.find('\n'), e.size() - 1) << c.name;
    EXPECT_FALSE(nlohmann::json::parse(e, nullptr, false).is_discarded()) << c.name << ": " << e;
    EXPECT_EQ(e, c.want + "\n") << c.name;
  }
}

TEST(Logger, JsonFormatUsesTheClockAndTheLevel) {
  ManualClock clock(std::chrono::system_clock::from_time_t(1709622489));
  std::vector<std::string> got;
  Logger log([&](std::string_view e) { got.emplace_back(e); }, clock, LogLevel::kInfo,
             LogFormat::kJson);
  log.Logf("login ({}) failed: {}", "qr", "boom");
  clock.Advance(std::chrono::milliseconds(61250));
  log.Print(LogLevel::kError, "later");
  log.Print(LogLevel::kDebug, "dropped");
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"time":"2024-03-05T07:08:09.000Z","level":"info","msg":"login (qr) failed: boom"})"
          "\n",
          R"({"time":"2024-03-05T07:09:10.250Z","level":"error","msg":"later"})"
          "\n"}));
}

TEST(Logger, ConcurrentEntriesStayWhole) {
  // The sink sees each entry in one call; a sink that appends byte by byte would interleave
  // if entries were not serialised.
  std::string all;
  ManualClock clock;
  Logger log(
      [&](std::string_view e) {
        for (char c : e) all += c;
      },
      clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Logf("task {} entry {} {}", t, i, std::string(50, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} task \d entry \d+ x{50})");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_TRUE(std::regex_match(all.substr(start, nl - start), line)) << all.substr(start, 80);
    ++count;
  }
  EXPECT_EQ(count, 1600u);
}

}  // namespace
}  // namespace ferrovane::base
