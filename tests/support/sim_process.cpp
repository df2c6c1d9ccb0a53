/*
 * Runs a Node.js child process and talks to it over three channels: its standard input, held open
 * for as long as it should live, its standard output, read for one JSON line, and HTTP on
 * loopback. Start checks the folder, forks, and passes the line from ReadLine to ParseInfo; only
 * after both succeed does the object join the process-wide registry. Stop leaves the registry
 * first, runs the hook while the child still answers, then closes the input and turns to signals.
 * Control relies on the ports Start stored. A mutex guards the registry, but not an object's own
 * fields.
 */
#include "support/sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef FERROVANE_SIM_DEFAULT_DIR
// Relative, so without a definition from the build it depends on the test's working directory.
#define FERROVANE_SIM_DEFAULT_DIR "tests/sim"
#endif

namespace ferrovane::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so callers build this text before they close descriptors, which could change errno.
std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A reader of the one flat JSON object the simulator prints: top-level strings and
// numbers, and one level of nested objects of numbers ("ports").
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}

  // Returns at the closing brace and does not look at what follows it. On failure the maps may
  // already hold some members.
  bool Object(std::map<std::string, std::string>* strings,
              std::map<std::string, std::map<std::string, int>>* objects) {
    Space();
    if (!Eat('{')) return Fail("expected an object");
    Space();
    if (Eat('}')) return true;
    for (;;) {
      std::string key;
      if (!String(&key)) return false;
      Space();
      if (!Eat(':')) return Fail("expected ':'");
      Space();
      // One character picks the reader. An array ends in Scalar, which takes no '[' and fails with
      // "expected a value".
      if (Peek() == '"') {
        std::string v;
        if (!String(&v)) return false;
        (*strings)[key] = v;
      } else if (Peek() == '{') {
        if (!Numbers(&(*objects)[key])) return false;
      } else {
        std::string v;
        if (!Scalar(&v)) return false;
        (*strings)[key] = v;
      }
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return Fail("expected ',' or '}'");
      Space();
    }
  }

  const std::string& error() const { return error_; }

 private:
  // The caller has already seen the '{', so the result of this first Eat does not matter.
  bool Numbers(std::map<std::string, int>* out) {
    Eat('{');
    Space();
    if (Eat('}')) return true;
    for (;;) {
      std::string key, v;
      if (!String(&key)) return false;
      Space();
      if (!Eat(':')) return Fail("expected ':'");
      Space();
      // The text goes through atoi: 8080 stays 8080, 12.5 becomes 12 and null becomes 0, which
      // Control takes as no endpoint. A quoted value fails here.
      if (!Scalar(&v)) return false;
      (*out)[key] = std::atoi(v.c_str());
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return Fail("expected ',' or '}'");
      Space();
    }
  }
  // Numbers, true, false and null, as their text.
  bool Scalar(std::string* out) {
    size_t start = i_;
    // The cast matters: isalnum on a negative char is undefined. The run is not checked to be a
    // number, so true and null pass as text.
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.')) {
      ++i_;
    }
    if (i_ == start) return Fail("expected a value");
    *out = s_.substr(start, i_ - start);
    return true;
  }
  // Appends to `out`, so callers hand in an empty string.
  bool String(std::string* out) {
    if (!Eat('"')) return Fail("expected a string");
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      // A backslash as the last character leaves the loop and is reported as an unterminated
      // string.
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return Fail("short \\u escape");
          unsigned cp = static_cast<unsigned>(std::strtoul(s_.substr(i_, 4).c_str(), nullptr, 16));
          i_ += 4;
          // Encodes the code unit as UTF-8: 00e9 gives the bytes C3 A9, and 20ac gives the three
          // bytes E2 82 AC.
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        // A quote, a backslash and a slash stand for themselves after the backslash.
        default:
          out->push_back(e);
      }
    }
    return Fail("unterminated string");
  }
  void Space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // The NUL at the end matches none of the characters the parser asks Eat for, so the index never
  // passes the end.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // Returns false so that callers can fail in one statement; the offset is where parsing stopped.
  bool Fail(const char* what) {
    error_ = std::string(what) + " at offset " + std::to_string(i_);
    return false;
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string& s_;
  size_t i_ = 0;
  std::string error_;
};

