// ferrovane: the command line, then the bridge's whole life on standard input and output.
#include <malloc.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "bridge/lifecycle.h"
#include "bridge/options.h"
#include "bridge/run.h"

int main(int argc, char** argv) {
  using namespace ferrovane;
  // First of all: the program may start once more from here.
  bridge::bindSymbolsNow(argv);
  // Before any thread exists, so that only the watcher started below ever takes them.
  bridge::blockStopSignals();
  // Before any secret is read: a crash must leave no core file with tokens or keys in it.
  bridge::protectProcessMemory();
  // Media files pass through single buffers of up to 50 MiB. Those go straight to the system and
  // back when freed: malloc's own threshold would grow with them and keep a freed copy resident
  // in the arena of the thread that sent it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A host that stops reading must not kill the process; failed writes are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bridge::CommandLine cl = bridge::parseCommandLine(args);
  if (!cl.run) {
    base::WriteAll(1, cl.out);
    base::WriteAll(2, cl.err);
    return cl.status;
  }

  // A start-up failure is a log line too: in the format the host asked for.
  auto fail = [&](const base::Error& err) {
    std::string text = "ferrovane: " + err.Text();
    if (cl.opt.LogFormat == base::LogFormat::kJson) {
      text = base::Logger::JsonEntry(base::SystemClock().Now(), base::LogLevel::kError, text, {});
    } else {
      text += "\n";
    }
    base::WriteAll(2, text);
    return 1;
  };
  base::Result<std::shared_ptr<bridge::StopRequest>> stop = bridge::StopRequest::Create();
  if (!stop.ok()) return fail(stop.error());
  bridge::watchStopSignals(*stop);
  bridge::StoppableSource in(0, *stop);
  bridge::Runtime rt = bridge::defaultRuntime();
  rt.stop = *stop;
  base::Error err =
      bridge::Run(cl.opt, in, std::make_shared<bridge::FdSink>(1), base::FdSink(2), std::move(rt));
  if (err) return fail(err);
  return 0;
}
