/*
 * Fails a test when a simulator has recorded a problem that nobody declared. A static initialiser
 * registers the environment, whose set-up installs two checks: one at the end of a test for
 * simulators still running, one just before a simulator stops. Both go through TakeSimProblems,
 * which passes over declared fragments and empties the simulator's list. The declarations share
 * one mutex and last until the current test ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_problems.h"

namespace ferrovane::testsupport {
namespace {

// Never destroyed: a simulator a static object owns stops (and is checked) at exit.
std::mutex& Mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::string>& Declared() {
  static auto* d = new std::vector<std::string>;
  return *d;
}

// A fragment matches anywhere in the text and is case-sensitive, so "without a location" covers
// "location message without a location".
bool IsDeclared(const std::string& text) {
  std::lock_guard lock(Mu());
  for (const std::string& f : Declared()) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

void Check(SimProcess& sim, const char* when) {
  std::string found = TakeSimProblems(sim);
  if (found.empty()) return;
  ADD_FAILURE() << "the simulator recorded problems " << when
                << " (a test that provokes one on purpose declares it with ExpectSimProblem):\n"
                << found;
}

// Runs before the result printer, so that a test failed here is printed as failed.
class ProblemCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (SimProcess* sim : SimProcess::Running()) Check(*sim, "during this test");
    // Locked only after the loop: Check reaches IsDeclared, which takes this same non-recursive
    // mutex. Clearing must also come last, or declared problems would be reported.
    std::lock_guard lock(Mu());
    Declared().clear();
  }
};

void BeforeStop(SimProcess& sim) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    Check(sim, "during this test");
  } else {
    std::string found = TakeSimProblems(sim);
    if (!found.empty()) {
      // Past the last test nothing can fail any more; say it at least.
      std::fprintf(stderr, "the simulator recorded problems after the tests:\n%s", found.c_str());
    }
  }
}

class Install : public ::testing::Environment {
 public:
  void SetUp() override {
    SimProcess::SetStopHook(&BeforeStop);
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new ProblemCheck);
    if (printer != nullptr) listeners.Append(printer);
  }
  // What happened outside any test (a suite's set-up or tear-down) fails the program.
  void TearDown() override {
    for (SimProcess* sim : SimProcess::Running()) Check(*sim, "outside the tests");
  }
};

[[maybe_unused]] auto* const kInstall = ::testing::AddGlobalTestEnvironment(new Install);

}  // namespace

void ExpectSimProblem(const std::string& fragment) {
  std::lock_guard lock(Mu());
  Declared().push_back(fragment);
}

std::string TakeSimProblems(SimProcess& sim) {
  SimProcess::ControlResult r = sim.Control("problems", R"({"all":true})");
  // A failed read comes back as text, so the caller reports it like a problem instead of passing
  // the test.
  if (!r.ok())
    return "cannot read the problem report: " + std::to_string(r.status) + " " + r.body + r.error +
           "\n";
  nlohmann::json list = nlohmann::json::parse(r.body, nullptr, false);
  if (!list.is_array()) return "the problem report is not a list: " + r.body + "\n";
  std::string out;
  for (const nlohmann::json& p : list) {
    // An entry without a string "problem" is matched by its whole JSON text.
    std::string text = p.is_object() && p.contains("problem") && p["problem"].is_string()
                           ? p["problem"].get<std::string>()
                           : p.dump();
    if (!IsDeclared(text)) out += "  " + p.dump() + "\n";
  }
  // Clears declared entries too; left in place, they would fail a later test, whose declarations
  // start empty.
  sim.Control("clearProblems");
  return out;
}

}  // namespace ferrovane::testsupport
