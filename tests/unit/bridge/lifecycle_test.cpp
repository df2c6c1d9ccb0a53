// The data folder's lock and the input that a stop ends.
#include "bridge/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fakes.h"

namespace ferrovane::bridge::testing {
namespace {

TEST(LockHolder, FindsTheFlockOfThatFileOnly) {
  // The device numbers in the lock table are hexadecimal and the inode is decimal, so this device
  // with inode 77 is written 103:2a:77. A parser that read them as decimal would stop at the "a".
  const unsigned long long dev = makedev(0x103, 0x2a);
  struct Case {
    const char* name;
    std::string locks;
    int want;
  };
  // The result is the pid, or 0 when no line gives one. "12x" must not be read as 12, and
  // 99999999999 is above 2147483647, the largest 32-bit int, so it must not wrap into some other
  // process's number.
  const Case cases[] = {
      {"the holder", "1: FLOCK  ADVISORY  WRITE 1234 103:2a:77 0 EOF\n", 1234},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 1234 103:2a:78 0 EOF\n", 0},
      {"another device", "1: FLOCK  ADVISORY  WRITE 1234 08:01:77 0 EOF\n", 0},
      {"a record lock, not a flock", "1: POSIX  ADVISORY  WRITE 1234 103:2a:77 0 EOF\n", 0},
      {"a waiter is not the holder",
       "1: FLOCK  ADVISORY  WRITE 1234 103:2a:77 0 EOF\n"
       "1: -> FLOCK  ADVISORY  WRITE 999 103:2a:77 0 EOF\n",
       1234},
      {"among others",
       "1: POSIX  ADVISORY  READ 5 08:01:3 0 EOF\n2: FLOCK  ADVISORY  WRITE 42 103:2a:77 0 EOF\n",
       42},
      {"nothing", "", 0},
      {"cut short", "1: FLOCK  ADVISORY  WRITE", 0},
      {"no number", "1: FLOCK  ADVISORY  WRITE 12x 103:2a:77 0 EOF\n", 0},
      {"out of range", "1: FLOCK  ADVISORY  WRITE 99999999999 103:2a:77 0 EOF\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(lockHolder(c.locks, dev, 77), c.want) << c.name;
}

TEST(FolderLock, OneHolderAtATimeAndTheLoserChangesNothing) {
  TempDir tmp;
  // The parent "a" does not exist yet either, so taking the lock has to create both levels.
  const std::string dir = tmp.path() + "/a/data";
  base::Result<FolderLock> first = lockDataFolder(dir);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone has access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another open of the folder conflicts even within one process, as another process would.
  base::Result<FolderLock> second = lockDataFolder(dir);
  ASSERT_FALSE(second.ok());
  // Both locks are taken by this process, so the pid named as the holder is our own.
  EXPECT_EQ(second.error().Text(), "data folder " + dir + " is in use by another process (pid " +
                                       std::to_string(::getpid()) + ")");
  // Empty also means that the holder put no lock file inside.
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // Moved, it is still held; released, the next one gets it at once.
  FolderLock moved = std::move(*first);
  EXPECT_FALSE(lockDataFolder(dir).ok());
  // Assigning an empty lock over the held one releases it; the call below would fail if the old
  // descriptor stayed open.
  moved = FolderLock();
  EXPECT_TRUE(lockDataFolder(dir).ok());
}

TEST(FolderLock, AFileInThePlaceOfTheFolderIsAnError) {
  TempDir tmp;
  const std::string path = tmp.path() + "/file";
  ASSERT_TRUE(base::WriteAll(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), "x"));
  base::Result<FolderLock> l = lockDataFolder(path);
  ASSERT_FALSE(l.ok());
  // The text is the failed step, the path and the system's reason, so the folder is refused before
  // a lock is tried.
  EXPECT_EQ(l.error().Text(), "mkdir " + path + ": not a directory");
}

// Each test gets its own pipe as the input: the source reads fds[0] and the test plays the host on
// fds[1].
class StopInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto s = StopRequest::Create();
    ASSERT_TRUE(s.ok());
    stop = *s;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  // With -1 the close in TearDown does nothing but fail, which covers a pipe that was not made and
  // an end the test closed itself.
  int fds[2] = {-1, -1};
  std::shared_ptr<StopRequest> stop;
};

// The host keeps its end open: after the stop, what it wrote is read and then the input ends
// without waiting for more.
TEST_F(StopInput, WhatWasWrittenIsStillReadThenTheInputEnds) {
  StoppableSource in(fds[0], stop);
  ASSERT_TRUE(base::WriteAll(fds[1], "one\ntwo"));
  stop->Request(SIGTERM);
  stop->Request(SIGINT);  // the first one counts
  EXPECT_EQ(stop->signal(), SIGTERM);
  char buf[64];
  // 3 + 1 + 3 bytes: one read returns all that was waiting in the pipe.
  ASSERT_EQ(in.Read(buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "one\ntwo");
  // Below zero means ended by the stop, unlike the 0 of a host that closed its end.
  EXPECT_LT(in.Read(buf, sizeof buf), 0);
}

TEST_F(StopInput, AWaitingReadEndsWhenTheStopIsAsked) {
  StoppableSource in(fds[0], stop);
  ssize_t got = 0;
  std::thread reader([&] {
    char buf[16];
    got = in.Read(buf, sizeof buf);
  });
  // The stop may come before the reader has entered Read or while it waits there, and must end it
  // either way; otherwise the join hangs. After the join, got can be read without a lock.
  stop->Request(SIGINT);
  reader.join();
  EXPECT_LT(got, 0);
}

TEST_F(StopInput, ReadsAsUsualUntilTheStop) {
  StoppableSource in(fds[0], stop);
  ASSERT_TRUE(base::WriteAll(fds[1], "x"));
  char buf[16];
  EXPECT_EQ(in.Read(buf, sizeof buf), 1);
  ::close(fds[1]);
  // The number may be reused once closed, so TearDown must not close it again.
  fds[1] = -1;
  EXPECT_EQ(in.Read(buf, sizeof buf), 0) << "the end of the input";
}

// A host that keeps writing after the stop cannot keep the process reading.
TEST_F(StopInput, TheReadingAfterTheStopIsBounded) {
  // This one thread both writes and reads, so a write to a full pipe has to fail at once instead
  // of blocking the test.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  StoppableSource in(fds[0], stop);
  stop->Request(SIGTERM);
  std::string chunk(4096, 'x');
  char buf[65536];
  size_t total = 0;
  // The loop has its own end, about 400 MB of writes, so that a missing bound shows as a wrong
  // total and not as a hang.
  for (int i = 0; i < 100000; ++i) {
    (void)::write(fds[1], chunk.data(), chunk.size());
    ssize_t n = in.Read(buf, sizeof buf);
    if (n < 0) break;
    total += static_cast<size_t>(n);
  }
  // The sum must match exactly: the bound counts bytes, not reads, and the last read is cut to fit
  // it.
  EXPECT_EQ(total, StoppableSource::kDrainMax);
}

}  // namespace
}  // namespace ferrovane::bridge::testing
