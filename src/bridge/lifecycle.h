// The process's hold on its data folder, and the stop that SIGTERM and SIGINT ask for.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "bridge/rpc.h"

namespace ferrovane::bridge {

// An exclusive advisory lock on the data folder itself, held while the object lives. The kernel
// drops it when the holder dies, however it dies, so a killed bridge never leaves the folder
// locked; and a second bridge that finds it taken has created nothing in the folder.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend base::Result<FolderLock> lockDataFolder(const std::string& dir);
  int fd_ = -1;
};

// Creates the folder when missing (mode 0700) and takes its lock. Taken by another process:
// "data folder DIR is in use by another process (pid N)", the pid left out when it cannot be
// found.
base::Result<FolderLock> lockDataFolder(const std::string& dir);

// The pid holding the flock on the file with this device and inode, as /proc/locks shows it;
// 0 when none is listed. `locks` is the text of /proc/locks.
int lockHolder(const std::string& locks, unsigned long long dev, unsigned long long ino);

// A stop asked for from outside: the signal thread records it, and the input wakes up.
class StopRequest {
 public:
  static base::Result<std::shared_ptr<StopRequest>> Create();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  void Request(int signo);
  // The signal that asked for the stop; 0 while none has.
  int signal() const { return signo_.load(); }
  // Readable once the stop is asked for.
  int wakeFd() const { return fds_[0]; }

 private:
  StopRequest() = default;
  std::atomic<int> signo_{0};
  int fds_[2] = {-1, -1};
};

// Standard input that ends when a stop is asked for. Lines the host wrote before the stop are still
// read (without waiting for more, and at most kDrainMax bytes of them), so that every request it
// sent gets an answer; a last partial line is dropped.
class StoppableSource final : public Source {
 public:
  StoppableSource(int fd, std::shared_ptr<const StopRequest> stop)
      : fd_(fd), stop_(std::move(stop)) {}
  ssize_t Read(char* buf, size_t n) override;

  static constexpr size_t kDrainMax = 4 << 20;

 private:
  int fd_;
  std::shared_ptr<const StopRequest> stop_;
  size_t drained_ = 0;
};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later. Call it
// first in main, before any thread exists, so that only the watcher ever takes them.
void blockStopSignals();

// Has the dynamic linker resolve every symbol of every library at start (LD_BIND_NOW), by running
// the program once more with it set when it is not; returns only when that cannot be done. Lazy
// binding on a function's first call saves all vector registers on the calling thread's stack,
// and they may still hold the last bytes a copy moved: a password from the host's request would
// outlive every wipe there.
void bindSymbolsNow(char** argv);

// Starts the thread that waits for SIGTERM and SIGINT: the first asks `stop` for the stop, a
// second one during the stop ends the process at once with status 1.
void watchStopSignals(std::shared_ptr<StopRequest> stop);

}  // namespace ferrovane::bridge
