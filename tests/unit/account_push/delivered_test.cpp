// The file of delivered message ids: what a file left by an earlier run reads back as, appends
// after a line cut short, clearing, and the file's mode.
#include "bridge/account/delivered.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace ferrovane::bridge {
namespace {

// Gives each test its own folder and the path of a log inside it. The file is not created here, so
// a test starts without one unless it writes it, and can build several DeliveredLog objects on the
// same path to act as successive runs.
class Delivered : public ::testing::Test {
 protected:
  Delivered() {
    std::string t = (std::filesystem::temp_directory_path() / "fv-delivered-XXXXXX").string();
    dir = mkdtemp(t.data());
    path = dir + "/delivered";
  }
  ~Delivered() override { std::filesystem::remove_all(dir); }
  void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir, path;
};

TEST_F(Delivered, LoadsWholeLinesOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  // A line holds a revision, a blank and an id, and counts only once its newline is there. "6 12"
  // at the end could be the start of "6 123", so it is dropped. Malformed lines are skipped
  // without a problem being reported.
  const Case cases[] = {
      {"ids", "5 11\n6 12\n", {"11", "12"}},
      {"a line cut by a failed write", "5 11\n6 12", {"11"}},
      {"empty lines", "\n5 11\n\n", {"11"}},
      {"a line too long for an id", "5 " + std::string(300, '7') + "\n5 11\n", {"11"}},
      {"without its revision", "11\n", {"11"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    DeliveredLog log(path);
    std::string problem;
    EXPECT_EQ(log.Load(&problem), c.ids);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(log.size(), c.ids.size());
  }
}

TEST_F(Delivered, AMissingFileHoldsNoneAndIsNotMade) {
  DeliveredLog log(path);
  std::string problem;
  EXPECT_TRUE(log.Load(&problem).empty());
  EXPECT_EQ(problem, "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Delivered, AnOversizedFileIsReportedAndItsIdsIgnored) {
  // Each line is 17 bytes, so the loop stops after 61681 lines at 1048577 bytes, one more than 1
  // MiB.
  std::string big;
  while (big.size() <= (1 << 20)) big += "1234567890123456\n";
  Write(big);
  DeliveredLog log(path);
  std::string problem;
  EXPECT_TRUE(log.Load(&problem).empty());
  EXPECT_NE(problem.find("is larger than any this program writes"), std::string::npos) << problem;
}

TEST_F(Delivered, AppendsAfterACutLineStartOnTheirOwn) {
  Write("5 11\n6 12");
  {
    DeliveredLog log(path);
    log.Load(nullptr);
    std::string problem;
    // The cut "6 12" has no newline. Written straight after it, the new entry would run into it as
    // "6 127 13", and 13 would be lost on the next load.
    log.Append("13", 7, &problem);
    EXPECT_EQ(problem, "");
    // Counts 11 and 13; the cut 12 was never taken in.
    EXPECT_EQ(log.size(), 2u);
  }
  DeliveredLog again(path);
  EXPECT_EQ(again.Load(nullptr), (std::vector<std::string>{"11", "13"}));
}

TEST_F(Delivered, ClearEmptiesTheFileAndLaterIdsFollow) {
  DeliveredLog log(path);
  // The id comes first in the call and the revision second, the reverse of their order in the
  // file.
  log.Append("1", 5, nullptr);
  log.Append("2", 6, nullptr);
  EXPECT_EQ(Read(), "5 1\n6 2\n");
  log.Clear(6);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(Read(), "");
  log.Append("3", 7, nullptr);
  EXPECT_EQ(Read(), "7 3\n");
}

// A run killed after it had got further than the next one gets before its stop: the ids past the
// revision stored at that stop stay for the run after.
TEST_F(Delivered, IdsOfAnEarlierRunPastTheStoredRevisionStay) {
  Write("5 a\n9 b\n");
  DeliveredLog log(path);
  log.Load(nullptr);
  // Clear drops entries up to and including the given revision. Here 5 goes and 9 stays; the later
  // Clear(9) removes 8 and 9 alike.
  log.Clear(7);
  EXPECT_EQ(Read(), "9 b\n");
  EXPECT_EQ(log.size(), 1u);
  log.Append("c", 8, nullptr);
  EXPECT_EQ(Read(), "9 b\n8 c\n");
  log.Clear(9);
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(Delivered, TheFileIsTheOwnersOnly) {
  Write("5 1\n");
  ::chmod(path.c_str(), 0644);
  // The existing file has to come first, since the second round removes it. The first shows that a
  // file with mode 0644 is tightened, the second that a new one starts at 0600. The umask is zero
  // meanwhile, so it can't hide a mode that is too wide.
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing);
    if (!existing) std::filesystem::remove(path);
    ::umask(0);
    DeliveredLog log(path);
    log.Load(nullptr);
    log.Append("2", 6, nullptr);
    ::umask(022);
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

TEST_F(Delivered, AFailedAppendIsReportedOncePerStreak) {
  // A directory at the log's path makes opening it for writing fail, whatever rights the user
  // running the test has.
  std::filesystem::create_directories(path);  // nothing can be opened there
  DeliveredLog log(path);
  std::string first, second;
  log.Append("1", 5, &first);
  log.Append("2", 6, &second);
  EXPECT_NE(first.find("open " + path + ": "), std::string::npos) << first;
  // The second failure directly follows the first, so it is not reported again. Neither id counts
  // towards the size, as neither reached the file.
  EXPECT_EQ(second, "");
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace
}  // namespace ferrovane::bridge
