// The whole life of the process: open the store, check the transport settings, create the
// bridge, push or resume the first state, serve requests until the input ends, shut down.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "bridge/lifecycle.h"
#include "bridge/options.h"
#include "bridge/rpc.h"

namespace ferrovane::bridge {

// What the process plugs in; tests replace parts of it.
struct Runtime {
  base::Clock* clock = nullptr;  // the system clock when not set
  AccountFactory newAccount;     // the account runtime's newAccount
  LoginProtocols logins;
  // How long shut-down waits for tasks that are still running after their contexts ended.
  std::chrono::milliseconds shutdownGrace{1000};
  // Asked for by a signal: ends the input as its end would. Requests read once it is asked for
  // are answered with an error and not run.
  std::shared_ptr<StopRequest> stop;
};

// The account runtime and login protocols of this build.
Runtime defaultRuntime();

// Keeps tokens and key material in memory out of core files and away from other processes of
// the same user: the process is made non-dumpable and its core size limit 0. False when the
// system refused either.
bool protectProcessMemory();

// Returns only when the input ends or a stop is asked for (success), or start-up fails (the
// error). The data folder is locked for the whole run.
base::Error Run(const Options& opt, Source& in, std::shared_ptr<Sink> out, base::LogSink log,
                Runtime rt = defaultRuntime());

}  // namespace ferrovane::bridge
