#include "bridge/rpc.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes.h"
#include "lineproto/line/errors.h"
#include "net/engine.h"

namespace ferrovane::bridge::testing {
namespace {

using namespace std::chrono_literals;

// Hands out a text in chunks of a fixed size, then the end.
class ChunkSource final : public Source {
 public:
  ChunkSource(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  ssize_t Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

class ServeTest : public ::testing::Test {
 protected:
  // Serves the input and waits for every request task; returns the lines written.
  std::vector<std::string> Serve(const std::string& input, size_t chunk = 7) {
    auto sink = std::make_shared<CaptureSink>();
    auto w = std::make_shared<writer>(sink);
    ChunkSource src(input, chunk);
    TaskGroup tasks;
    serve(src, w, handler, tasks);
    EXPECT_TRUE(tasks.Wait(10s));
    return sink->Lines();
  }

  Handler handler = [this](const std::string& method, std::string_view params) -> HandlerResult {
    {
      std::lock_guard lock(mu);
      seen.push_back(method + " " + std::string(params));
    }
    if (method == "ping") {
      Json j = Json::object();
      j["ok"] = true;
      return std::optional<Json>(j);
    }
    if (method == "echo") return std::optional<Json>(Json(std::string(params)));
    if (method == "none") return NoResult();
    if (method == "coded") return NewError(code::kNotLoggedIn);
    if (method == "wrapped")
      return base::Errorf("send: {}", base::W(NewError(code::kBadParams, "chatId")));
    if (method == "deadline") return base::Errorf("call: {}", base::W(base::kDeadlineExceeded));
    if (method == "throws") throw std::runtime_error("token abc");
    return base::Error::New("boom <&>");
  };
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(ServeTest, ResponsesAndNotifications) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"}},
      {R"({"id":"a","method":"ping"})", {R"({"jsonrpc":"2.0","id":"a","result":{"ok":true}})"}},
      {R"({"jsonrpc":"1.0","id":1.50,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":1.50,"result":{"ok":true}})"}},
      {R"({"id" : { "b" : [ 1 , "x y" ] } , "method":"ping"})",
       {R"({"jsonrpc":"2.0","id":{"b":[1,"x y"]},"result":{"ok":true}})"}},
      {R"({"method":"ping"})", {}},
      {R"({"id":null,"method":"ping"})", {}},
      {R"({"method":"fail"})", {}},
      {R"({"id":7,"method":""})", {kParseErrorLine}},
      {R"({"id":7})", {kParseErrorLine}},
      {R"({"id":7,"method":5})", {kParseErrorLine}},
      {R"({"id":7,"method":null})", {kParseErrorLine}},
      {R"([{"id":7,"method":"ping"}])", {kParseErrorLine}},
      {"   ", {kParseErrorLine}},
      {"not json", {kParseErrorLine}},
      {R"({"id":2,"method":"none"})", {R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
      {R"({"id":3,"method":"coded"})",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"NOT_LOGGED_IN","data":{"code":"NOT_LOGGED_IN"}}})"}},
      {R"({"id":4,"method":"wrapped"})",
       {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"BAD_PARAMS: chatId","data":{"code":"BAD_PARAMS"}}})"}},
      {R"({"id":5,"method":"deadline"})",
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"NETWORK: call: context deadline exceeded","data":{"code":"NETWORK"}}})"}},
      {R"({"id":6,"method":"fail"})",
       {R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"INTERNAL: boom <&>","data":{"code":"INTERNAL"}}})"}},
      {R"({"id":8,"method":"echo","params":"a<b>&c\u2028"})",
       {R"({"jsonrpc":"2.0","id":8,"result":"\"a<b>&c\\u2028\""})"}},
      {"{\"id\":9,\"method\":\"x\xff\"}",
       {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"INTERNAL: boom <&>","data":{"code":"INTERNAL"}}})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Serve(c.line + "\n"), c.want) << c.line;
}

