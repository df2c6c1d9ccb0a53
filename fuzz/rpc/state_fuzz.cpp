// state.json as the process reads it at start-up, and what uses its values: the whole start of
// Run on a data folder holding the input as state.json, then a few host requests ("state", a
// local logout that saves the cut-down session, "state" again) until the input ends. Start-up
// either fails with a "state.json: " text before writing anything, or every line written is
// JSON, the first is the "state" notification, and a token expiry shown is a positive time. What
// was saved reads back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "bridge/run.h"
#include "bridge/store.h"
#include "json_oracle.h"

using namespace ferrovane;

namespace {

class StringSource final : public bridge::Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  ssize_t Read(char* buf, size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class LinesSink final : public bridge::Sink {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu);
    out.append(data);
    return true;
  }
  std::mutex mu;
  std::string out;
};

const std::string& DataDir() {
  static const std::string dir = [] {
    std::string d =
        (std::filesystem::temp_directory_path() / ("state_fuzz_" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove_all(d);
    return d;
  }();
  return dir;
}

void WriteState(const std::string& dir, std::string_view bytes) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int fd = ::open((dir + "/state.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::close(fd);
}

void CheckStateLine(const nlohmann::json& j) {
  if (!j.is_object() || j.value("method", "") != "state" || !j.contains("params")) return;
  const nlohmann::json& p = j["params"];
  if (p.contains("tokenExpiresAt") &&
      (!p["tokenExpiresAt"].is_number_integer() || p["tokenExpiresAt"].get<int64_t>() <= 0))
    std::abort();
}

int RunOnce(const std::string& dir, const uint8_t* data, size_t size) {
  WriteState(dir, std::string_view(reinterpret_cast<const char*>(data), size));

  bridge::Options opt;
  opt.DataDir = dir;
  // Loopback only: an account runtime that resumes the session must not reach the real service.
  for (std::string* b :
       {&opt.Bases.Gateway, &opt.Bases.OBS, &opt.Bases.ProfileCDN, &opt.Bases.StickerCDN})
    *b = "https://127.0.0.1:9";
  StringSource in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"state\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"logout\",\"params\":{\"remote\":false}}\n");
  auto sink = std::make_shared<LinesSink>();
  bridge::Runtime rt = bridge::defaultRuntime();
  rt.shutdownGrace = std::chrono::milliseconds(2000);
  base::Error err = bridge::Run(
      opt, in, sink, [](std::string_view) {}, std::move(rt));
  if (err) {
    if (err.Text().rfind("state.json: ", 0) != 0 || !sink->out.empty()) std::abort();
    return 0;
  }

  std::string_view out = sink->out;
  bool first = true;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    if (nl == std::string_view::npos) std::abort();  // every line is whole
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl + 1);
    if (!fuzz::AcceptJson(line)) std::abort();
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a number beyond a double: valid, but not for nlohmann
    if (first && j.value("method", "") != "state") std::abort();
    first = false;
    CheckStateLine(j);
  }
  if (first) std::abort();

  // The logout saved the session it kept; the file is private and reads back.
  struct stat sb {};
  if (::stat((dir + "/state.json").c_str(), &sb) == 0) {
    if ((sb.st_mode & 0777) != 0600) std::abort();
    auto st = bridge::openStore(dir);
    if (!st.ok()) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = DataDir();
  RunOnce(dir, data, size);
  std::filesystem::remove_all(dir);  // nothing is left behind when the run ends
  return 0;
}
