/*
 * Tests how the bridge's state is turned into JSON text and back, how its times and token expiry
 * are computed, and how a store keeps state.json whole on disk. The plain tests work on text and
 * values alone, and the fixtures add a temporary folder in which a store is opened, changed and
 * read back. Most file checks compare bytes and permission bits, so a change of format or mode
 * shows even when decoding would still succeed. The last fixture puts a manual clock under the
 * store, so retries happen when the test advances time.
 */
#include "bridge/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "fakes.h"

namespace ferrovane::bridge::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode and raw buffer iterators keep NUL bytes and newlines as they are. A file that cannot
// be opened reads as an empty string, so a missing file shows up as a content mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The structure starts zeroed, so after a failed stat the result is 0, which matches none of the
// modes the tests expect.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A text that does not parse fails the test but yields a zero Time, so the error result is never
// dereferenced.
Time At(const char* text) {
  base::Result<Time> t = Time::Parse(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Time{};
}

// The values are picked to catch encoding slips: markup characters in the token, a half-hour
// negative offset, and fractions of one and nine digits. ExactFormat and
// ClearSessionKeepsMidCertificateAndEmail spell out what becomes of them, so a change here must be
// matched there.
State Full() {
  State s;
  s.Mid = "u1";
  s.AccessToken = "a<b>&c";
  s.RefreshToken = "r";
  s.Certificate = "cert";
  s.DurationUntilRefreshSec = "3600";
  s.TokenIssueTimeEpochSec = "1700000000";
  s.LastPrimaryBindTime = "5";
  s.E2EEPublicKey = "pk";
  s.EncryptedKeyChain = "kc";
  s.E2EEVersion = "1";
  s.E2EEKeyID = "9";
  // Keys are ordered as text, not as numbers: "1", then "10", then "9", which is the order
  // ExactFormat expects.
  s.ExportedKeyMap = {{"10", "k10"}, {"9", "k9"}, {"1", "k1"}};
  s.NoE2EE = true;
  s.LoginMethod = "qr";
  s.Email = "me@example.com";
  // Larger than 32 bits can hold (4294967295), so a narrowed revision would not survive the round
  // trip.
  s.LocalRev = 123456789012;
  s.LastRevAt = At("2025-03-01T12:00:05.123456789+01:00");
  s.LoggedInAt = At("2025-03-01T11:00:00Z");
  s.LastRefreshAt = At("2025-03-01T10:00:00.5-05:30");
  return s;
}

TEST(StateFile, ExactFormat) {
  EXPECT_EQ(encodeState(Full()),
            "{\n"
            "  \"mid\": \"u1\",\n"
            "  \"accessToken\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"refreshToken\": \"r\",\n"
            "  \"certificate\": \"cert\",\n"
            "  \"durationUntilRefreshSec\": \"3600\",\n"
            "  \"tokenIssueTimeEpochSec\": \"1700000000\",\n"
            "  \"lastPrimaryBindTime\": \"5\",\n"
            "  \"e2eePublicKey\": \"pk\",\n"
            "  \"encryptedKeyChain\": \"kc\",\n"
            "  \"e2eeVersion\": \"1\",\n"
            "  \"e2eeKeyId\": \"9\",\n"
            "  \"exportedKeyMap\": {\n"
            "    \"1\": \"k1\",\n"
            "    \"10\": \"k10\",\n"
            "    \"9\": \"k9\"\n"
            "  },\n"
            "  \"noE2ee\": true,\n"
            "  \"loginMethod\": \"qr\",\n"
            "  \"email\": \"me@example.com\",\n"
            "  \"localRev\": 123456789012,\n"
            "  \"lastRevAt\": \"2025-03-01T12:00:05.123456789+01:00\",\n"
            "  \"loggedInAt\": \"2025-03-01T11:00:00Z\",\n"
            "  \"lastRefreshAt\": \"2025-03-01T10:00:00.5-05:30\"\n"
            "}");
}

TEST(StateFile, EmptyMembersAreLeftOut) {
  EXPECT_EQ(encodeState(State{}), "{}");
  State s;
  s.Email = "e";
  s.ExportedKeyMap.clear();
  s.NoE2EE = false;
  EXPECT_EQ(encodeState(s), "{\n  \"email\": \"e\"\n}");
}

TEST(StateFile, RoundTrip) {
  base::Result<State> back = decodeState(encodeState(Full()));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, Full());
}