TEST_F(ServeTest, MethodThatThrowsIsAnsweredAndServingGoesOn) {
  std::vector<std::string> reports;
  SetTaskFailureHandler([&](const std::string& what) {
    std::lock_guard lock(mu);
    reports.push_back(what);
  });
  auto lines = Serve(R"({"id":1,"method":"throws"})"
                     "\n"
                     R"({"id":2,"method":"throws"})"
                     "\n");
  SetTaskFailureHandler(nullptr);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"INTERNAL: the request ended by an exception","data":{"code":"INTERNAL"}}})",
          R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"INTERNAL: the request ended by an exception","data":{"code":"INTERNAL"}}})"}));
  // Reported by type only: exception texts may quote secrets.
  EXPECT_EQ(reports, (std::vector<std::string>{"task ended by an exception: std::runtime_error",
                                               "task ended by an exception: std::runtime_error"}));
  EXPECT_EQ(Serve(R"({"id":3,"method":"ping"})"
                  "\n"),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})"}));
}

TEST_F(ServeTest, InvalidUTF8InsideStringsReadsAsReplacement) {
  auto lines = Serve("{\"id\":1,\"method\":\"echo\",\"params\":\"a\xff\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\\\"a\xef\xbf\xbd\\\"\"}");
}

TEST_F(ServeTest, ParamsArriveRaw) {
  Serve(R"({"id":1,"method":"echo","params": {"a" : [1, 2]} })"
        "\n"
        R"({"id":2,"method":"echo","params":null})"
        "\n"
        R"({"id":3,"method":"echo"})"
        "\n");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"echo ", "echo null", R"(echo {"a" : [1, 2]})"}));
}

TEST_F(ServeTest, LineFraming) {
  // CRLF, an empty line (skipped), a CR-only line (empty after the CR is dropped), a last line
  // without a newline; chunk sizes that split lines anywhere.
  std::string input = "{\"id\":1,\"method\":\"ping\"}\r\n\n\r\n{\"id\":2,\"method\":\"ping\"}";
  for (size_t chunk : {1, 3, 64, 100000}) {
    auto lines = Serve(input, chunk);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})",
                                               R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})"}))
        << chunk;
  }
}

TEST_F(ServeTest, LineLimit) {
  const std::string req = R"({"id":1,"method":"ping"})";
  // The longest line that fits the 16 MiB buffer with its newline.
  std::string longest = req + std::string(kLineBufferMax - 1 - req.size(), ' ');
  std::string next = R"({"id":2,"method":"ping"})";
  auto lines = Serve(longest + "\n" + next + "\n", 1 << 20);
  EXPECT_EQ(lines.size(), 2u);
  // One byte more ends the reading: neither it nor anything after it is answered.
  lines = Serve(longest + " \n" + next + "\n", 1 << 20);
  EXPECT_TRUE(lines.empty());
  // The same holds for a last line without a newline.
  lines = Serve(longest, 1 << 20);
  EXPECT_EQ(lines.size(), 1u);
  lines = Serve(longest + " ", 1 << 20);
  EXPECT_TRUE(lines.empty());
}

// Once a long line has been handled, the reader gives its buffer back.
TEST(ReadLines, ALongLineDoesNotKeepItsRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep the heap out of mallinfo2";
#endif
  // Hands out each piece in reads of its own.
  struct Pieces final : Source {
    std::vector<std::string> pieces;
    size_t piece = 0, off = 0;
    ssize_t Read(char* buf, size_t n) override {
      if (piece == pieces.size()) return 0;
      size_t k = std::min(n, pieces[piece].size() - off);
      std::memcpy(buf, pieces[piece].data() + off, k);
      if ((off += k) == pieces[piece].size()) ++piece, off = 0;
      return static_cast<ssize_t>(k);
    }
  } src;
  src.pieces = {std::string(8 << 20, 'x') + "\n", "after\n"};
  auto inUse = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  size_t before = inUse();
  size_t held = 0;
  readLines(
      src, kLineBufferStart, kLineBufferMax,
      [&](std::string_view line) {
        if (line == "after") held = inUse() - before;
      },
      [] {});
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, 1u << 20) << held << " bytes held after an 8 MiB line";
}

