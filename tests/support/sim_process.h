// Starts the LINE service simulator (tests/sim, Node.js) as a child process on free
// loopback ports, reads the JSON line it prints, talks to its control endpoint and stops
// it. Standard library and POSIX only, so any test can link it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ferrovane::testsupport {

// What the simulator reported on start-up.
struct SimInfo {
  std::string gateway;               // https://127.0.0.1:PORT, for --gateway
  std::string obs;                   // for --obs
  std::string profile_cdn;           // for --profile-cdn
  std::string sticker_cdn;           // for --sticker-cdn
  std::string control;               // http://127.0.0.1:PORT, the control endpoint
  std::string ca_file;               // for --ca-file
  std::string phone_account;         // mid of the scenario's phone account; empty without one
  std::map<std::string, int> ports;  // gateway, obs, profileCdn, stickerCdn, control
  std::string json_line;             // the line as printed
};

class SimProcess {
 public:
  struct Options {
    std::string node = "node";  // looked up in PATH
    // The simulator's folder; empty means $FERROVANE_SIM_DIR, else the source tree's.
    std::string sim_dir;
    std::string scenario;  // a scenario file, or empty for an empty service
    std::vector<std::string> extra_args;
    bool quiet = true;  // no simulator log on standard error
    std::chrono::milliseconds start_timeout{15000};
  };

  // The result of one control call: the HTTP status (0 when the call failed) and body.
  struct ControlResult {
    int status = 0;
    std::string body;
    std::string error;
    bool ok() const { return status == 200; }
  };

  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts the simulator and waits for its JSON line. On failure returns false, fills
  // `error` and leaves nothing running.
  bool Start(const Options& options, std::string* error);
  bool Start(std::string* error) { return Start(Options{}, error); }

  // Stops it: closes its standard input (it exits by itself), then SIGTERM, then SIGKILL
  // once `grace` has passed. Returns true when it exited with status 0.
  bool Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const SimInfo& info() const { return info_; }

  // POST /control/<operation> with a JSON object as body (HTTP/1.1 over loopback).
  ControlResult Control(const std::string& operation, const std::string& json_args = "{}") const;

  // Parses the JSON line the simulator prints; exposed for tests.
  static bool ParseInfo(const std::string& line, SimInfo* info, std::string* error);

  // Called with each simulator that is about to stop, while it still answers control calls
  // (the end-of-test problem check needs the last word of a simulator a fixture owns).
  using StopHook = void (*)(SimProcess&);
  static void SetStopHook(StopHook hook);
  // The simulators running in this process, in start order.
  static std::vector<SimProcess*> Running();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  SimInfo info_;
  void CloseFds();
};

}  // namespace ferrovane::testsupport
