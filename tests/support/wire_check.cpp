/*
 * Records the lines of each bridge run in a file of its own and, when the test binary is done,
 * runs a Node.js validator over all of them. A WireRecord opens the file, cuts the bytes of both
 * directions into whole lines marked "> " or "< ", and closes it when destroyed. WireCheck later
 * finds the files by the process id in their names, so both halves must agree on the folder and on
 * Prefix.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "support/wire_record.h"

namespace ferrovane::testsupport {

namespace {

// The id keeps test binaries that run at once apart, and the dash keeps process 12 from claiming
// the records of process 123.
std::string Prefix() {
  return std::to_string(::getpid()) + "-";
}

// Checks this process's records once its tests have run: a line that the document does not
// describe fails the run, naming the file and the line. Records that pass are removed; those
// that fail stay for a look.
class WireCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    std::vector<std::string> files;
    if (DIR* d = ::opendir(FERROVANE_WIRE_RECORD_DIR)) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(Prefix(), 0) == 0) files.push_back(FERROVANE_WIRE_RECORD_DIR "/" + name);
      }
      ::closedir(d);
    }
    // A run without records does not need Node.
    if (files.empty()) return;
    std::string cmd = "node '" FERROVANE_SOURCE_DIR "/tests/sim/validate.js'";
    for (const std::string& f : files) cmd += " '" + f + "'";
    // popen captures standard output only, so error output is merged into it for the failure
    // message.
    cmd += " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr) << "cannot run " << cmd;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    // Any bad exit counts, also when node cannot be run; `out` then holds the shell's message.
    if (status != 0) {
      ADD_FAILURE() << "lines the bridge wrote that docs/openrpc.json does not describe:\n" << out;
      return;
    }
    for (const std::string& f : files) ::unlink(f.c_str());
  }
};

// Registers during static initialization, before the tests run. GoogleTest takes ownership of the
// object, so it is not deleted here.
[[maybe_unused]] auto* const kCheck = ::testing::AddGlobalTestEnvironment(new WireCheck);

}  // namespace

WireRecord::WireRecord(const std::vector<std::string>& args) {
  // Shared by all records of the process, giving names such as 4711-0.rec and 4711-1.rec.
  static std::atomic<int> next{0};
  ::mkdir(FERROVANE_WIRE_RECORD_DIR, 0700);
  std::string path = FERROVANE_WIRE_RECORD_DIR "/" + Prefix() + std::to_string(next++) + ".rec";
  // Truncating clears a record left by an earlier process that had the same id.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd_, 0) << "cannot write " << path;
  std::string head = "#";
  for (const std::string& a : args) head += " " + a;
  head += '\n';
  if (fd_ >= 0 && ::write(fd_, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
    ADD_FAILURE() << "cannot write the wire record";
  }
}

WireRecord::~WireRecord() {
  // A line not ended was cut by a kill of the bridge: not a line it wrote.
  if (fd_ >= 0) ::close(fd_);
}

void WireRecord::Sent(std::string_view data) {
  // One lock serves both directions, so lines from two threads do not mix within the file.
  std::lock_guard lock(mu_);
  Lines(sent_, data, "> ");
}

void WireRecord::Received(std::string_view data) {
  std::lock_guard lock(mu_);
  Lines(received_, data, "< ");
}

// Call with mu_ held. For the pieces "ab" and "c\nd" the first writes nothing, the second writes
// "> abc" as a line and keeps "d" in `partial`.
void WireRecord::Lines(std::string& partial, std::string_view data, std::string_view prefix) {
  if (fd_ < 0) return;
  std::string out;
  for (;;) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    out += prefix;
    out += partial;
    out.append(data.substr(0, nl + 1));
    partial.clear();
    data.remove_prefix(nl + 1);
  }
  partial.append(data);
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from `off`.
  while (off < out.size()) {
    ssize_t w = ::write(fd_, out.data() + off, out.size() - off);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      ADD_FAILURE() << "cannot write the wire record";
      return;
    }
    off += static_cast<size_t>(w);
  }
}

}  // namespace ferrovane::testsupport
