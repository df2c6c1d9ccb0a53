// Measures the real binary as a host sees it: time from exec to the first "state" line (median of
// 20 starts), resident memory when idle, pipelined "ping" throughput, and ping latency.
//   bridge_measure [path/to/ferrovane]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Owns one running process and the parent's ends of its stdin and stdout pipes. buf carries bytes
// already read but not yet handed out from one Lines call to the next.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  Child(const std::string& bin, const std::string& data) {
    int i[2], o[2];
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 and 1
    // survive. Otherwise the child would hold the write end of its own stdin and never see end of
    // file.
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(bin.c_str(), bin.c_str(), "--data", data.c_str(), static_cast<char*>(nullptr));
      // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from the
      // parent.
      _exit(127);
    }
    close(i[0]);
    // While the parent kept this write end open, read on out could not report end of file after
    // the child's exit.
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~Child() {
    // Closing stdin first gives the child its end of file; waitpid then blocks until it has
    // exited.
    if (in >= 0) close(in);
    int st;
    waitpid(pid, &st, 0);
    close(out);
  }
  // Reads whole lines; calls fn for each until it returns false.
  template <class F>
  void Lines(F fn) {
    char tmp[1 << 16];
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The view points into buf and is good only during the call. On false this line is
        // consumed and later ones stay for the next call.
        if (!fn(std::string_view(buf).substr(start, nl - start))) {
          buf.erase(0, nl + 1);
          return;
        }
      }
      buf.erase(0, start);
      ssize_t n = read(out, tmp, sizeof tmp);
      // End of file and errors end the loop silently, so callers must judge by what their callback
      // saw.
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  void Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(in, s.data() + off, s.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
  }
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  // Sorts its own copy. The index is p times the size, rounded down: 20 values at 0.5 give index
  // 10, the eleventh smallest. v must not be empty.
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // atol skips the blanks after the six-character label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The id of a response line {"jsonrpc":"2.0","id":N,...}, or -1.
long IdOf(std::string_view line) {
  size_t at = line.find("\"id\":");
  if (at == std::string_view::npos) return -1;
  return std::atol(std::string(line.substr(at + 5, 20)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a dead child then returns an error, which Write turns into exit(1), instead of a
  // signal killing this program.
  signal(SIGPIPE, SIG_IGN);
  std::string bin = argc > 1 ? argv[1] : std::string(FERROVANE_BINARY_DIR) + "/ferrovane";
  std::string root = (std::filesystem::temp_directory_path() / "ferrovane-measure").string();
  std::filesystem::remove_all(root);

  // 1. exec to first "state" line, fresh data folder each time.
  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    Child c(bin, root + "/start" + std::to_string(i));
    bool got = false;
    c.Lines([&](std::string_view l) {
      got = l.find("\"method\":\"state\"") != std::string_view::npos;
      // Stops after the first line whatever it is; a different first line leaves got false.
      return false;
    });
    starts.push_back(Ms(Clock::now() - t0));
    if (!got) {
      std::fprintf(stderr, "no state line\n");
      return 1;
    }
  }
  std::printf("first state line: median %.2f ms (min %.2f, max %.2f, 20 starts)\n",
              Percentile(starts, 0.5), *std::min_element(starts.begin(), starts.end()),
              *std::max_element(starts.begin(), starts.end()));

  Child c(bin, root + "/run");
  c.Lines([](std::string_view) { return false; });
  // 2. idle RSS, once the process has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("idle RSS: %ld KiB\n", RssKiB(c.pid));

  // 3. pipelined pings: everything written at once by one thread, read by another.
  const long n = 200000;
  std::vector<Clock::time_point> sent(n), got(n);
  // Writing everything before reading could fill both pipes and leave both processes blocked.
  std::thread writer([&] {
    std::string batch;
    for (long i = 0; i < n; ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"method":"ping"})"
               "\n";
      if (batch.size() > 8192 || i == n - 1) {
        auto now = Clock::now();
        // Stamps the whole batch by walking back to the last id already stamped. The first batch
        // passes 8192 bytes at id 193 (8232 bytes), so ids 0 to 193 share one time, taken before
        // the write.
        for (long k = i; k >= 0 && sent[k] == Clock::time_point{}; --k) sent[k] = now;
        c.Write(batch);
        batch.clear();
      }
    }
  });
  long received = 0;
  c.Lines([&](std::string_view l) {
    long id = IdOf(l);
    if (id >= 0 && id < n) {
      got[id] = Clock::now();
      ++received;
    }
    return received < n;
  });
  // After the join this thread may read sent, which the writer filled.
  writer.join();
  double total = Ms(got[0] > sent[0] ? *std::max_element(got.begin(), got.end()) - sent[0]
                                     : Clock::duration{});
  std::vector<double> lat;
  for (long i = 0; i < n; ++i) lat.push_back(Ms(got[i] - sent[i]));
  std::printf("pipelined ping: %ld in %.1f ms = %.0f pings/s; latency p50 %.3f ms, p99 %.3f ms\n",
              n, total, static_cast<double>(n) / (total / 1000), Percentile(lat, 0.5),
              Percentile(lat, 0.99));

  // 4. latency with a bounded number in flight (as a busy host would have).
  const long m = 50000, window = 64;
  std::vector<double> lat2;
  std::vector<Clock::time_point> t(m);
  long next = 0, done = 0;
  auto t0 = Clock::now();
  auto send = [&](long upto) {
    std::string batch;
    auto now = Clock::now();
    for (; next < upto; ++next) {
      t[next] = now;
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(next) +
               R"(,"method":"ping"})"
               "\n";
    }
    c.Write(batch);
  };
  send(window);
  c.Lines([&](std::string_view l) {
    long id = IdOf(l);
    if (id < 0 || id >= m) return true;
    lat2.push_back(Ms(Clock::now() - t[id]));
    ++done;
    // Each answer releases one new ping, keeping 64 in flight until all are sent. That is at most
    // 64 * 45 = 2880 bytes of requests, so one thread can both write and read.
    if (next < m) send(std::min(m, next + 1));
    return done < m;
  });
  double total2 = Ms(Clock::now() - t0);
  std::printf("ping, %ld in flight: %.0f pings/s; latency p50 %.3f ms, p99 %.3f ms\n", window,
              static_cast<double>(m) / (total2 / 1000), Percentile(lat2, 0.5),
              Percentile(lat2, 0.99));
  std::printf("RSS after the load: %ld KiB\n", RssKiB(c.pid));
  std::filesystem::remove_all(root);
  return 0;
}
