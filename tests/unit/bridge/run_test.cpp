// Run as a whole, in the process: requests through a pipe, a fake account behind the methods.
#include "bridge/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "fakes.h"

namespace ferrovane::bridge::testing {
namespace {

using namespace std::chrono_literals;

class RunTest : public ::testing::Test {
 protected:
  void Start(bool session) {
    if (session) {
      auto st = openStore(dir.path());
      ASSERT_TRUE(st.ok());
      ASSERT_FALSE((*st)->Update([](State& s) {
        s.Mid = kChat;
        s.AccessToken = "t";
      }));
    }
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(base::WriteAll(fds[1], written));
    Runtime rt;
    rt.clock = &clock;
    rt.stop = stop;
    rt.newAccount = [this](Bridge&) -> base::Result<std::shared_ptr<Account>> {
      account = std::make_shared<FakeAccount>();
      account->chats = [this]() -> base::Result<Json> {
        if (chatsThrow) throw std::runtime_error("broken");
        if (chatsTake.count() != 0) {
          clock.Advance(chatsTake);
          return Json::array({"the result"});
        }
        slow.Wait();
        return Json::array({"slow"});
      };
      return std::shared_ptr<Account>(account);
    };
    Options opt = options;
    opt.DataDir = dir.path();
    runner = std::thread([this, opt, rt] {
      FdSource fdIn(fds[0]);
      StoppableSource stoppable(fds[0], stop);
      Source& in = stop ? static_cast<Source&>(stoppable) : fdIn;
      result = bridge::Run(
          opt, in, sink,
          [this](std::string_view e) {
            std::lock_guard lock(mu);
            log += e;
          },
          rt);
      ::close(fds[0]);
    });
  }
  void Send(const std::string& line) { ASSERT_TRUE(base::WriteAll(fds[1], line + "\n")); }
  void Finish() {
    ::close(fds[1]);
    runner.join();
  }
  std::string Log() {
    std::lock_guard lock(mu);
    return log;
  }
  // Debug lines follow their answers: waits (bounded, real time) until the log holds text.
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < 10000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  TempDir dir;
  base::ManualClock clock;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeAccount> account;
  Gate slow;
  int fds[2] = {-1, -1};
  std::thread runner;
  std::string written;                // in the input before the run starts
  std::shared_ptr<StopRequest> stop;  // the run's, when set
  Options options;                    // all but the data folder
  bool chatsThrow = false;            // "chats.list" throws
  base::Duration chatsTake{};         // else: it takes this long on the clock, when set
  base::Error result;
  std::mutex mu;
  std::string log;
};

TEST_F(RunTest, SlowAndFastRequestsAnswerInFinishingOrder) {
  Start(true);
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  Send(R"({"jsonrpc":"2.0","id":1,"method":"chats.list"})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_FALSE(sink->WaitFor(R"("id":2)").empty());
  EXPECT_TRUE(sink->WaitFor(R"("id":1)", 50ms).empty()) << "the slow one is still running";
  slow.Open();
  ASSERT_FALSE(sink->WaitFor(R"("id":1)").empty());
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true,"version":"3.59.1-18621fbc"}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":1,"result":["slow"]})");
  Finish();
  EXPECT_FALSE(result);
  EXPECT_EQ(account->closed, 1) << "the account is stopped at the end of the input";
}

TEST_F(RunTest, EndOfInputCancelsTheAccountAndReturns) {
  Start(true);
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  for (int i = 0; i < 1000 && account->listened == 0; ++i) std::this_thread::sleep_for(1ms);
  Finish();
  EXPECT_FALSE(result);
  EXPECT_EQ(account->listened, 1);
  EXPECT_EQ(account->closed, 1);
}

// The end of the input tries once more to write a session that a full disk kept in memory,
// although no retry has come yet (the clock does not move here).
TEST_F(RunTest, TheStopWritesAPendingSave) {
  Start(true);
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  const std::string tmp = dir.path() + "/state.json.tmp";
  std::filesystem::create_directories(tmp);
  Send(R"({"jsonrpc":"2.0","id":1,"method":"logout","params":{"remote":false}})");
  ASSERT_FALSE(sink->WaitFor(R"("id":1,"error")").empty());
  std::filesystem::remove(tmp);
  Finish();
  EXPECT_FALSE(result);
  std::ifstream f(dir.path() + "/state.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{}");
  std::lock_guard lock(mu);
  EXPECT_NE(log.find("state.json saved after 1 failed attempt\n"), std::string::npos) << log;
}

// A stop asked for while the host still has its end of the input open: the requests already
// written are answered with an error and not run, a last partial line is dropped, the account is
// stopped and the run returns.
TEST_F(RunTest, AStopAnswersWhatIsLeftInTheInputAndReturns) {
  stop = *StopRequest::Create();
  stop->Request(SIGTERM);
  written = R"({"jsonrpc":"2.0","id":1,"method":"chats.list"})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  Start(true);
  runner.join();
  EXPECT_FALSE(result);
  std::vector<std::string> answers;
  for (const std::string& l : sink->Lines()) {
    if (l.find(R"("id":)") != std::string::npos) answers.push_back(l);
  }
  ASSERT_EQ(answers.size(), 2u) << sink->WaitFor("");
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(
        std::count(answers.begin(), answers.end(),
                   R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                       R"(,"error":{"code":-32000,"message":"INTERNAL: the bridge is stopping",)"
                       R"("data":{"code":"INTERNAL"}}})"),
        1)
        << id;
  }
  if (account) {
    EXPECT_EQ(account->closed, 1);
  }
  std::lock_guard lock(mu);
  EXPECT_NE(log.find("SIGTERM received; stopping\n"), std::string::npos) << log;
  ::close(fds[1]);
}

