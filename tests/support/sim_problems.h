// The end-of-test check of the simulator's problem report: every test that ran against a
// simulator fails when the simulator noticed something a client got wrong (malformed calls,
// header problems, odd messages or group keys) and the test did not say it provokes that on
// purpose. Linked into every test binary that links the simulator's process support.
#pragma once

#include <string>

#include "support/sim_process.h"

namespace ferrovane::testsupport {

// The current test provokes, on purpose, simulator problems whose text contains `fragment`:
// the check passes over them, in this test only. Keep the fragment narrow.
void ExpectSimProblem(const std::string& fragment);

// The problems `sim` reports that the current test did not declare, one line each, and the
// report cleared; what the check fails a test with. Empty when there are none.
std::string TakeSimProblems(SimProcess& sim);

}  // namespace ferrovane::testsupport