// A handled line may hold a password: none of its bytes stay in the read buffer. Zero-filling
// the room for the next read is not enough: a line that reached beyond it stays there.
TEST_F(ServeTest, HandledLinesDoNotStayInTheBuffer) {
  constexpr size_t kStart = 256;
  const std::string secret = "pw-0123456789";
  struct Recording final : Source {
    std::vector<std::string> pieces;
    std::vector<char*> starts;  // where each read wrote
    std::string seen;           // the second buffer as the third read finds it
    size_t kept = 0;            // bytes of the second buffer to look at
    ssize_t Read(char* buf, size_t n) override {
      starts.push_back(buf);
      size_t i = starts.size() - 1;
      // The second buffer begins where the first read's rest was moved to; it is read only when
      // the third read comes into that same buffer (nothing left over from the second).
      if (i == 2) {
        char* base = starts[1] - (pieces[0].size() - pieces[0].find('\n') - 1);
        if (buf == base) seen.assign(base, kept);
      }
      if (i >= pieces.size() || pieces[i].size() > n) return 0;
      std::memcpy(buf, pieces[i].data(), pieces[i].size());
      return static_cast<ssize_t>(pieces[i].size());
    }
  } src;
  // The first read leaves a partial line, for which the buffer grows once; the second read fills
  // the room given to it, ending with the secret's line, whose end lies past the next read's room.
  std::string rest = R"({"id":1,"method":"pi)";
  std::string last = R"({"id":2,"params":{"password":")" + secret + "\"}}\n";
  std::string head = "ng\"}\n";
  std::string filler = std::string(kStart - head.size() - last.size() - 1, 'f') + "\n";
  src.pieces = {"x\n" + rest, head + filler + last, R"({"id":3})"};
  ASSERT_EQ(src.pieces[1].size(), kStart);
  src.kept = rest.size() + src.pieces[1].size();
  ASSERT_GT(src.kept - last.size() + last.find(secret), kStart) << "the secret lies past the room";
  std::vector<std::string> lines;
  readLines(
      src, kStart, 4096, [&](std::string_view line) { lines.emplace_back(line); }, [] {});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find(secret), std::string::npos);
  ASSERT_EQ(src.seen.size(), src.kept) << "the third read did not come into the second buffer";
  EXPECT_EQ(src.seen.find(secret), std::string::npos);
}

TEST_F(ServeTest, ReadFailureEndsLikeTheEnd) {
  struct Failing final : Source {
    int calls = 0;
    ssize_t Read(char* buf, size_t n) override {
      if (calls++ == 0) {
        std::string l = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,";
        std::memcpy(buf, l.data(), l.size());
        return static_cast<ssize_t>(l.size());
      }
      return -1;
    }
  } src;
  auto sink = std::make_shared<CaptureSink>();
  TaskGroup tasks;
  serve(src, std::make_shared<writer>(sink), handler, tasks);
  ASSERT_TRUE(tasks.Wait(10s));
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"}));
}

