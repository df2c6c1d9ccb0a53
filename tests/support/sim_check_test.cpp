// The end-of-test problem check: what it reports and clears, what a declaration passes over,
// and that a test leaving a problem behind fails (run as a child of this binary, since the
// failure lands after the test's own body).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/sim_problems.h"
#include "support/sim_process.h"

namespace ferrovane::testsupport {
namespace {

// A location message without a location: the peers open it and note the problem.
void Provoke(SimProcess& sim) {
  if (!sim.Control("user", R"({"account":"ann"})").ok()) {
    ASSERT_TRUE(sim.Control("addUser", R"({"alias":"ann"})").ok());
    ASSERT_TRUE(sim.Control("addUser", R"({"alias":"ben"})").ok());
  }
  auto r = sim.Control("peerSend", R"({"from":"ann","to":"ben","contentType":15,"e2ee":false})");
  ASSERT_TRUE(r.ok()) << r.status << " " << r.body << r.error;
}

constexpr char kProblem[] = "location message without a location";

class SimCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
  }
  SimProcess sim;
};

TEST_F(SimCheck, TakeReportsWhatWasNotDeclaredAndClearsIt) {
  EXPECT_EQ(TakeSimProblems(sim), "");
  Provoke(sim);
  std::string found = TakeSimProblems(sim);
  EXPECT_NE(found.find(kProblem), std::string::npos) << found;
  EXPECT_NE(found.find(R"("source":"inbox")"), std::string::npos) << found;
  EXPECT_EQ(TakeSimProblems(sim), "") << "taken once";

  ExpectSimProblem(kProblem);
  Provoke(sim);
  EXPECT_EQ(TakeSimProblems(sim), "") << "declared";
}

// Children: each leaves its problem behind in its own way.
TEST_F(SimCheck, DISABLED_LeavesAProblem) {
  Provoke(sim);
}
TEST(SimCheckChild, DISABLED_LeavesAProblemInASimulatorThatStopsFirst) {
  auto own = std::make_unique<SimProcess>();
  std::string error;
  ASSERT_TRUE(own->Start(&error)) << error;
  Provoke(*own);
  own.reset();
}
TEST_F(SimCheck, DISABLED_DeclaresItsProblem) {
  ExpectSimProblem(kProblem);
  Provoke(sim);
}
TEST_F(SimCheck, DISABLED_DeclaresAnotherProblem) {
  ExpectSimProblem("some other problem");
  Provoke(sim);
}

TEST(SimCheckRun, ATestThatLeavesAProblemFails) {
  struct Case {
    const char* test;
    bool fails;
  } cases[] = {
      {"SimCheck.DISABLED_LeavesAProblem", true},
      {"SimCheckChild.DISABLED_LeavesAProblemInASimulatorThatStopsFirst", true},
      {"SimCheck.DISABLED_DeclaresItsProblem", false},
      {"SimCheck.DISABLED_DeclaresAnotherProblem", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.test);
    std::string cmd = std::string("/proc/") + std::to_string(::getpid()) +
                      "/exe --gtest_also_run_disabled_tests --gtest_filter=" + k.test + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status) != 0, k.fails) << out;
    EXPECT_EQ(out.find("the simulator recorded problems during this test") != std::string::npos,
              k.fails)
        << out;
    EXPECT_EQ(out.find(std::string("[  FAILED  ] ") + k.test) != std::string::npos, k.fails) << out;
  }
}

}  // namespace
}  // namespace ferrovane::testsupport
