#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ferrovane::base {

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

std::string Logger::Entry(WallTime when, std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when));
  // to_time_t rounds toward zero for times before the epoch; a second earlier is what the
  // calendar shows there.
  if (std::chrono::system_clock::from_time_t(secs) > when) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // One entry is one line: a line break inside the message (a service body quoted in an error
  // text, say) is written escaped, so it cannot pass for an entry of its own.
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
  out += '\n';
  return out;
}

void Logger::Print(std::string_view message) {
  std::string entry = Entry(clock_->Now(), message);
  std::lock_guard lock(mu_);
  sink_(entry);
}

}  // namespace ferrovane::base
