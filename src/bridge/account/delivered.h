// The ids of the messages handed to the host since the operation revision was last stored, kept
// in a file beside state.json. A run killed before it stored its revision re-reads those
// operations at its next start; the ids in the file keep their messages from going out twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrovane::bridge {

// At this many ids the listener stores its revision at once, which empties the file: the file
// stays small whatever the rate of messages.
inline constexpr size_t kDeliveredStoreAbove = 2000;

// Not thread-safe: the account uses it under its outcome lock only.
class DeliveredLog {
 public:
  explicit DeliveredLog(std::string path) : path_(std::move(path)) {}
  ~DeliveredLog();
  DeliveredLog(const DeliveredLog&) = delete;
  DeliveredLog& operator=(const DeliveredLog&) = delete;

  // The ids the file holds: whole lines only (a line cut short by a failed write is left out,
  // so its message may go out again rather than be lost). A missing file holds none; what
  // cannot be read is reported in *problem.
  std::vector<std::string> Load(std::string* problem);
  // Appends one id with the revision of its operation. A plain write: once it returns the kernel
  // has the bytes, so a killed process keeps them; only a power loss could drop them, and then
  // messages repeat, never go missing. The first failure of a streak is reported in *problem.
  void Append(std::string_view id, int64_t rev, std::string* problem);
  // Once storedRev is on disk: keeps only the ids loaded from an earlier run whose revisions lie
  // beyond it (that run got further than this one has yet), and empties the file when none do.
  void Clear(int64_t storedRev);
  // Ids appended or loaded since the last Clear.
  size_t size() const { return count_; }

 private:
  bool open(std::string* problem);
  std::string path_;
  int fd_ = -1;
  size_t count_ = 0;
  std::vector<std::pair<int64_t, std::string>> loaded_;  // revision and id, from Load
  bool failing_ = false;
};

}  // namespace ferrovane::bridge
