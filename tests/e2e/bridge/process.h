// Runs the real ferrovane binary as a child process with pipes on its standard streams, as a host
// would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#ifdef FERROVANE_WIRE_RECORD
#include <memory>

#include "support/wire_record.h"
#endif

namespace ferrovane::e2e {

inline std::string BinaryPath() {
  return std::string(FERROVANE_BINARY_DIR) + "/ferrovane";
}

class Process {
 public:
  // What the child speaks on its standard output: only a bridge's channel is checked against the
  // interface description; a test may run another program (a host) here too.
  enum class Speaks { kBridgeChannel, kOther };
  // binary: another build of the bridge, for measurements that compare two.
  explicit Process(const std::vector<std::string>& args, const std::string& binary = BinaryPath(),
                   Speaks speaks = Speaks::kBridgeChannel) {
    ::signal(SIGPIPE, SIG_IGN);  // writing to a child that has exited must fail, not kill us
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return;
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
#ifdef FERROVANE_WIRE_RECORD
    if (speaks == Speaks::kBridgeChannel) record_ = std::make_unique<testsupport::WireRecord>(args);
#else
    (void)speaks;
#endif
  }
  ~Process() {
    CloseInput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Send(const std::string& data) {
#ifdef FERROVANE_WIRE_RECORD
    if (record_) record_->Sent(data);
#endif
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool SendLine(const std::string& line) {
    return Send(line + "\n");
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void CloseOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next line on standard output, or nothing at its end or after the limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(out_, outBuf_, static_cast<int>(left.count()))) {
        return std::nullopt;
      }
    }
  }

  // Waits for the exit (bounded); returns the exit status, or -signal, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      // Drain the pipes so that a chatty child never blocks on a full pipe.
      if (out_ >= 0) Fill(out_, outBuf_, 0);
      if (err_ >= 0) Fill(err_, errBuf_, 0);
      ::usleep(1000);
    }
    return status_;
  }

  // Everything on standard output not read as lines yet, and all of standard error, after exit.
  std::string RestOfOutput() {
    while (out_ >= 0 && Fill(out_, outBuf_, 100)) {
    }
    return outBuf_;
  }
  std::string Errors() {
    while (err_ >= 0 && Fill(err_, errBuf_, 100)) {
    }
    return errBuf_;
  }
  pid_t pid() const {
    return pid_;
  }
  // The host's end of the child's standard output, for tests that leave it unread.
  int OutputFd() const {
    return out_;
  }
  // Reads standard error (only) until it holds text; false at its end or after the limit.
  bool WaitForError(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (errBuf_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(err_, errBuf_, static_cast<int>(left.count()))) return false;
    }
    return true;
  }

 private:
  // Reads what is there within timeoutMs; false at the end of the stream or on time-out.
  bool Fill(int fd, std::string& buf, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
#ifdef FERROVANE_WIRE_RECORD
    if (fd == out_ && record_) record_->Received(std::string_view(tmp, static_cast<size_t>(n)));
#endif
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> status_;
#ifdef FERROVANE_WIRE_RECORD
  std::unique_ptr<testsupport::WireRecord> record_;
#endif
};

}  // namespace ferrovane::e2e
