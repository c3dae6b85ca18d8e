// The budget and the gate on the real machine: the Linux process list with a
// scripted clock (so that no test sleeps on the budget's account), real busy
// processes inside and outside the tree. Each test runs a few seconds at most.
#include "helpers/system_probe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "helpers/resource_budget.h"
#include "helpers/system_headroom.h"
#include "test_child.h"
#include "testutil/testutil.h"

namespace nuvra::helpers {
namespace {

using namespace std::chrono_literals;
using testing::TestChild;
using testing::WaitUntil;

// The real process list and processor counts; a clock that moves only when
// the code sleeps or the test says so.
class RealListFakeClock : public LinuxSystemProbe {
 public:
  Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const base::Context& ctx, Clock::duration d) override {
    Advance(d);
    return !ctx.Done();
  }
  void SleepUninterruptible(Clock::duration d) override { Advance(d); }
  void RunDetached(std::function<void()> fn) override { fn(); }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  Clock::time_point now_{std::chrono::seconds(1000)};
};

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

TEST(RealSystem, BusyProgramsOutsideTheTreeRaiseTheGatesLoad) {
  const int cores = LogicalCores();
  std::vector<std::unique_ptr<OrphanLoop>> loops;
  for (int i = 0; i < cores + 1; ++i) {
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
    if (load >= 0.4 && budget.Stats().others_load >= 0.4) break;
  }
  EXPECT_GE(load, 0.4) << cores << " processors";
  EXPECT_EQ(gate.Concurrency(8), load > 0.45 ? 1 : 8);
  EXPECT_GE(budget.Stats().others_load, 0.4);
}

}  // namespace
}  // namespace nuvra::helpers