// Null is accepted both for the whole document and for a single member, and unknown members are
// skipped whatever they contain. A wrong type is an error that names the member, with a dotted
// path inside the map, as in exportedKeyMap.1.
TEST(StateFile, Reading) {
  struct Case {
    std::string text;
    std::string err;  // empty: decodes
  } cases[] = {
      {"{}", ""},
      {"null", ""},
      {R"({"mid":"u","unknown":[1,{"x":2}],"localRev":null})", ""},
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into state of type object"},
      {R"({"localRev":"5"})",
       R"(json: cannot unmarshal string into field "localRev" of type int64)"},
      {R"({"noE2ee":1})", R"(json: cannot unmarshal number into field "noE2ee" of type bool)"},
      {R"({"exportedKeyMap":{"1":2}})",
       R"(json: cannot unmarshal number into field "exportedKeyMap.1" of type string)"},
      {R"({"lastRevAt":"yesterday"})", R"(parsing time "yesterday" as RFC 3339: bad layout)"},
      {R"({"mid":"u")", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    base::Result<State> s = decodeState(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(s.ok()) << c.text << ": " << s.error().Text();
    } else {
      // This has to stop the test on failure, because the next line reads an error that exists
      // only when decoding failed.
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
  EXPECT_EQ(decodeState(R"({"mid":"u","unknown":1})")->Mid, "u");
}

// Writing back drops trailing zeros of the fraction (.120 becomes .12, .000 disappears) and cuts
// digits after the ninth, while the offset is kept as it was read.
TEST(StateTime, FormatAndParse) {
  struct Case {
    const char* in;
    const char* out;  // how it is written back
  } cases[] = {
      {"2025-03-01T12:00:05.123456789+01:00", "2025-03-01T12:00:05.123456789+01:00"},
      {"2025-03-01T12:00:05.120+01:00", "2025-03-01T12:00:05.12+01:00"},
      {"2025-03-01T12:00:05.000Z", "2025-03-01T12:00:05Z"},
      {"2024-02-29T23:59:59-09:30", "2024-02-29T23:59:59-09:30"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"2025-01-01T00:00:00.1234567891Z", "2025-01-01T00:00:00.123456789Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(At(c.in).Format(), c.out) << c.in;
  // The sec member counts from one common instant regardless of offset: 12:00:05 at +01:00 is the
  // same second as 11:00:05Z.
  EXPECT_EQ(At("2025-03-01T12:00:05+01:00").sec, At("2025-03-01T11:00:05Z").sec);
  EXPECT_TRUE(At("0001-01-01T00:00:00Z").IsZero());
  // In order: a day the month lacks, a space instead of T, no zone, hour 24, a one-digit offset
  // hour, month 13, a dot without digits, and text after the zone.
  for (const char* bad :
       {"2025-02-30T00:00:00Z", "2025-03-01 12:00:05Z", "2025-03-01T12:00:05",
        "2025-03-01T24:00:00Z", "2025-03-01T12:00:05+1:00", "2025-13-01T00:00:00Z",
        "2025-03-01T12:00:05.Z", "2025-03-01T12:00:05Zx"}) {
    EXPECT_FALSE(Time::Parse(bad).ok()) << bad;
  }
}

TEST(StateTime, LocalUsesTheZoneOffset) {
  // POSIX zone strings count westward, so "UTC-2" means two hours ahead of UTC. The instant
  // 1709622489 is 07:08:09Z and must therefore print as 09:08:09+02:00, with the 1500 nanoseconds
  // as .0000015.
  setenv("TZ", "UTC-2", 1);
  tzset();
  Time t = Time::Local(std::chrono::system_clock::from_time_t(1709622489) +
                       std::chrono::nanoseconds(1500));
  EXPECT_EQ(t.Format(), "2024-03-05T09:08:09.0000015+02:00");
  // The zone belongs to the whole process, so it is cleared and reread before other tests run.
  unsetenv("TZ");
  tzset();
}

// The result is (issued + duration) * 1000, or 0 for unknown when either text is not a positive
// whole number or the result does not fit. The largest second that fits is 9223372036854775:
// 9223372036854774 + 1 just reaches it, while 9223372036854775 + 1000 passes it.
TEST(StateToken, ExpiresAt) {
  struct Case {
    std::string issued, duration;
    int64_t want;
  } cases[] = {
      {"1700000000", "3600", (1700000000LL + 3600) * 1000},
      {"1700000000", "0", 0},
      {"1700000000", "-5", 0},
      {"1700000000", "soon", 0},
      {"", "3600", 0},
      {"0", "3600", 0},
      {"17e8", "3600", 0},
      {"99999999999999999999", "1", 0},
      // Beyond what milliseconds in 64 bits hold: unknown, not a wrapped value.
      {"9223372036854775", "1000", 0},
      {"9223372036854774", "1", 9223372036854775000LL},
      {"9223372036854775807", "1", 0},
      {"1", "9223372036854775807", 0},
  };
  for (const Case& c : cases) {
    State s;
    s.TokenIssueTimeEpochSec = c.issued;
    s.DurationUntilRefreshSec = c.duration;
    EXPECT_EQ(s.tokenExpiresAt(), c.want) << c.issued << " " << c.duration;
  }
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> Open() {
    auto s = openStore(data);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : nullptr;
  }
  TempDir dir;
  // Initialised from dir, so it must stay declared after it. None of the folders a, b and data
  // exists yet, which leaves openStore to create the whole chain.
  std::string data = dir.path() + "/a/b/data";
};

// Opening creates the folders, closed to other users, but writes no state.json; the file first
// appears with a save.
TEST_F(StoreTest, FreshFolder) {
  auto st = Open();
  EXPECT_EQ(Mode(dir.path() + "/a"), 0700u);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(st->Get(), State{});
  EXPECT_FALSE(st->Get().loggedIn());
  EXPECT_EQ(st->Get().tokenExpiresAt(), 0);
  EXPECT_FALSE(fs::exists(data + "/state.json"));
  EXPECT_EQ(st->mediaDir(), data + "/media");
  EXPECT_EQ(st->avatarDir(), data + "/avatars");
  EXPECT_EQ(st->stickerDir(), data + "/stickers");
}

TEST_F(StoreTest, UpdateWritesTheFileAtomically) {
  auto st = Open();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a save means that it
  // succeeded.
  ASSERT_FALSE(st->Update([](State& s) { s.Mid = "u9"; }));
  EXPECT_EQ(ReadFile(data + "/state.json"), "{\n  \"mid\": \"u9\"\n}");
  EXPECT_FALSE(fs::exists(data + "/state.json.tmp"));
  EXPECT_EQ(Mode(data + "/state.json"), 0600u);
  EXPECT_EQ(Open()->Get().Mid, "u9");
}

TEST_F(StoreTest, StaleTempFileIsOverwrittenWithTheRightMode) {
  fs::create_directories(data);
  // The leftover is 23 bytes and the new state only 18, so bytes that were not truncated would
  // show at the end. Its 0644 mode, set next, would likewise show in state.json if it were carried
  // over.
  std::ofstream(data + "/state.json.tmp") << "garbage garbage garbage";
  ::chmod((data + "/state.json.tmp").c_str(), 0644);
  auto st = Open();
  ASSERT_FALSE(st->Update([](State& s) { s.Email = "e"; }));
  EXPECT_EQ(ReadFile(data + "/state.json"), "{\n  \"email\": \"e\"\n}");
  EXPECT_EQ(Mode(data + "/state.json"), 0600u);
}

TEST_F(StoreTest, OpenFailures) {
  fs::create_directories(data);
  // The temporary stream creates the file and closes it at once. An empty state.json is an error
  // and is not taken for a fresh store.
  std::ofstream(data + "/state.json");  // zero bytes
  auto s = openStore(data);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "state.json: unexpected end of JSON input");

  fs::remove(data + "/state.json");
  fs::create_directory(data + "/state.json");
  s = openStore(data);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "read " + data + "/state.json: is a directory");

  // A plain file stands where a parent folder is needed. The error names that file, the component
  // that failed, and not the full path asked for.
  std::ofstream(dir.path() + "/file") << "x";
  s = openStore(dir.path() + "/file/sub");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "mkdir " + dir.path() + "/file: not a directory");
}

// The map is the member to watch: a snapshot sharing it with the store would change to "b" under
// its holder.
TEST_F(StoreTest, SnapshotsAreCopies) {
  auto st = Open();
  ASSERT_FALSE(st->Update([](State& s) { s.ExportedKeyMap["1"] = "a"; }));
  State snap = st->Get();
  ASSERT_FALSE(st->Update([](State& s) { s.ExportedKeyMap["1"] = "b"; }));
  EXPECT_EQ(snap.ExportedKeyMap.at("1"), "a");
}

// Starting from Full() shows that the revision, the times and the noE2ee flag are reset too, since
// members left at their defaults are not written.
TEST_F(StoreTest, ClearSessionKeepsMidCertificateAndEmail) {
  auto st = Open();
  ASSERT_FALSE(st->Update([](State& s) { s = Full(); }));
  ASSERT_FALSE(st->ClearSession());
  EXPECT_EQ(
      ReadFile(data + "/state.json"),
      "{\n  \"mid\": \"u1\",\n  \"certificate\": \"cert\",\n  \"email\": \"me@example.com\"\n}");
}

// Each callback reads and changes the shared state, so Update has to run them one at a time;
// otherwise increments or map entries would be lost.
TEST_F(StoreTest, ConcurrentUpdatesAreAllKept) {
  auto st = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&st, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(st->Update([&](State& s) {
          // The keys never collide because i stays below 100: thread 7 uses 700 to 719. Eight
          // threads of 20 updates give the 160 entries expected below.
          s.ExportedKeyMap[std::to_string(t * 100 + i)] = "k";
          ++s.LocalRev;
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  State back = Open()->Get();
  EXPECT_EQ(back.ExportedKeyMap.size(), 160u);
  EXPECT_EQ(back.LocalRev, 160);
}

TEST_F(StoreTest, WriteFileAtomic) {
  fs::create_directories(data);
  std::string path = data + "/media/x";
  EXPECT_TRUE(writeFileAtomic(path, "x"));  // no folder: the write fails
  fs::create_directories(data + "/media");
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end
  // after "a".
  ASSERT_FALSE(writeFileAtomic(path, std::string("a\0b", 3)));
  EXPECT_EQ(ReadFile(path), std::string("a\0b", 3));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Two writers of one path (the media cache has them): whatever wins, the file is one writer's
// whole payload, and no temporary file is left behind.
TEST_F(StoreTest, WriteFileAtomicRacingWriters) {
  fs::create_directories(data + "/media");
  const std::string path = data + "/media/x";
  // Each payload is 4 MiB of a single letter, so a mixed or shortened file equals neither of them.
  const std::string payloads[2] = {std::string(4 << 20, 'a'), std::string(4 << 20, 'b')};
  for (int round = 0; round < 20; ++round) {
    std::thread other([&] { EXPECT_FALSE(writeFileAtomic(path, payloads[1])); });
    EXPECT_FALSE(writeFileAtomic(path, payloads[0]));
    // Joined before the ASSERT below, which may return from the test: destroying a thread that is
    // still joinable would end the process.
    other.join();
    std::string got = ReadFile(path);
    ASSERT_TRUE(got == payloads[0] || got == payloads[1])
        << "round " << round << ": " << got.size() << " bytes";
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(data + "/media")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "x");
  }
  EXPECT_EQ(entries, 1u);
}

// Kills a process that saves in a burst at random moments; state.json must always be complete.
TEST_F(StoreTest, KilledDuringSavesLeavesACompleteFile) {
  const std::string helper = std::string(FERROVANE_BINARY_DIR) + "/tests/unit/bridge/store_burst";
  ASSERT_TRUE(fs::exists(helper)) << helper;
  // The fixed seed gives the same sequence of delays on each run, 10 to 159 ms, though where in a
  // save the kill lands still depends on scheduling.
  std::mt19937 rng(12345);
  int withFile = 0;
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(helper.c_str(), helper.c_str(), data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 150));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A helper that exits by itself, with 127 when it could not be executed or 1 when a save
    // failed, would make the round meaningless.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended on its own: " << status;
    std::string out;
    char buf[4096];
    // The loop ends at end of file, which comes only because the parent closed its own write end
    // and the helper is dead. What was printed before the kill is still in the pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    int64_t lastSaved = 0;
    // The highest revision is taken, not the last one printed: the helper's threads print after
    // their save returns, so lines can come out of order. Both offsets of 6 are the length of
    // "saved ".
    for (size_t at = 0; (at = out.find("saved ", at)) != std::string::npos; at += 6) {
      lastSaved = std::max<int64_t>(lastSaved, std::atoll(out.c_str() + at + 6));
    }
    // Possible only until a first save lands, because the rounds share one folder and later
    // helpers continue from the revision they find.
    if (!fs::exists(data + "/state.json")) {
      EXPECT_EQ(lastSaved, 0) << "a save finished but left no file";
      continue;
    }
    ++withFile;
    std::string text = ReadFile(data + "/state.json");
    base::Result<State> s = decodeState(text);
    ASSERT_TRUE(s.ok()) << "round " << round << ": " << s.error().Text();
    ASSERT_TRUE(nlohmann::json::accept(text));
    std::string rev = std::to_string(s->LocalRev);
    // The file may be newer than the output: a helper killed between saving revision 41 and
    // printing it leaves 41 on disk with 40 as the last line.
    EXPECT_GE(s->LocalRev, lastSaved) << "older than the last finished save";
    // The helper derives these members from one revision, so a file mixing two saves would
    // disagree with itself here.
    EXPECT_EQ(s->Email, "rev-" + rev);
    EXPECT_EQ(s->AccessToken, "token-" + rev);
    EXPECT_EQ(s->Certificate.size(), 256u * 1024);
    ASSERT_EQ(s->ExportedKeyMap.size(), 50u);
    for (const auto& [k, v] : s->ExportedKeyMap) EXPECT_EQ(v, rev);
    EXPECT_EQ(Mode(data + "/state.json"), 0600u);
  }
  EXPECT_GT(withFile, 10);
}

using namespace std::chrono_literals;

// A store whose saves fail while a folder sits where the temporary file goes, on a manual clock,
// with its log and its unsaved changes counted.
class PendingSaveTest : public StoreTest {
 protected:
  void SetUp() override {
    st = Open();
    StoreKeeping k;
    k.clock = &clock;
    k.log = [this](const std::string& line) { log.push_back(line); };
    // Runs inside the store's own notification and calls back into it, so the flag must already
    // have its new value and unsaved() must be callable at that point.
    k.changed = [this] { flips.push_back(st->unsaved()); };
    st->Keep(std::move(k));
  }
  // Opening the temporary file for writing fails on a folder, while state.json itself stays
  // untouched and readable through File().
  void Block() { fs::create_directories(data + "/state.json.tmp"); }
  void Unblock() { fs::remove(data + "/state.json.tmp"); }
  std::string File() { return ReadFile(data + "/state.json"); }

  // Declared before st, so it is destroyed after the fixture's reference to the store that holds
  // its address.
  base::ManualClock clock;
  std::shared_ptr<Store> st;
  std::vector<std::string> log;
  std::vector<bool> flips;
};

TEST_F(PendingSaveTest, AFailedSaveIsRetriedWithAGrowingWaitUntilItLands) {
  ASSERT_FALSE(st->Update([](State& s) { s.Mid = "u1"; }));
  Block();
  base::Error err =
      st->Update([](State& s) { s.RefreshToken = "secret-refresh"; }, "token refresh");
  EXPECT_EQ(err.Text(), "open " + data + "/state.json.tmp: is a directory");
  EXPECT_TRUE(st->unsaved());
  EXPECT_EQ(st->Get().RefreshToken, "secret-refresh") << "memory keeps the change";
  EXPECT_EQ(File(), "{\n  \"mid\": \"u1\"\n}");
  // Every later failure of the streak, retries and other saves alike, stays silent.
  ASSERT_TRUE(st->Save("operation revision"));
  // The wait doubles from 500 ms and is capped at 60 s, where 64 s would come next. The failed
  // Save above neither added a second timer nor lengthened the first wait.
  for (auto want : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms}) {
    ASSERT_EQ(clock.PendingTimers(), 1u);
    EXPECT_EQ(clock.NextTimerIn(), base::Duration(want));
    clock.Advance(want);
  }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "cannot save state.json (token refresh): open " + data +
                        "/state.json.tmp: is a directory; the change is kept in memory and the "
                        "save retried");
  EXPECT_EQ(flips, std::vector<bool>{true});

  Unblock();
  clock.Advance(60s);
  EXPECT_FALSE(st->unsaved());
  EXPECT_NE(File().find("secret-refresh"), std::string::npos);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ASSERT_EQ(log.size(), 2u);
  // Eleven is the failed Update, the failed Save and the nine retries of the loop.
  EXPECT_EQ(log[1], "state.json saved after 11 failed attempts");
  EXPECT_EQ(flips, (std::vector<bool>{true, false}));
  for (const auto& l : log) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

  // A new streak starts again from the shortest wait and logs again.
  Block();
  ASSERT_TRUE(st->Update([](State& s) { s.LocalRev = 7; }, "operation revision"));
  EXPECT_EQ(clock.NextTimerIn(), base::Duration(500ms));
  EXPECT_EQ(log.size(), 3u);
  // A save made meanwhile by someone else lands it too, and the retry has nothing left to do.
  Unblock();
  ASSERT_FALSE(st->Save());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(log.back(), "state.json saved after 1 failed attempt");
}

// Unlike Update, which keeps a change it could not write, Commit puts the old state back. With
// nothing unsaved there is no timer, no log line and no change notification.
TEST_F(PendingSaveTest, ACommitThatFailsIsUndoneAndLeavesNothingToRetry) {
  Block();
  ASSERT_TRUE(st->Commit([](State& s) { s.AccessToken = "new-session"; }));
  EXPECT_FALSE(st->unsaved());
  EXPECT_EQ(st->Get().AccessToken, "");
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(log.empty()) << "the caller reports it";
  EXPECT_TRUE(flips.empty());
}

TEST_F(PendingSaveTest, TheStopMakesOneLastTry) {
  Block();
  ASSERT_TRUE(st->Update([](State& s) { s.Email = "kept@example.com"; }));
  Unblock();
  // No retry has come yet: the stop writes it.
  ASSERT_FALSE(st->Flush());
  EXPECT_NE(File().find("kept@example.com"), std::string::npos);
  EXPECT_FALSE(st->unsaved());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // Once stopped, a failure is returned but no longer retried; a stop that cannot write says so.
  Block();
  // Flush has ended the retries for good, so this change stays in memory without a timer, and the
  // second Flush is its last chance to be written.
  ASSERT_TRUE(st->Update([](State& s) { s.Email = "lost@example.com"; }));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ASSERT_TRUE(st->Flush());
  EXPECT_EQ(log.back(), "state.json not saved at the stop: open " + data +
                            "/state.json.tmp: is a directory; the changes since its last save "
                            "are lost");
}

}  // namespace
}  // namespace ferrovane::bridge::testing
