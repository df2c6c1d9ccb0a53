// A full disk under the real binary: the data folder on a 64 KiB tmpfs that a filler file fills.
// A token refresh, a revision and a logout each fail to write; each failing streak is logged once,
// the state shows "unsaved" while it lasts, the save lands once the filler is gone (no restart),
// the end of the input tries once more, and the next start refreshes with the tokens written.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../bridge/sim_bridge.h"

namespace ferrovane::e2e {
namespace {

namespace fs = std::filesystem;

// Why the process cannot mount a tmpfs of its own; empty when it can. Decided before main, while
// the process still has one thread (a new user namespace needs that).
std::string& mountRefused() {
  static std::string why;
  return why;
}

bool WriteProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Root gets a private mount namespace; anyone else a user namespace with one as well (as
// `unshare -rm` makes), where the test is root of its own mounts.
[[maybe_unused]] const bool kPrivateMounts = [] {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) mountRefused() = std::string("unshare: ") + strerror(errno);
  } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    mountRefused() = std::string("unshare of a user namespace: ") + strerror(errno);
  } else if (!WriteProc("/proc/self/setgroups", "deny") ||
             !WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
             !WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    mountRefused() = "the user namespace's id maps cannot be written";
  }
  if (mountRefused().empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    mountRefused() = std::string("private mounts: ") + strerror(errno);
  return mountRefused().empty();
}();

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mountRefused().empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << mountRefused();
    ASSERT_EQ(sim().startError(), "");
    disk = base.path() + "/disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    mounted = true;
    data = disk + "/data";
  }
  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    sim().Control("clearFaults");
  }
  static Sim& sim() { return Sim::Get(); }

  // Takes every free block of the tmpfs.
  void Fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void Free() { fs::remove(filler()); }
  std::string filler() const { return disk + "/filler"; }

  // The next state that shows unsaved so: a state is a snapshot, so one without it that was sent
  // after the space came back shows the save landed.
  static json WaitUnsaved(Bridge& b, bool unsaved) {
    return b.WaitFor([&](const json& l) {
      return l.value("method", "") == "state" && l["params"].value("unsaved", false) == unsaved;
    });
  }

  TempFolder base;
  std::string disk, data;
  bool mounted = false;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(FullDisk, SavesThatFailAreRetriedReportedAndLandWithoutARestart) {
  json t = sim().Control("issueTokens", {{"account", "me"}});
  std::vector<std::string> secrets = {t["accessToken"], t["refreshToken"], t["certificate"]};
  fs::create_directories(data);
  std::ofstream(data + "/state.json")
      << json{{"mid", t["mid"]},
              {"accessToken", t["accessToken"]},
              {"refreshToken", t["refreshToken"]},
              {"certificate", t["certificate"]},
              {"durationUntilRefreshSec",
               std::to_string(t["durationUntilRefreshSec"].get<int64_t>())},
              {"tokenIssueTimeEpochSec",
               std::to_string(t["tokenIssueTimeEpochSec"].get<int64_t>())}}
             .dump();
  const std::string tmp = data + "/state.json.tmp";
  std::string errors;
  {
    Bridge b(data);
    ASSERT_FALSE(b.WaitStage("ready").is_null());
    ASSERT_TRUE(sim().Control("waitForPush", {{"account", "me"}}).is_object());

    // A refresh: the service has rotated the tokens, which the file cannot take yet.
    b.Forget();
    Fill();
    EXPECT_EQ(b.Ask({{"id", 1}, {"method", "refresh"}})["result"], json::object());
    json s = WaitUnsaved(b, true);
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(s["params"]["stage"], "ready");
    EXPECT_EQ(ReadState(data)["refreshToken"], t["refreshToken"]);
    b.Forget();
    Free();
    ASSERT_FALSE(WaitUnsaved(b, false).is_null());
    json stored = ReadState(data);
    EXPECT_NE(stored["refreshToken"], t["refreshToken"]);
    secrets.push_back(stored["refreshToken"]);
    secrets.push_back(stored["accessToken"]);

    // A revision the service forces with a full sync.
    b.Forget();
    Fill();
    json sync = sim().Control("forceFullSync", {{"account", "me"}});
    ASSERT_FALSE(WaitUnsaved(b, true).is_null());
    b.Forget();
    Free();
    ASSERT_FALSE(WaitUnsaved(b, false).is_null());
    EXPECT_EQ(std::to_string(ReadState(data).value("localRev", int64_t{0})),
              sync["nextRevision"].get<std::string>());
    EXPECT_EQ(b.Finish(), 0);
    errors += b.Errors();
  }
  {
    // The next start refreshes with what the file holds: the service accepts it.
    Bridge b(data);
    ASSERT_FALSE(b.WaitStage("ready").is_null());
    EXPECT_EQ(b.Ask({{"id", 1}, {"method", "refresh"}})["result"], json::object());
    secrets.push_back(ReadState(data)["refreshToken"]);

    // A logout on a full disk: logged out all the same, the answer says what is left to do, and
    // a stop right after the space comes back still removes the session. Without the service's
    // logout, whose end of the session can reach the event stream first and start the failing
    // streak with the ended session's reset instead.
    Fill();
    json r = b.Ask({{"id", 2}, {"method", "logout"}, {"params", {{"remote", false}}}});
    EXPECT_EQ(r["error"]["data"]["code"], "INTERNAL") << r.dump();
    EXPECT_EQ(r["error"]["message"],
              "INTERNAL: logged out, but the session could not be removed from disk: write " + tmp +
                  ": no space left on device")
        << r.dump();
    json s = b.WaitStage("loggedOut");
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(s["params"]["link"], "offline");
    EXPECT_EQ(s["params"].value("unsaved", false), true);
    EXPECT_EQ(b.Ask({{"id", 3}, {"method", "refresh"}})["error"]["data"]["code"], "NOT_LOGGED_IN");
    EXPECT_TRUE(ReadState(data).contains("accessToken"));
    Free();
    EXPECT_EQ(b.Finish(), 0);
    EXPECT_EQ(ReadState(data), json::object());
    errors += b.Errors();
  }
  EXPECT_EQ(Count(errors, "cannot save state.json"), 3u) << errors;
  for (const char* why :
       {"(token refresh): write ", "(operation revision): write ", "(logout): write "})
    EXPECT_EQ(Count(errors, std::string("cannot save state.json ") + why + tmp +
                                ": no space left on device; the change is kept in memory and the "
                                "save retried"),
              1u)
        << why << "\n"
        << errors;
  EXPECT_EQ(Count(errors, "state.json saved after "), 3u) << errors;
  EXPECT_EQ(Count(errors, "logged out by LINE"), 0u) << errors;
  EXPECT_EQ(Count(errors, "token refresh failed"), 0u) << errors;
  for (const std::string& secret : secrets) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << "the log shows a secret";
  }
}

}  // namespace
}  // namespace ferrovane::e2e