// One line of each level in one run: a method that throws (error), a save that fails (warn), a
// stop by a signal (info), and the requests (debug). Each level keeps itself and what is more
// severe; the lines themselves are the same at every level.
class RunLevels : public RunTest, public ::testing::WithParamInterface<base::LogLevel> {};

TEST_P(RunLevels, KeepAndDrop) {
  options.LogLevel = GetParam();
  chatsThrow = true;
  stop = *StopRequest::Create();
  Start(true);
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_FALSE(sink->WaitFor(R"("id":1)").empty());
  Send(R"({"jsonrpc":"2.0","id":2,"method":"chats.list"})");
  ASSERT_FALSE(sink->WaitFor(R"("id":2,"error")").empty());
  const std::string tmp = dir.path() + "/state.json.tmp";
  std::filesystem::create_directories(tmp);
  Send(R"({"jsonrpc":"2.0","id":3,"method":"logout","params":{"remote":false}})");
  ASSERT_FALSE(sink->WaitFor(R"("id":3,"error")").empty());
  std::filesystem::remove(tmp);
  if (GetParam() == base::LogLevel::kDebug) {
    ASSERT_TRUE(WaitLog(R"(request "logout")"));
  }
  stop->Request(SIGTERM);
  runner.join();
  ::close(fds[1]);
  EXPECT_FALSE(result);

  struct Line {
    base::LogLevel level;
    std::string text;
  } lines[] = {
      {base::LogLevel::kError, "task ended by an exception: std::runtime_error\n"},
      {base::LogLevel::kWarn, "cannot save state.json (logout): "},
      {base::LogLevel::kWarn, "state.json saved after 1 failed attempt\n"},
      {base::LogLevel::kInfo, "SIGTERM received; stopping\n"},
      {base::LogLevel::kDebug, R"(request "ping" id=1 code=ok in 0s)"},
      {base::LogLevel::kDebug, R"(request "chats.list" id=2 code=INTERNAL in 0s)"},
      {base::LogLevel::kDebug, R"(request "logout" id=3 code=INTERNAL in 0s)"},
  };
  std::string got = Log();
  for (const Line& l : lines) {
    bool kept = l.level <= GetParam();
    EXPECT_EQ(got.find(l.text) != std::string::npos, kept)
        << base::LogLevelName(GetParam()) << (kept ? " drops " : " keeps ") << l.text << "\n"
        << got;
  }
  EXPECT_EQ(got.find("remote"), std::string::npos) << "params in the log: " << got;
}

INSTANTIATE_TEST_SUITE_P(EachLevel, RunLevels,
                         ::testing::Values(base::LogLevel::kError, base::LogLevel::kWarn,
                                           base::LogLevel::kInfo, base::LogLevel::kDebug),
                         [](const auto& info) {
                           return std::string(base::LogLevelName(info.param));
                         });

