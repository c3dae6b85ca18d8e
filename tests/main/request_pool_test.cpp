#include "main/request_pool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::main {
namespace {

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool Eventually(const std::function<bool()>& pred) { return testutil::PollUntil(pred); }

TEST(RequestPool, ASlowTaskDoesNotHoldUpTheOthers) {
  RequestPool pool({.max_threads = 8, .max_queued = 16, .idle_timeout = std::chrono::seconds(30)});
  Gate slow;
  std::atomic<int> fast_done{0};
  pool.Submit([&] { slow.Wait(); });
  for (int i = 0; i < 20; ++i) pool.Submit([&] { fast_done.fetch_add(1); });
  EXPECT_TRUE(Eventually([&] { return fast_done.load() == 20; }));
  slow.Open();
}

TEST(RequestPool, ThreadsNeverExceedTheLimitAndTheQueueHoldsTheRest) {
  RequestPool pool({.max_threads = 4, .max_queued = 100, .idle_timeout = std::chrono::seconds(30)});
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    pool.Submit([&] {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.Wait();
      running.fetch_sub(1);
      done.fetch_add(1);
    });
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return done.load() == 50; }));
  EXPECT_EQ(most.load(), 4);
}

TEST(RequestPool, SubmitWaitsWhileTheQueueIsFull) {
  RequestPool pool({.max_threads = 1, .max_queued = 2, .idle_timeout = std::chrono::seconds(30)});
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.Submit([&] { gate.Wait(); });  // one runs, two wait
  std::atomic<bool> submitted{false};
  std::atomic<pid_t> submitter{0};
  std::thread t([&] {
    submitter = static_cast<pid_t>(::syscall(SYS_gettid));
    pool.Submit([] {});
    submitted = true;
  });
  // The submitting thread comes to rest on the pool's wait for room.
  ASSERT_TRUE(Eventually([&] {
    const auto call = submitter ? testutil::BlockedCall(::getpid(), submitter) : std::nullopt;
    return submitted.load() || (call && call->call == SYS_futex);
  }));
  EXPECT_FALSE(submitted.load());
  gate.Open();
  t.join();
  EXPECT_TRUE(submitted.load());
}

TEST(RequestPool, IdleThreadsEndAndNewOnesStartWhenNeeded) {
  RequestPool pool({.max_threads = 8, .max_queued = 16, .idle_timeout = std::chrono::milliseconds(50)});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) pool.Submit([&] { gate.Wait(); done.fetch_add(1); });
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 6; }));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  pool.Submit([&] { done.fetch_add(1); });
  EXPECT_TRUE(Eventually([&] { return done.load() == 7; }));
}

// Runs on its own thread until the submitting thread rests on the pool's
// wait for room; then the call is known to be held back.
class BlockedSubmit {
 public:
  explicit BlockedSubmit(std::function<void()> submit)
      : thread_([this, submit = std::move(submit)] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          submit();
          done_ = true;
        }) {}
  ~BlockedSubmit() { thread_.join(); }
  bool RestsOnThePool() {
    return Eventually([&] {
      const auto call = tid_ ? testutil::BlockedCall(::getpid(), tid_) : std::nullopt;
      return done_.load() || (call && call->call == SYS_futex);
    }) && !done_.load();
  }
  bool Done() { return Eventually([&] { return done_.load(); }); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(RequestPool, QuickTasksRunWhileEverySharedThreadIsBlocked) {
  RequestPool pool({.max_threads = 3, .quick_threads = 1, .max_queued = 8});
  Gate slow;
  std::atomic<int> running{0}, slow_done{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      running.fetch_add(1);
      slow.Wait();
      slow_done.fetch_add(1);
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  // Three shared tasks hold every shared thread and three wait for one;
  // quick tasks still run, one after another on the thread kept for them.
  for (int i = 0; i < 20; ++i) {
    Gate ran;
    pool.Submit(RequestPool::Lane::kQuick, 10, [&] { ran.Open(); });
    ran.Wait();
  }
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(slow_done.load(), 0);
  EXPECT_LE(pool.threads(), 4u);
  slow.Open();
  EXPECT_TRUE(Eventually([&] { return slow_done.load() == 6; }));
}

TEST(RequestPool, QuickTasksGoBeforeWaitingSharedTasks) {
  RequestPool pool({.max_threads = 1, .quick_threads = 0, .max_queued = 8});
  Gate first;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::atomic<bool> started{false};
  pool.Submit([&] {
    started = true;
    first.Wait();
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  pool.Submit([&] { note("shared"); });
  pool.Submit(RequestPool::Lane::kQuick, 0, [&] { note("quick"); });
  first.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "shared"}));
}

TEST(RequestPool, SharedRequestBytesAreBounded) {
  RequestPool pool({.max_threads = 8, .quick_threads = 1, .max_queued = 8, .max_bytes = 100});
  Gate gate;
  std::atomic<int> done{0};
  auto held = [&] {
    gate.Wait();
    done.fetch_add(1);
  };
  pool.Submit(RequestPool::Lane::kShared, 60, held);
  {
    // 60 more would pass the bound: held back until the first ends, though
    // threads are free.
    BlockedSubmit second([&] { pool.Submit(RequestPool::Lane::kShared, 60, held); });
    ASSERT_TRUE(second.RestsOnThePool());
    // Quick tasks are not held back by the bytes of slow ones.
    Gate quick;
    pool.Submit(RequestPool::Lane::kQuick, 60, [&] { quick.Open(); });
    quick.Wait();
    gate.Open();
    EXPECT_TRUE(second.Done());
  }
  EXPECT_TRUE(Eventually([&] { return done.load() == 2; }));
  // A request above the bound is let in alone.
  Gate big;
  pool.Submit(RequestPool::Lane::kShared, 500, [&] { big.Open(); });
  big.Wait();
}

TEST(RequestPool, DestructionFinishesQueuedTasks) {
  std::atomic<int> done{0};
  {
    RequestPool pool({.max_threads = 2, .max_queued = 100, .idle_timeout = std::chrono::seconds(30)});
    for (int i = 0; i < 40; ++i) pool.Submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.fetch_add(1);
      });
  }
  EXPECT_EQ(done.load(), 40);
}

}  // namespace
}  // namespace nuvra::main
