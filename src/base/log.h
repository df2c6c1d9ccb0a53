// The log on standard error, one entry per line. Text (the default) is for people: each entry
// begins with the local date and time ("2006/01/02 15:04:05 message"). JSON is for a host's own
// log system: one object per line with the time (UTC, RFC 3339 with milliseconds), the level, the
// message and, where the entry knows them, the request's method and id, a chat id and an outcome
// code. Entries below the chosen level are dropped before they are formatted. Safe for concurrent
// use: every entry is handed to the sink whole, so entries of concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace ferrovane::base {

// Receives whole entries (one line each, newline included).
using LogSink = std::function<void(std::string_view)>;

// A sink that writes to a file descriptor, retrying short writes; failures are dropped.
LogSink FdSink(int fd);

// Writes all of data to fd (retrying on EINTR and short writes); false on failure.
bool WriteAll(int fd, std::string_view data);

// In order of growing detail: a logger keeps the entries at its level and the ones before it.
enum class LogLevel { kError, kWarn, kInfo, kDebug };
enum class LogFormat { kText, kJson };

// "error", "warn", "info", "debug"; nothing for another name.
std::optional<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);

// What an entry knows beside its message; empty members are left out of a JSON entry. None of
// them may hold a secret: they are written as they are.
struct LogFields {
  std::string_view method = {};
  std::string_view id = {};  // a request id as its raw JSON text
  std::string_view chatId = {};
  std::string_view code = {};
  std::optional<Duration> took = {};  // how long the request ran
};

class Logger {
 public:
  Logger(LogSink sink, Clock& clock, LogLevel level = LogLevel::kInfo,
         LogFormat format = LogFormat::kText)
      : sink_(std::move(sink)), clock_(&clock), level_(level), format_(format) {}

  bool Enabled(LogLevel level) const { return level <= level_; }

  // One entry at level info; a newline is added when the message does not end in one. Other CR
  // and LF bytes are written as the two characters \r and \n.
  void Print(std::string_view message) { Print(LogLevel::kInfo, message); }
  void Print(LogLevel level, std::string_view message, const LogFields& fields = {});

  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Logf(LogLevel::kInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(level)) Print(level, fmt::format(format, std::forward<Args>(args)...));
  }

  // The text entry for a message at a given time (local zone), newline included.
  static std::string Entry(WallTime when, std::string_view message);
  // The JSON entry, newline included.
  static std::string JsonEntry(WallTime when, LogLevel level, std::string_view message,
                               const LogFields& fields);

 private:
  std::mutex mu_;
  LogSink sink_;
  Clock* clock_;
  LogLevel level_;
  LogFormat format_;
};

}  // namespace ferrovane::base
