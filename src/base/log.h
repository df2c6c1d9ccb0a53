// The log: plain text for people on standard error, one entry per line, each beginning with the
// local date and time ("2006/01/02 15:04:05 message"). Safe for concurrent use: every entry is
// handed to the sink whole, so entries of concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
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

class Logger {
 public:
  Logger(LogSink sink, Clock& clock) : sink_(std::move(sink)), clock_(&clock) {}

  // One entry; a newline is added when the message does not end in one. Other CR and LF bytes
  // are written as the two characters \r and \n.
  void Print(std::string_view message);

  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // The entry text for a message at a given time (local zone), newline included.
  static std::string Entry(WallTime when, std::string_view message);

 private:
  std::mutex mu_;
  LogSink sink_;
  Clock* clock_;
};

}  // namespace ferrovane::base