TEST_F(ServeTest, DeepAndHugeInputNeverCrashes) {
  std::string deep = R"({"id":1,"method":"echo","params":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}";
  EXPECT_EQ(Serve(deep + "\n"), (std::vector<std::string>{kParseErrorLine}));
  std::string ok = R"({"id":1,"method":"none","params":)" + std::string(9990, '[') +
                   std::string(9990, ']') + "}";
  EXPECT_EQ(Serve(ok + "\n"),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"}));
}

TEST(Writer, LinesStayWholeUnderConcurrency) {
  auto sink = std::make_shared<CaptureSink>();
  writer w(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 300; ++i) {
        Json j = Json::object();
        j["t"] = t;
        j["pad"] = std::string(200 + i, 'x');
        if (i % 2) {
          notify(w, "state", j);
        } else {
          w.send(j);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 16u * 300);
  for (const auto& l : lines) ASSERT_TRUE(nlohmann::json::accept(l)) << l.substr(0, 100);
  EXPECT_EQ(sink->Partial(), "");
}

// Holds its first write until told to go on (or, should the writer wait on it, a bounded moment).
class HeldSink final : public Sink {
 public:
  bool Write(std::string_view data) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    if (first) {
      first = false;
      cv.wait_for(lock, 300ms, [&] { return release; });
    }
    out.append(data);
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool first = true, entered = false, release = false;
  std::string out;
};

// A line queued behind another task's write: a plain send is back at once, one that asks for it
// only once its bytes have been handed to the output.
TEST(Writer, UntilWrittenWaitsForTheLineBehindAnotherWrite) {
  auto sink = std::make_shared<HeldSink>();
  writer w(sink);
  std::thread first([&] { w.sendLine("a"); });
  {
    std::unique_lock lock(sink->mu);
    ASSERT_TRUE(sink->cv.wait_for(lock, 10s, [&] { return sink->entered; }));
  }
  w.sendLine("b");  // queued: the held write takes it along later
  {
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(sink->out, "");
  }
  w.sendLine("c", true);
  {
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(sink->out, "a\nb\nc\n");
    sink->release = true;
    sink->cv.notify_all();
  }
  first.join();
}

TEST(Classify, Order) {
  base::Error coded = NewError(code::kRateLimited, "slow down");
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {coded, "RATE_LIMITED: slow down"},
      {base::Errorf("outer: {}", base::W(coded)), "RATE_LIMITED: slow down"},
      {base::Errorf("a {} b {}", base::W(base::Error::New("x")), base::W(base::kDeadlineExceeded)),
       "NETWORK: a x b context deadline exceeded"},
      {base::Errorf("c: {}", base::W(base::kCanceled)), "INTERNAL: c: context canceled"},
      {base::Error::New("odd"), "INTERNAL: odd"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.err).Text(), c.want);
  EXPECT_EQ(NewError(code::kNotLoggedIn).Text(), "NOT_LOGGED_IN");
}

TEST(Classify, ServiceFailures) {
  auto talk = [](int code, std::string reason) {
    line::TalkExceptionError te;
    te.Service = "TalkException";
    te.Method = "sendMessage";
    te.Code = code;
    te.Reason = std::move(reason);
    return base::Wrap(te.ToError(), "send");
  };
  base::Error refused = base::Error::WithPayload("Post \"https://gw/S4\": connection refused",
                                                 net::TransportError{7});
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {talk(4, "too many requests"), code::kRateLimited},
      {talk(5, "not found"), code::kNotFound},
      {talk(5, "gone elsewhere"), code::kInternal},
      {talk(83, "invalid sender key"), code::kLoggedOut},
      {base::Error::New("auth: V3_TOKEN_CLIENT_LOGGED_OUT"), code::kLoggedOut},
      {base::Wrap(refused, "getProfile"), code::kNetwork},
      // A coded failure keeps its own code, whatever its causes say.
      {base::Error::WithPayload("NOT_FOUND", Error{code::kNotFound, ""}, {talk(4, "x")}),
       code::kNotFound},
  };
  for (const Case& c : cases) {
    Error got = classify(c.err);
    EXPECT_EQ(got.Code, c.code) << c.err.Text();
    if (!base::As<Error>(c.err)) {
      EXPECT_EQ(got.Message, c.err.Text());
    }
  }
  EXPECT_EQ(NewError(code::kBadParams, "chatId and text are required").Text(),
            "BAD_PARAMS: chatId and text are required");
}

}  // namespace
}  // namespace ferrovane::bridge::testing
