// The indexing worker mode: its diagnostic endpoints when asked for, the
// soft memory limit that follows the budget's speed, paced disk reads, and
// the container with role "worker", whose queue consumer reads the api
// process's messages and ends the process when they end. The process keeps
// normal priority; only its file threads follow the budget (file_workers.h).
#include <unistd.h>

#include "config/env.h"
#include "hashing/file_reader.h"
#include "helpers/resource_budget.h"
#include "logx/logger.h"
#include "main/bootstrap.h"
#include "main/diagnostics.h"
#include "main/memory_limit.h"
#include "main/modes.h"
#include "main/shutdown.h"
#include "main/signals.h"

namespace nuvra::main {
namespace {

int64_t MemoryLimitFor(bool fast) { return fast ? kWorkerFastMemoryLimit : kWorkerSlowMemoryLimit; }

// With the budget on, the memory limit follows its speed; each change of
// speed is logged.
void FollowBudget(helpers::ResourceBudget& budget) {
  if (!budget.Enabled()) return;
  SetSoftMemoryLimit(MemoryLimitFor(budget.Fast()));
  budget.OnBoostChange([](bool fast, double share) {
    SetSoftMemoryLimit(MemoryLimitFor(fast));
    const logx::Logger log("ResourceBudget");
    if (fast) {
      log.Log("Computer is idle: indexing may use up to {:.0f}% of it", 100 * share);
    } else {
      log.Log("Back in use: indexing held to {:.1f}%", 100 * share);
    }
  });
  logx::Logger("WorkerBootstrap")
      .Log("Resource budget {:.1f}% of this machine ({:.2f} cores, {:.0f} MB/s of disk reads)", 100 * budget.Share(),
           budget.Cores() * budget.Share(), budget.IORate() / 1048576);
}

}  // namespace

void RunWorkerMode() {
  if (const std::string addr = config::Get("NUVRA_PPROF_ADDR"); !addr.empty()) ServeDiagnostics(addr);
  helpers::ResourceBudget& budget = helpers::ProcessBudget();
  FollowBudget(budget);
  hashing::SetReadPacer(budget.Pacer());

  // From here on the queue consumer reads standard input and ends the
  // process when it ends; a signal ends it through the shutdown guard.
  std::unique_ptr<core::App> app = StartContainer(core::kRoleWorker);
  ShutdownGuard shutdown([&app] { app->Shutdown(); });
  WatchShutdownSignals([&shutdown] { shutdown.Run(); });
  for (;;) ::pause();
}

}  // namespace nuvra::main
