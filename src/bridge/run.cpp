#include "bridge/run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "lineproto/line/client.h"
#include "net/engine.h"

namespace ferrovane::bridge {

// defaultRuntime() lives with the account runtime, which it plugs in.

bool protectProcessMemory() {
  bool ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  rlimit none{};
  return ::setrlimit(RLIMIT_CORE, &none) == 0 && ok;
}

base::Error Run(const Options& opt, Source& in, std::shared_ptr<Sink> out, base::LogSink log,
                Runtime rt) {
  base::Clock& clock = rt.clock != nullptr ? *rt.clock : base::SystemClock();
  // First: a second bridge on the folder must fail before it reads or writes anything in it.
  FV_ASSIGN_OR_RETURN(FolderLock folder, lockDataFolder(opt.DataDir));
  FV_ASSIGN_OR_RETURN(std::shared_ptr<Store> st, openStore(opt.DataDir));
  FV_ASSIGN_OR_RETURN(TransportConfig tr, newTransport(opt.Proxy, opt.Bases, opt.CAFile));
  FV_ASSIGN_OR_RETURN(std::shared_ptr<net::Engine> http, startTransport(tr));
  // The push stream's process-wide client: the shared transport, no overall time limit.
  line::SetSSETransport(http);

  auto [root, cancelRoot] = base::WithCancel(base::Context::Background(clock));
  auto w = std::make_shared<writer>(std::move(out));
  auto logger = std::make_shared<base::Logger>(std::move(log), clock);
  SetTaskFailureHandler([logger](const std::string& what) { logger->Print(what); });

  Bridge::Deps deps{
      opt, w, st, std::move(tr), logger, root, std::move(rt.newAccount), std::move(rt.logins),
      http};
  std::shared_ptr<Bridge> b = Bridge::Create(std::move(deps));

  if (st->Read([](const State& s) { return s.loggedIn(); })) {
    b->startAccount();
  } else {
    b->pushState();
  }

  Handler handler = [b, stop = rt.stop](const std::string& method,
                                        std::string_view params) -> HandlerResult {
    if (stop && stop->signal() != 0) return NewError(code::kInternal, "the bridge is stopping");
    return b->handle(method, params);
  };
  if (!serve(in, w, handler, b->tasks())) {
    // The status stays 0 as at the end of input; this line tells the host why it ended.
    logger->Logf("input line longer than {} bytes; ending the session", kLineBufferMax - 1);
  }

  if (rt.stop && rt.stop->signal() != 0) {
    logger->Logf("{} received; stopping", rt.stop->signal() == SIGINT ? "SIGINT" : "SIGTERM");
  }
  cancelRoot();
  b->stopAccount();
  b->tasks().Wait(rt.shutdownGrace);
  // A session still held in memory only gets one more try at the disk.
  (void)st->Flush();
  // The process-wide push client holds the engine too; let go of it so that the engine's thread
  // ends (and frees its TLS state) when the last user is gone, not at exit.
  line::SetSSETransport(nullptr);
  return {};
}

}  // namespace ferrovane::bridge