// Reads from `fd` until a newline, end of file or the deadline.
bool ReadLine(int fd, Clock::time_point deadline, std::string* line, std::string* error) {
  // Bytes after the newline are dropped with this buffer, which is fine for a caller that wants
  // one line.
  std::string buf;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked before poll because a negative timeout would make poll wait for ever. Less than a
    // millisecond left rounds down to 0 and counts as timed out.
    if (left.count() <= 0) {
      *error = "timed out waiting for the simulator's JSON line";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText("poll");
      return false;
    }
    // Back to the top, where the deadline check reports the timeout.
    if (r == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText("read");
      return false;
    }
    // End of file can arrive because Start closed the parent's copy of the pipe's write end. A
    // failed exec also ends up here.
    if (n == 0) {
      *error = "the simulator exited before reporting its ports";
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      *line = buf.substr(0, nl);
      return true;
    }
  }
}

// Polls every 10 ms and returns true once the child is gone. It looks at least once even when the
// deadline has passed. If there is no child left to reap, `status` keeps the caller's value.
bool WaitExit(pid_t pid, Clock::time_point deadline, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // already reaped
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Never destroyed: simulators that static objects own stop at exit.
std::mutex& RegistryMutex() {
  // Made on first use, so static objects in other sources can start a simulator before this one is
  // initialized.
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<SimProcess*>& Registry() {
  static auto* running = new std::vector<SimProcess*>;
  return *running;
}
// Atomic, so setting the hook needs no registry lock.
std::atomic<SimProcess::StopHook> g_stop_hook{nullptr};

}  // namespace

// There is one hook for the process: a new one replaces the last, and null turns it off.
void SimProcess::SetStopHook(StopHook hook) {
  g_stop_hook.store(hook);
}

// Returns a copy of the list, so the lock is not held while the caller walks it. The pointers stay
// good only while their owners keep the objects alive.
std::vector<SimProcess*> SimProcess::Running() {
  std::lock_guard lock(RegistryMutex());
  return Registry();
}

// Also takes the object out of the registry, so no dangling pointer stays there.
SimProcess::~SimProcess() {
  Stop(std::chrono::milliseconds(1000));
}

// May be called again: the descriptors are set to -1 once closed.
void SimProcess::CloseFds() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdin_fd_ = stdout_fd_ = -1;
}

// Every check comes before the first assignment, so `info` is unchanged after a failure.
bool SimProcess::ParseInfo(const std::string& line, SimInfo* info, std::string* error) {
  std::map<std::string, std::string> s;
  std::map<std::string, std::map<std::string, int>> objects;
  JsonReader reader(line);
  if (!reader.Object(&s, &objects)) {
    *error = "bad JSON line from the simulator: " + reader.error();
    return false;
  }
  // operator[] yields an empty string for a missing key, so missing and empty are treated alike.
  if (s["ready"] != "true" || s["gateway"].empty() || s["caFile"].empty()) {
    *error = "the simulator's JSON line lacks ready/gateway/caFile: " + line;
    return false;
  }
  info->gateway = s["gateway"];
  info->obs = s["obs"];
  info->profile_cdn = s["profileCdn"];
  info->sticker_cdn = s["stickerCdn"];
  // The reader keeps a JSON null as the text "null"; here it becomes empty, like a missing member.
  info->control = s["control"] == "null" ? "" : s["control"];
  info->ca_file = s["caFile"];
  info->phone_account = s["phoneAccount"] == "null" ? "" : s["phoneAccount"];
  info->ports = objects["ports"];
  info->json_line = line;
  return true;
}

