// The command line: options with one or two dashes, values after "=" or as the next argument,
// parsing stops at the first argument that is not an option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "bridge/transport.h"

namespace ferrovane::bridge {

inline constexpr char kVersion[] = "3.59.1-18621fbc";

struct Options {
  std::string DataDir;
  std::string Proxy;
  std::string Version = kVersion;
  Endpoints Bases;
  std::string CAFile;
  // What the log keeps and how its lines are written.
  base::LogLevel LogLevel = base::LogLevel::kInfo;
  base::LogFormat LogFormat = base::LogFormat::kText;
};

// What the command line asks for: run with the options, or exit at once with a status after
// printing the texts given (to standard output and standard error).
struct CommandLine {
  bool run = false;
  int status = 0;
  std::string out;
  std::string err;
  Options opt;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

}  // namespace ferrovane::bridge
