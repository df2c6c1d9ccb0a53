// A record of one bridge run's channel, for the test binary's closing check of every line the
// bridge wrote against docs/openrpc.json (wire_check.cpp). Requests are kept too, so that the
// check knows which method a response answers.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::testsupport {

class WireRecord {
 public:
  // A new file of this test process, headed by the bridge's arguments ("--version" prints no
  // channel lines, so its run is not checked).
  explicit WireRecord(const std::vector<std::string>& args = {});
  ~WireRecord();
  WireRecord(const WireRecord&) = delete;
  WireRecord& operator=(const WireRecord&) = delete;

  // Bytes as they went, in any pieces: the host's to the bridge, the bridge's to the host.
  void Sent(std::string_view data);
  void Received(std::string_view data);

 private:
  void Lines(std::string& partial, std::string_view data, std::string_view prefix);

  std::mutex mu_;
  int fd_ = -1;
  std::string sent_, received_;  // the line not ended yet of each side
};

}  // namespace ferrovane::testsupport
