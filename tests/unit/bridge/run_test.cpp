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
        slow.Wait();
        return Json::array({"slow"});
      };
      return std::shared_ptr<Account>(account);
    };
    Options opt;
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

  TempDir dir;
  base::ManualClock clock;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeAccount> account;
  Gate slow;
  int fds[2] = {-1, -1};
  std::thread runner;
  std::string written;                // in the input before the run starts
  std::shared_ptr<StopRequest> stop;  // the run's, when set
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