bool SimProcess::Start(const Options& options, std::string* error) {
  std::string scratch;
  // Lets callers pass null when they do not want the reason.
  if (error == nullptr) error = &scratch;
  if (running()) {
    *error = "the simulator is already running";
    return false;
  }
  // The option wins, then the environment variable, then the built-in folder. A variable set to
  // nothing counts as unset.
  std::string dir = options.sim_dir;
  if (dir.empty()) {
    const char* env = std::getenv("FERROVANE_SIM_DIR");
    dir = env != nullptr && *env != '\0' ? env : FERROVANE_SIM_DEFAULT_DIR;
  }
  struct stat st {};
  if (::stat((dir + "/main.js").c_str(), &st) != 0) {
    *error = "no simulator at " + dir + " (main.js missing)";
    return false;
  }
  if (::stat((dir + "/node_modules/thrift").c_str(), &st) != 0) {
    *error = "the simulator's packages are missing: run `cd " + dir + " && npm ci`";
    return false;
  }

  // The exit flag pairs with the pipe made below: the child ends when the write end closes, even
  // if the test process dies without calling Stop.
  std::vector<std::string> args = {options.node, dir + "/main.js", "--exit-with-stdin"};
  if (options.quiet) args.emplace_back("--quiet");
  if (!options.scenario.empty()) {
    args.emplace_back("--scenario");
    args.push_back(options.scenario);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  // The pointers lead into `args`, which must not change from here on. The array is built before
  // the fork because allocating in the child could deadlock if another thread held the heap lock.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps other children from inheriting these ends; a stray copy of the write end
  // would hold the simulator's input open after Stop. The copies dup2 makes lack the flag, so the
  // simulator keeps its two streams.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe");
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe");
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = ErrnoText("fork");
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    // execvp returns only on failure. The parent learns of it as end of file on the output pipe.
    static const char kMsg[] = "sim_process: cannot run node\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Set before the line is read, so that Stop can clean up if reading or parsing fails.
  pid_ = pid;
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];

  std::string line;
  if (!ReadLine(stdout_fd_, Clock::now() + options.start_timeout, &line, error) ||
      !ParseInfo(line, &info_, error)) {
    std::string reason = *error;
    // The object is not registered yet, so this Stop does not call the hook.
    Stop(std::chrono::milliseconds(500));
    *error = reason;
    return false;
  }
  // Last, so Running and the hook see only simulators whose ports are known.
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(this);
  return true;
}

bool SimProcess::Stop(std::chrono::milliseconds grace) {
  if (!running()) {
    CloseFds();
    return false;
  }
  bool started = false;
  {
    // The lock ends with this block, before the hook runs: a hook that calls Running would
    // otherwise deadlock on the same mutex.
    std::lock_guard lock(RegistryMutex());
    auto& r = Registry();
    auto it = std::find(r.begin(), r.end(), this);
    if (it != r.end()) {
      r.erase(it);
      started = true;
    }
  }
  // Erasing the entry first means the hook runs once for each successful start.
  if (StopHook hook = g_stop_hook.load(); started && hook != nullptr) hook(*this);
  // Closing its standard input makes the simulator shut down by itself.
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  int status = 0;
  // The grace period applies to this wait and again after SIGTERM, so the default 3000 ms allows
  // about 6 seconds before SIGKILL.
  bool exited = WaitExit(pid_, Clock::now() + grace, &status);
  if (!exited) {
    ::kill(pid_, SIGTERM);
    exited = WaitExit(pid_, Clock::now() + grace, &status);
  }
  if (!exited) {
    ::kill(pid_, SIGKILL);
    // The result is not kept, so a child that needed SIGKILL makes Stop return false.
    WaitExit(pid_, Clock::now() + std::chrono::seconds(5), &status);
  }
  pid_ = -1;
  CloseFds();
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

SimProcess::ControlResult SimProcess::Control(const std::string& operation,
                                              const std::string& json_args) const {
  ControlResult r;
  // Needs a successful Start; before one the port map is empty and the call ends here.
  auto it = info_.ports.find("control");
  if (it == info_.ports.end() || it->second <= 0) {
    r.error = "the simulator has no control endpoint";
    return r;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = ErrnoText("socket");
    return r;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(it->second));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = ErrnoText("connect");
    ::close(fd);
    return r;
  }
  // "Connection: close" has the server end the stream after its answer, which is how the read loop
  // knows it has everything.
  std::string req = "POST /control/" + operation +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(json_args.size()) + "\r\n\r\n" + json_args;
  size_t sent = 0;
  while (sent < req.size()) {
    // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and kill the test binary. A
    // short send goes on from `sent`.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.error = ErrnoText("send");
      ::close(fd);
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto head_end = resp.find("\r\n\r\n");
  // The 9 characters are the length of "HTTP/1.1 ", and the status digits follow them.
  if (resp.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
    r.error = "bad control response";
    return r;
  }
  // atoi stops at the space, so "HTTP/1.1 400 Bad Request" gives 400. Such an answer leaves
  // `error` empty, with the details in the body.
  r.status = std::atoi(resp.c_str() + 9);
  r.body = resp.substr(head_end + 4);
  return r;
}

}  // namespace ferrovane::testsupport
