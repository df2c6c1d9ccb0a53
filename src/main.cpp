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

  base::Result<std::shared_ptr<bridge::StopRequest>> stop = bridge::StopRequest::Create();
  if (!stop.ok()) {
    base::WriteAll(2, "ferrovane: " + stop.error().Text() + "\n");
    return 1;
  }
  bridge::watchStopSignals(*stop);
  bridge::StoppableSource in(0, *stop);
  bridge::Runtime rt = bridge::defaultRuntime();
  rt.stop = *stop;
  base::Error err =
      bridge::Run(cl.opt, in, std::make_shared<bridge::FdSink>(1), base::FdSink(2), std::move(rt));
  if (err) {
    base::WriteAll(2, "ferrovane: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}
