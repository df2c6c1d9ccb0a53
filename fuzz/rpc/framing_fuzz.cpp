// The host channel's line framing (the reader serve runs on) from arbitrary bytes handed out in
// arbitrary pieces, against a model of what it must deliver: lines split at LF with one CR
// before it removed, empty lines skipped, a last line without LF delivered at the end of input
// (but not after a read failure), and reading ends at the first line that does not fit the
// buffer's maximum with its LF. Lines read in one go are delivered before the next read starts.
//
// Byte 0: bits 0-1 the limits (0: the real ones; else a start size of 1 + byte 1 % 64 and a
// maximum of 1 + byte 2, so that short inputs reach the cap and the buffer's growth), bit 2 ends
// the input with a read failure; byte 3 seeds the piece sizes. (The real 16 MiB cap is the unit
// tests' business: inputs that size would slow the fuzzer down a thousandfold.)
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/rpc.h"

using namespace ferrovane;

namespace {

struct Line {
  std::string text;
  size_t end;  // offset just after its LF, or the input's size for a last line without one
  bool newline;
};

std::vector<Line> Model(std::string_view data, size_t max, bool fails) {
  std::vector<Line> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    bool newline = nl != std::string_view::npos;
    size_t len = (newline ? nl : data.size()) - start;
    if (len >= max) break;  // does not fit with its LF
    if (!newline && fails) break;
    std::string_view line = data.substr(start, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t end = newline ? nl + 1 : data.size();
    if (!line.empty()) out.push_back({std::string(line), end, newline});
    start = end;
  }
  return out;
}

class PieceSource final : public bridge::Source {
 public:
  PieceSource(std::string_view data, uint8_t seed, bool fails, size_t start_size,
              const std::vector<Line>& model, const std::vector<std::string>& delivered,
              const size_t& since_idle)
      : data_(data),
        state_(seed | 1u),
        fails_(fails),
        start_size_(start_size),
        model_(model),
        delivered_(delivered),
        since_idle_(since_idle) {}

  ssize_t Read(char* buf, size_t n) override {
    if (n == 0 || n > start_size_) std::abort();
    // Every line within what was handed out has been delivered, and the batch was closed.
    size_t due = 0;
    for (const Line& l : model_) due += l.newline && l.end <= pos_;
    if (delivered_.size() != due || since_idle_ != 0) std::abort();
    if (pos_ == data_.size()) return fails_ ? -1 : 0;
    state_ = state_ * 1103515245u + 12345u;
    size_t piece = 1 + (state_ >> 16) % 97;
    if ((state_ >> 8) % 4 == 0) piece = n;  // sometimes all that is asked for
    piece = std::min({piece, n, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, piece);
    pos_ += piece;
    return static_cast<ssize_t>(piece);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  uint32_t state_;
  bool fails_;
  size_t start_size_;
  const std::vector<Line>& model_;
  const std::vector<std::string>& delivered_;
  const size_t& since_idle_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int limits = data[0] & 3;
  const bool fails = (data[0] & 4) != 0;
  size_t start_size = bridge::kLineBufferStart, max_size = bridge::kLineBufferMax;
  std::string input(reinterpret_cast<const char*>(data) + 4, size - 4);
  if (limits != 0) {
    start_size = 1 + data[1] % 64;
    max_size = 1 + data[2];
  }
  const std::vector<Line> model = Model(input, max_size, fails);
  std::vector<std::string> delivered;
  size_t since_idle = 0;
  PieceSource src(input, data[3], fails, start_size, model, delivered, since_idle);
  bridge::readLines(
      src, start_size, max_size,
      [&](std::string_view line) {
        delivered.emplace_back(line);
        ++since_idle;
      },
      [&] { since_idle = 0; });
  if (since_idle != 0 || delivered.size() != model.size()) std::abort();
  for (size_t i = 0; i < model.size(); ++i) {
    if (delivered[i] != model[i].text) std::abort();
  }
  return 0;
}
