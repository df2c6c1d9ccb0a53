#include "bridge/run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "base/format.h"
#include "base/json.h"
#include "lineproto/line/client.h"
#include "net/engine.h"

namespace ferrovane::bridge {

// defaultRuntime() lives with the account runtime, which it plugs in.

namespace {

// The chat a request's params name at their top level, if any.
std::string ChatOf(std::string_view params) {
  if (params.empty()) return {};
  base::RawValue top = base::TrimmedValue(params);
  if (top.kind() != base::JsonKind::kObject) return {};
  for (const base::RawMember& m : base::ObjectMembers(top)) {
    if (m.key == "chatId" && m.value.kind() == base::JsonKind::kString) {
      return base::DecodeJsonString(m.value);
    }
  }
  return {};
}

// One debug line per request: what was asked, by which id, how it ended and how long it took.
// Never the params or the result: they carry passwords, tokens and message texts.
std::shared_ptr<const RequestWatch> DebugRequests(const std::shared_ptr<base::Logger>& logger,
                                                  base::Clock& clock) {
  auto watch = std::make_shared<RequestWatch>();
  watch->clock = &clock;
  watch->done = [logger](const rpcRequest& r, const HandlerResult& outcome, base::Duration took) {
    std::string code = outcome.ok() ? "ok" : classify(outcome.error()).Code;
    std::string chat = ChatOf(r.Params);
    std::string msg = "request " + base::Quote(r.Method);
    if (!r.ID.empty()) msg += " id=" + r.ID;
    if (!chat.empty()) msg += " chatId=" + base::Quote(chat);
    msg += fmt::format(" code={} in {}", code, base::FormatDuration(took));
    logger->Print(base::LogLevel::kDebug, msg,
                  {.method = r.Method, .id = r.ID, .chatId = chat, .code = code, .took = took});
  };
  watch->unparsable = [logger](size_t bytes) {
    logger->Logf(base::LogLevel::kDebug, "request line of {} bytes does not parse", bytes);
  };
  return watch;
}

}  // namespace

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
  auto logger = std::make_shared<base::Logger>(std::move(log), clock, opt.LogLevel, opt.LogFormat);
  SetTaskFailureHandler(
      [logger](const std::string& what) { logger->Print(base::LogLevel::kError, what); });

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
  std::shared_ptr<const RequestWatch> watch;
  if (logger->Enabled(base::LogLevel::kDebug)) watch = DebugRequests(logger, clock);
  if (!serve(in, w, handler, b->tasks(), watch)) {
    // The status stays 0 as at the end of input; this line tells the host why it ended.
    logger->Logf(base::LogLevel::kError, "input line longer than {} bytes; ending the session",
                 kLineBufferMax - 1);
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
