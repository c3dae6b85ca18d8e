// The budget and the gate on the real machine: the Linux process list with a
// scripted clock (so that no test sleeps on the budget's account), real busy
// processes inside the tree. Each test runs a few seconds at most.
#include "helpers/system_probe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "helpers/resource_budget.h"
#include "helpers/system_headroom.h"
#include "real_list_fake_clock.h"
#include "test_child.h"
#include "testutil/testutil.h"

namespace nuvra::helpers {
namespace {

using namespace std::chrono_literals;
using testing::RealListFakeClock;
using testing::TestChild;
using testing::WaitUntil;

double ProcessCPUMs(int pid) {
  auto list = ReadProcesses();
  if (!list) return -1;
  for (const auto& p : *list) {
    if (p.PID == pid) return p.CPUMs;
  }
  return -1;
}

TEST(RealSystem, BudgetCountsABusyChildInsideTheTree) {
  RealListFakeClock probe;
  ResourceBudget budget({}, probe);  // 1.5 %, api role: this process is the root
  auto ctx = base::Context::Background();
  budget.Wait(ctx);
  const double start = budget.Stats().tree_cpu_seconds;

  TestChild child({"sh", "-c", "while :; do :; done"});
  ASSERT_TRUE(WaitUntil([&] { return ProcessCPUMs(child.pid()) >= 1000; }, 120s)) << "the child did not run";
  probe.Advance(2s);
  // A processor-second of work against an allowance of 0.06 per processor
  // and second: the budget is in debt and sleeps (on the scripted clock).
  EXPECT_GT(budget.Wait(ctx), 0s);
  BudgetStats running = budget.Stats();
  EXPECT_GE(running.tree_cpu_seconds - start, 1.0);
  EXPECT_GE(running.tree_processes, 2u);

  // Once ended and reaped its time stays counted (as this process's children's).
  child.Stop();
  probe.Advance(2s);
  budget.Wait(ctx);
  EXPECT_GE(budget.Stats().tree_cpu_seconds - start, 1.0);
}

TEST(RealSystem, ConcurrentCallersShareOneBudget) {
  RealListFakeClock probe;
  ResourceBudget budget({.is_worker = true}, probe);
  std::vector<bool> told;
  std::mutex told_mu;
  budget.OnBoostChange([&](bool fast, double) {
    std::lock_guard lock(told_mu);
    told.push_back(fast);
  });
  auto ctx = base::Context::Background();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        probe.Advance(5ms);
        budget.Wait(ctx);
        EXPECT_GE(budget.Concurrency(8), 1);
        budget.Pace(4096);
        if (i % 100 == 0) budget.SetAppActive((i / 100 + t) % 2 == 0);
        (void)budget.Fast();
        (void)budget.Stats();
      }
    });
  }
  for (auto& th : threads) th.join();
  budget.SetAppActive(true);
  budget.SetAppActive(false);
  EXPECT_FALSE(budget.Fast());
  EXPECT_FALSE(budget.Stats().app_active);
  std::lock_guard lock(told_mu);
  ASSERT_FALSE(told.empty());
  EXPECT_FALSE(told.back());
}

}  // namespace
}  // namespace nuvra::helpers
