// The gate and the budget on the real machine, with busy programs outside
// this process's tree. What they measure is the whole machine's load, so
// this test runs alone (RUN_SERIAL): other tests running beside it would
// count as part of the suite's own tree and take the loops' processors.
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "helpers/resource_budget.h"
#include "helpers/system_headroom.h"
#include "helpers/system_probe.h"
#include "real_list_fake_clock.h"
#include "testutil/testutil.h"

namespace nuvra::helpers {
namespace {

using namespace std::chrono_literals;
using testing::RealListFakeClock;

// Starts a busy loop that does not belong to this process's tree: its parent
// shell ends at once and the loop is handed to init (or a subreaper). It ends
// on its own after 20 s at the latest.
class OrphanLoop {
 public:
  OrphanLoop() {
    auto r = testutil::RunProcess(
        {"/bin/sh", "-c", "(exec timeout 20 sh -c 'while :; do :; done') </dev/null >/dev/null 2>&1 & echo $!"});
    pid_ = std::atoi(r.out.c_str());
  }
  ~OrphanLoop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
};

// The processors this process may run on (a run under `taskset` gets fewer
// than the machine has); the loops inherit that set.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

TEST(RealSystem, BusyProgramsOutsideTheTreeRaiseTheGatesLoad) {
  const int cores = LogicalCores();
  const int usable = std::min(cores, UsableCores());
  // The share of the machine the loops can fill: all of it, unless this run
  // is held to some of its processors.
  const double reachable = static_cast<double>(usable) / cores;
  const double busy = 0.4 * reachable;
  std::vector<std::unique_ptr<OrphanLoop>> loops;
  for (int i = 0; i < usable + 1; ++i) {
    loops.push_back(std::make_unique<OrphanLoop>());
    ASSERT_GT(loops.back()->pid(), 0);
  }
  auto list = ReadProcesses();
  ASSERT_TRUE(list.has_value());
  const auto ours = CollectTree(*list, FindAncestor(*list, ::getpid(), 1));
  for (const auto& l : loops) {
    if (ours.contains(l->pid())) GTEST_SKIP() << "the loops were adopted inside this test's tree";
  }

  // The gate (api role, real clock and list) and the budget (scripted clock
  // told the same two seconds) measure the same window; a window that
  // misses the loops (the machine too busy to run them) is measured again,
  // up to three times.
  SystemHeadroom gate(true, false);
  RealListFakeClock probe;
  ResourceBudget budget({}, probe);
  auto ctx = base::Context::Background();
  gate.Sample();
  budget.Wait(ctx);
  double load = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(2s);
    probe.Advance(2s);
    load = gate.Sample();
    budget.Wait(ctx);
    if (load >= busy && budget.Stats().others_load >= busy) break;
  }
  EXPECT_GE(load, busy) << usable << " of " << cores << " processors";
  EXPECT_EQ(gate.Concurrency(8), load > 0.45 ? 1 : 8);
  EXPECT_GE(budget.Stats().others_load, busy);
}

}  // namespace
}  // namespace nuvra::helpers
