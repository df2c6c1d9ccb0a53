// A simulator control operation from a gtest test: its JSON answer, or null after a failure
// recorded in the test.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/sim_process.h"

namespace ferrovane::testsupport {

inline nlohmann::json ControlJson(const SimProcess& sim, const std::string& op,
                                  const nlohmann::json& args) {
  auto r = sim.Control(op, args.dump());
  if (!r.ok()) {
    ADD_FAILURE() << "control " << op << " " << args.dump() << ": " << r.status << " " << r.body
                  << r.error;
    return nullptr;
  }
  return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace ferrovane::testsupport
