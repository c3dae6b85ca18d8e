// The worker's file threads: they run what is posted, and with a budget to
// follow they take background priority while it is slow and come back to
// normal priority when it turns fast, by replacement when the process may
// not raise a thread's priority. Figures are read from the kernel
// (sched_getscheduler of each thread named "nuvra-file").
#include "core/indexing/job/file_workers.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "helpers/fake_probe.h"
#include "helpers/resource_budget.h"
#include "testutil/testutil.h"

namespace nuvra::core::indexing {
namespace {

using namespace std::chrono_literals;

bool PollUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// This process's file threads: thread id -> scheduling policy.
std::map<int, int> FileThreads() {
  std::map<int, int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != FileWorkers::kThreadName) continue;
    const int tid = std::stoi(e.path().filename().string());
    const int policy = sched_getscheduler(tid);
    if (policy >= 0) out[tid] = policy;
  }
  return out;
}

bool AllIn(const std::map<int, int>& threads, size_t n, int policy) {
  if (threads.size() != n) return false;
  for (const auto& [tid, p] : threads) {
    if (p != policy) return false;
  }
  return true;
}

std::string Show(const std::map<int, int>& threads) {
  std::string s;
  for (const auto& [tid, p] : threads) s += std::to_string(tid) + ":" + (p == SCHED_IDLE ? "idle" : "other") + " ";
  return s;
}

// Posts n tasks and waits until they have all run; returns the threads that
// ran them.
std::set<int> RunTasks(FileWorkers& pool, int n) {
  std::mutex mu;
  std::set<int> tids;
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i) {
    pool.Post([&] {
      {
        std::lock_guard lock(mu);
        tids.insert(static_cast<int>(::syscall(SYS_gettid)));
      }
      ++done;
    });
  }
  EXPECT_TRUE(PollUntil([&] { return done == n; }));
  std::lock_guard lock(mu);
  return tids;
}

TEST(FileWorkers, WithoutABudgetThreadsRunEveryTaskAtNormalPriority) {
  std::map<int, int> threads;
  {
    FileWorkers pool(nullptr);
    pool.Reserve(3);
    pool.Reserve(2);  // never fewer than asked before
    const std::set<int> ran = RunTasks(pool, 40);
    threads = FileThreads();
    EXPECT_TRUE(AllIn(threads, 3, SCHED_OTHER)) << Show(threads);
    for (int tid : ran) EXPECT_TRUE(threads.contains(tid)) << tid;
  }
  EXPECT_TRUE(FileThreads().empty());  // joined with the pool
}

TEST(FileWorkers, ThreadsFollowTheBudgetAndComeBackWithoutTheRightToRaisePriority) {
  // Threads inherit the lack of CAP_SYS_NICE from this one.
  testutil::ScopedNoNiceRight no_nice;
  if (!no_nice.Held()) GTEST_SKIP() << "this process may raise priority whatever its capabilities";
  helpers::testing::FakeProbe probe;
  helpers::ResourceBudget budget({.is_worker = true}, probe);
  ASSERT_TRUE(budget.Enabled());
  FileWorkers pool(&budget);
  pool.Reserve(3);
  std::map<int, int> threads;
  // Slow from the start: background.
  EXPECT_TRUE(PollUntil([&] { return AllIn(threads = FileThreads(), 3, SCHED_IDLE); })) << Show(threads);
  const std::map<int, int> idle_threads = threads;

  for (int round = 0; round < 2; ++round) {
    budget.SetAppActive(true);  // in front: fast
    EXPECT_TRUE(PollUntil([&] { return AllIn(threads = FileThreads(), 3, SCHED_OTHER); })) << Show(threads);
    if (round == 0) {
      // The idle threads could not come back; fresh ones took their places.
      for (const auto& [tid, policy] : idle_threads) EXPECT_FALSE(threads.contains(tid)) << tid;
    }
    const std::set<int> ran = RunTasks(pool, 20);
    for (int tid : ran) EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER) << tid;

    budget.SetAppActive(false);  // in the background: slow
    EXPECT_TRUE(PollUntil([&] { return AllIn(threads = FileThreads(), 3, SCHED_IDLE); })) << Show(threads);
    EXPECT_EQ(RunTasks(pool, 20).size() > 0, true);
  }
  // This thread and the rest of the process never moved.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace nuvra::core::indexing
