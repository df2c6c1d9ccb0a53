// The process's life as a host sees it: one bridge per data folder, and the stop on SIGTERM and
// SIGINT while requests and incoming messages keep it busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "harness.h"

namespace ferrovane::incoming {
namespace {

// What a folder holds, as far as a second process could have changed it: each entry's inode,
// size and modification time, and the folder's own.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::string& name, const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    out[name] = std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                std::to_string(st.st_mode);
  };
  add(".", dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    add(e.path().string(), e.path().string());
  }
  return out;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim().error, ""); }
  Sim& sim() { return Sim::Get(); }

  // An account run once and stopped, so that a new run has no revision of its own to write
  // before something arrives.
  std::unique_ptr<Account> Seeded() {
    auto a = Account::Make();
    EXPECT_EQ(Start(*a)->Stop(), 0);
    return a;
  }
  std::unique_ptr<BinaryHost> Start(const Account& a) { return StartConnected(a); }
  static json Ping(int id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }
};

TEST_F(Lifecycle, SecondProcessOnAFolderFailsAndAKilledHolderFreesItAtOnce) {
  auto acct = Seeded();
  auto first = Start(*acct);
  auto before = Snapshot(acct->dir.path);

  e2e::Process second(EndpointArgs(acct->dir.path));
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_EQ(second.RestOfOutput(), "");
  EXPECT_EQ(second.Errors(), "ferrovane: data folder " + acct->dir.path +
                                 " is in use by another process (pid " +
                                 std::to_string(first->process().pid()) + ")\n");
  EXPECT_EQ(Snapshot(acct->dir.path), before) << "the second process changed the folder";

  // The first goes on as if nothing happened.
  auto r = first->Ask(Ping(1));
  ASSERT_TRUE(r) << first->Log();
  EXPECT_EQ((*r)["result"]["ok"], true) << r->dump();
  EXPECT_EQ(first->Link(), "connected");

  ::kill(first->process().pid(), SIGKILL);
  EXPECT_EQ(first->process().Wait(10s), -SIGKILL);
  first.reset();
  auto next = Start(*acct);
  EXPECT_EQ(next->Stop(), 0) << next->Log();
}

// The signal comes while hundreds of requests wait in the pipe and peers write: every request is
// answered (a result, or an error for those read once the stop had begun), the account stops and
// the process ends with status 0, the session intact.
TEST_F(Lifecycle, SignalDuringABurstAnswersEveryRequestAndExitsZero) {
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (auto [sig, name] : signals) {
    SCOPED_TRACE(name);
    auto acct = Seeded();
    json session = acct->State();
    auto h = Start(*acct);
    std::thread peers([&] {
      for (int i = 0; i < 40; ++i) {
        sim().Control("peerText", {{"from", i % 2 ? "alice" : "dave"},
                                   {"to", acct->alias},
                                   {"text", "burst " + std::to_string(i)}});
      }
    });
    const int n = 300;
    for (int id = 1; id <= n; ++id) {
      json req = Ping(id);
      if (id % 3 == 0) req["method"] = "chats.list";
      ASSERT_TRUE(h->Send(req.dump()));
    }
    // All of them are in the pipe by now; most are not read yet.
    ::kill(h->process().pid(), sig);
    peers.join();
    h->Drain();
    EXPECT_EQ(h->process().Wait(10s), 0) << h->Log();

    std::set<int> answered;
    for (const json& l : h->lines) {
      if (!l.is_object() || !l.contains("id")) continue;
      EXPECT_TRUE(l.contains("result") || l.contains("error")) << l.dump();
      EXPECT_TRUE(answered.insert(l["id"].get<int>()).second) << "answered twice: " << l.dump();
    }
    for (int id = 1; id <= n; ++id) EXPECT_TRUE(answered.count(id)) << "no answer to " << id;
    EXPECT_NE(h->Log().find(std::string(name) + " received; stopping"), std::string::npos)
        << h->Log();
    json st = acct->State();
    ASSERT_TRUE(st.is_object());
    EXPECT_EQ(st.value("mid", ""), session.value("mid", ""));
    EXPECT_EQ(st.value("accessToken", ""), session.value("accessToken", ""));
  }
}

// A stop held up by a host that does not read: a response task is stuck in its write, which the
// stop waits for. A second signal ends the process at once, with status 1 and state.json whole.
TEST_F(Lifecycle, SecondSignalDuringTheStopEndsAtOnceWithStatusOne) {
  auto acct = Seeded();
  json session = acct->State();
  auto h = Start(*acct);
  e2e::Process& p = h->process();
  const int pipeSize = ::fcntl(p.OutputFd(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipeSize, 0);
  for (int id = 1; id <= 400; ++id) ASSERT_TRUE(h->Send(Ping(id).dump()));
  // Far more answers than the pipe holds: once the first of them are in it, every later one
  // waits in a task's write.
  int queued = 0;
  for (int i = 0; i < 10000 && queued == 0; ++i) {
    ::ioctl(p.OutputFd(), FIONREAD, &queued);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(queued, 0) << "no answer came";

  ::kill(p.pid(), SIGTERM);
  ASSERT_TRUE(p.WaitForError("SIGTERM received; stopping")) << p.Errors();
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(10s), 1);
  json st = acct->State();
  ASSERT_TRUE(st.is_object()) << "state.json is not whole";
  EXPECT_EQ(st.value("mid", ""), session.value("mid", ""));
  EXPECT_EQ(st.value("accessToken", ""), session.value("accessToken", ""));
}

}  // namespace
}  // namespace ferrovane::incoming
