// Arbitrary response bodies on the push stream: the frame loop must end with an error, never
// crash or hang; every operation it reports must read back from its JSON, and one handed over
// decoded must be the very operation its JSON reads back as; every message inside converts for
// the host. Byte 0 bit 0 passes the decoded-operation handler; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "bridge/account/wire.h"
#include "lineproto/line/push.h"

namespace {

using namespace ferrovane;

// The body in pieces of sizes taken from the input, then the end.
class Body final : public line::detail::PushTransport {
 public:
  Body(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::Error Write(const base::Context&, std::string_view) override { return {}; }
  void CloseWrite() override {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= size_) return size_t{0};
    size_t k = std::min({n, size_ - pos_, size_t{1} + data_[pos_] % 97});
    std::copy_n(data_ + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Convert(const line::Message& message) {
  bridge::Wired w = bridge::wire(
      message, "u0123456789abcdef0123456789abcdef",
      [](const line::Message& m) {
        bridge::Decrypted d;
        d.payload = bridge::payloadOf(m.Text);
        d.encrypted = !m.Chunks.empty();
        return d;
      },
      nullptr);
  std::string out;
  w.msg.appendJSON(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool decoded = data[0] & 1;
  Body body(data + 1, size - 1);
  auto handler = [](std::string_view event, std::string_view text) -> base::Error {
    if (event == "operation") {
      auto op = line::OperationFromJSON(text);
      if (!op.ok()) std::abort();  // the stream wrote JSON that does not read back
      if (op->Message) Convert(*op->Message);
    } else if (event == "talkException") {
      (void)line::NewSSETalkException(text);
    }
    return {};
  };
  line::SSEOperationHandler on_operation = [](const line::Operation& op) -> base::Error {
    std::string json;
    if (line::AppendOperationJSON(json, op)) std::abort();
    auto back = line::OperationFromJSON(json);
    if (!back.ok() || !(*back == op)) std::abort();  // the text would have said something else
    if (op.Message) Convert(*op.Message);
    return {};
  };
  // A manual clock: the idle timer never fires during a run, and a stopped one is gone at once
  // (the system clock keeps it queued until its time, which reads as a leak after every run).
  static base::ManualClock clock;
  base::Error e = line::detail::runPushStream(body, base::Context::Background(clock), 0, handler,
                                              decoded ? on_operation : nullptr);
  if (!e) std::abort();  // the stream only ever ends with an error
  return 0;
}
