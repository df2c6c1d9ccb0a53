#include "bridge/lifecycle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/store.h"

namespace ferrovane::bridge {

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

int lockHolder(const std::string& locks, unsigned long long dev, unsigned long long ino) {
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiting requests have a "->" before
  // FLOCK and are not holders.
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major(static_cast<dev_t>(dev)),
                                       minor(static_cast<dev_t>(dev)), ino);
  std::istringstream in(locks);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, kind, mode, access, pid, file;
    if (!(f >> id >> kind >> mode >> access >> pid >> file)) continue;
    if (kind != "FLOCK" || file != want) continue;
    char* end = nullptr;
    long n = std::strtol(pid.c_str(), &end, 10);
    if (end != pid.c_str() && *end == '\0' && n > 0 && n <= INT32_MAX) return static_cast<int>(n);
  }
  return 0;
}

base::Result<FolderLock> lockDataFolder(const std::string& dir) {
  FV_TRY(makeDirs(dir, 0700));
  FolderLock lock;
  lock.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd_ < 0) return base::Errorf("open {}: {}", dir, errnoText(errno));
  for (;;) {
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EINTR) break;
  }
  int err = errno;
  if (err != EWOULDBLOCK) return base::Errorf("lock {}: {}", dir, errnoText(err));
  struct stat st {};
  int pid = 0;
  if (::fstat(lock.fd_, &st) == 0) {
    std::ifstream f("/proc/locks");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    pid = lockHolder(text, st.st_dev, st.st_ino);
  }
  if (pid == 0) return base::Errorf("data folder {} is in use by another process", dir);
  return base::Errorf("data folder {} is in use by another process (pid {})", dir, pid);
}

base::Result<std::shared_ptr<StopRequest>> StopRequest::Create() {
  std::shared_ptr<StopRequest> s(new StopRequest());
  if (::pipe2(s->fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("pipe: {}", errnoText(errno));
  }
  return s;
}

StopRequest::~StopRequest() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void StopRequest::Request(int signo) {
  int none = 0;
  if (!signo_.compare_exchange_strong(none, signo)) return;
  // The pipe stays readable from now on: every later wait on the input returns at once.
  char b = 1;
  while (::write(fds_[1], &b, 1) < 0 && errno == EINTR) {
  }
}

ssize_t StoppableSource::Read(char* buf, size_t n) {
  if (stop_->signal() == 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_->wakeFd(), POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
      if (errno != EINTR) return -1;
    }
    if (stop_->signal() == 0) {
      for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
      }
    }
  }
  if (drained_ >= kDrainMax) return -1;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return -1;
  ssize_t r = ::read(fd_, buf, std::min(n, kDrainMax - drained_));
  if (r > 0) drained_ += static_cast<size_t>(r);
  return r;
}

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void bindSymbolsNow(char** argv) {
  if (argv == nullptr || argv[0] == nullptr || ::getenv("LD_BIND_NOW") != nullptr) return;
  if (::setenv("LD_BIND_NOW", "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not possible here (no /proc): the process goes on with lazy binding.
  ::unsetenv("LD_BIND_NOW");
}

void blockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(std::shared_ptr<StopRequest> stop) {
  // Detached: it lives as long as the process; exit ends it while it waits.
  std::thread([stop = std::move(stop)] {
    sigset_t set = stopSignals();
    for (;;) {
      int signo = 0;
      if (::sigwait(&set, &signo) != 0) continue;
      // A host that asks twice wants the process gone now. The store replaces state.json by a
      // rename, so the file on disk is the old one or the new one, never a part of either.
      if (stop->signal() != 0) ::_exit(1);
      stop->Request(signo);
    }
  }).detach();
}

}  // namespace ferrovane::bridge