// A request's debug line in JSON: its method, id, chat and outcome as members, and how long the
// method ran on the clock; never its params (the text here) or its result.
TEST_F(RunTest, JsonRequestLinesCarryTheirFields) {
  options.LogLevel = base::LogLevel::kDebug;
  options.LogFormat = base::LogFormat::kJson;
  chatsTake = 1500ms;
  Start(true);
  ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
  Send(R"({"jsonrpc":"2.0","id":"c-1","method":"chats.list"})");
  Send(std::string(R"({"jsonrpc":"2.0","id":[7],"method":"send.text","params":{"chatId":")") +
       kChat + R"(","text":"hunter2-passw0rd"}})");
  Send(R"({"jsonrpc":"2.0","method":"nope"})");
  Send("{not json");
  for (const char* m : {"chats.list", "send.text", "nope"}) {
    ASSERT_TRUE(WaitLog(std::string("request \\\"") + m)) << m << ": " << Log();
  }
  Finish();
  std::map<std::string, Json> byMethod;
  std::string got = Log();
  size_t start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    Json j = Json::parse(got.substr(start, nl - start), nullptr, false);
    ASSERT_TRUE(j.is_object()) << got.substr(start, nl - start);
    for (const char* k : {"time", "level", "msg"}) EXPECT_TRUE(j[k].is_string()) << j.dump();
    if (j.contains("method")) byMethod[j["method"]] = j;
  }
  EXPECT_EQ(start, got.size()) << "a line without its newline";
  ASSERT_EQ(byMethod.count("chats.list"), 1u) << got;
  Json c = byMethod["chats.list"];
  EXPECT_EQ(c["level"], "debug");
  EXPECT_EQ(c["id"], "c-1");
  EXPECT_EQ(c["code"], "ok");
  EXPECT_EQ(c["durationMs"], 1500.0);
  EXPECT_EQ(c["msg"], R"(request "chats.list" id="c-1" code=ok in 1.5s)");
  EXPECT_FALSE(c.contains("chatId"));
  ASSERT_EQ(byMethod.count("send.text"), 1u) << got;
  Json t = byMethod["send.text"];
  EXPECT_EQ(t["id"], Json::array({7}));
  EXPECT_EQ(t["chatId"], kChat);
  EXPECT_TRUE(t["code"].is_string());
  ASSERT_EQ(byMethod.count("nope"), 1u) << "a notification is a request too: " << got;
  EXPECT_FALSE(byMethod["nope"].contains("id"));
  EXPECT_EQ(byMethod["nope"]["code"], "UNKNOWN_METHOD");
  EXPECT_NE(got.find("request line of 9 bytes does not parse"), std::string::npos) << got;
  EXPECT_EQ(got.find("hunter2"), std::string::npos) << "params in the log: " << got;
  EXPECT_EQ(got.find("the result"), std::string::npos) << "a result in the log: " << got;
}

TEST_F(RunTest, FirstLineIsTheState) {
  Start(false);
  ASSERT_TRUE(sink->WaitLines(1));
  EXPECT_EQ(sink->Lines()[0],
            R"({"jsonrpc":"2.0","method":"state","params":{"stage":"loggedOut","link":"offline",)"
            R"("e2ee":false,"hasCertificate":false,"version":"3.59.1-18621fbc"}})");
  Finish();
  EXPECT_FALSE(result);
}

TEST(ProcessMemory, NotDumpableAndNoCore) {
  // In a child, so the test process keeps its own settings.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = protectProcessMemory();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    bool applied =
        ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    ::_exit(ok && applied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunStartup, FailuresBeforeAnyOutput) {
  TempDir dir;
  auto sink = std::make_shared<CaptureSink>();
  struct Empty final : Source {
    ssize_t Read(char*, size_t) override { return 0; }
  } in;
  Options opt;
  opt.DataDir = dir.path() + "/d";
  opt.Proxy = "ftp://host:21";
  EXPECT_EQ(bridge::Run(opt, in, sink, [](std::string_view) {}).Text(),
            "proxy: unsupported scheme \"ftp\"");
  opt.Proxy.clear();
  opt.Bases.Gateway = "gopher://x";
  EXPECT_EQ(bridge::Run(opt, in, sink, [](std::string_view) {}).Text(),
            "--gateway: not an absolute http or https base URL: \"gopher://x\"");
  opt.Bases.Gateway = kDefaultGateway;
  ASSERT_TRUE(base::WriteAll(
      ::open((dir.path() + "/d/state.json").c_str(), O_WRONLY | O_CREAT, 0600), "{"));
  EXPECT_EQ(bridge::Run(opt, in, sink, [](std::string_view) {}).Text(),
            "state.json: unexpected end of JSON input");
  EXPECT_TRUE(sink->Lines().empty());
}

}  // namespace
}  // namespace ferrovane::bridge::testing
