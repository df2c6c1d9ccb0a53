#include "base/log.h"

#include <gtest/gtest.h>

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
