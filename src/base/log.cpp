#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/json.h"

namespace ferrovane::base {

namespace {

constexpr std::string_view kLevelNames[] = {"error", "warn", "info", "debug"};

// Whole seconds since the epoch and the milliseconds within that second, rounded down also
// before the epoch (where to_time_t rounds toward zero).
std::time_t Seconds(WallTime when, int* millis) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when));
  if (std::chrono::system_clock::from_time_t(secs) > when) --secs;
  if (millis != nullptr) {
    *millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   when - std::chrono::system_clock::from_time_t(secs))
                                   .count());
  }
  return secs;
}

// One entry is one line: a line break inside the message (a service body quoted in an error
// text, say) is written escaped, so it cannot pass for an entry of its own.
void AppendOneLine(std::string& out, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out.reserve(out.size() + message.size() + 1);
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  AppendJsonString(out, value, false);
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

LogSink FdSink(int fd) {
  return [fd](std::string_view entry) { WriteAll(fd, entry); };
}

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (name == kLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string_view LogLevelName(LogLevel level) {
  return kLevelNames[static_cast<size_t>(level)];
}

std::string Logger::Entry(WallTime when, std::string_view message) {
  std::time_t secs = Seconds(when, nullptr);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  AppendOneLine(out, message);
  out += '\n';
  return out;
}

std::string Logger::JsonEntry(WallTime when, LogLevel level, std::string_view message,
                              const LogFields& fields) {
  int millis = 0;
  std::time_t secs = Seconds(when, &millis);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{{\"time\":\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z\"",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, millis);
  AppendMember(out, "level", LogLevelName(level));
  // The same text as a text entry's (what stays out of one stays out of the other); JSON's own
  // escapes keep its line breaks inside the line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendMember(out, "msg", message);
  if (!fields.method.empty()) AppendMember(out, "method", fields.method);
  if (!fields.id.empty()) {
    // Already JSON, as the host wrote it (compacted).
    out += ",\"id\":";
    out += fields.id;
  }
  if (!fields.chatId.empty()) AppendMember(out, "chatId", fields.chatId);
  if (!fields.code.empty()) AppendMember(out, "code", fields.code);
  if (fields.took) {
    auto us = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(*fields.took).count());
    out += fmt::format(",\"durationMs\":{}.{:03d}", us / 1000, static_cast<int>(us % 1000));
  }
  out += "}\n";
  return out;
}

void Logger::Print(LogLevel level, std::string_view message, const LogFields& fields) {
  if (!Enabled(level)) return;
  WallTime now = clock_->Now();
  std::string entry =
      format_ == LogFormat::kJson ? JsonEntry(now, level, message, fields) : Entry(now, message);
  std::lock_guard lock(mu_);
  sink_(entry);
}

}  // namespace ferrovane::base
