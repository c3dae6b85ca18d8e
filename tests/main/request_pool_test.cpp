#include "main/request_pool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::main {
namespace {

// How long any wait of these tests may last: far longer than any of them
// takes on a busy machine, so that only a fault reaches it.
constexpr auto kBound = std::chrono::seconds(60);

// A gate that tasks (or the test) wait on until it is opened.
class Gate {
 public:
  explicit Gate(std::string what) : what_(std::move(what)) {}
  // False when the gate was not opened within the bound: the test fails and
  // the gate opens, so that every wait on it ends instead of hanging.
  bool Wait() {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kBound, [&] { return open_; })) return true;
    open_ = true;
    cv_.notify_all();
    lock.unlock();
    ADD_FAILURE() << what_ << " was not opened within 60 s";
    return false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens a gate when the test's scope ends, a failed assertion included, so
// that the pool's destructor finds the tasks behind it free to finish.
class OpenAtEnd {
 public:
  explicit OpenAtEnd(Gate& gate) : gate_(gate) {}
  ~OpenAtEnd() { gate_.Open(); }
  OpenAtEnd(const OpenAtEnd&) = delete;
  OpenAtEnd& operator=(const OpenAtEnd&) = delete;

 private:
  Gate& gate_;
};

// Waits up to the bound for work running on another thread. Work still
// blocked then uses the pool and the gates on the test's stack, so the test
// can neither go on nor return: the run ends here with the message instead
// of hanging.
void AwaitOrEnd(const std::shared_future<void>& work, std::string_view what) {
  if (work.wait_for(kBound) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end within 60 s";
  std::fflush(stdout);
  std::abort();
}

bool Eventually(const std::function<bool()>& pred) { return testutil::PollUntil(pred, kBound); }

// Runs a submission on its own thread, so that the test can see the call
// held back on the pool's wait for room, and then let go.
class SubmitOnAThread {
 public:
  explicit SubmitOnAThread(std::function<void()> submit) {
    auto returned = std::make_shared<std::promise<void>>();
    returned_ = returned->get_future().share();
    thread_ = std::thread([this, returned, submit = std::move(submit)] {
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      submit();
      returned->set_value();
    });
  }
  ~SubmitOnAThread() {
    AwaitOrEnd(returned_, "a submission held back by the pool");
    thread_.join();
  }
  // The submitting thread comes to rest in a wait (the pool's wait for
  // room) without the call returning.
  bool RestsOnThePool() {
    return Eventually([&] {
      const auto call = tid_ ? testutil::BlockedCall(::getpid(), tid_) : std::nullopt;
      return Returned() || (call && call->call == SYS_futex);
    }) && !Returned();
  }
  bool Returned() const { return returned_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits up to the bound for the call to return.
  bool ReturnsWithinTheBound() const { return returned_.wait_for(kBound) == std::future_status::ready; }

 private:
  std::atomic<pid_t> tid_{0};
  std::shared_future<void> returned_;
  std::thread thread_;
};

TEST(RequestPool, ASlowTaskDoesNotHoldUpTheOthers) {
  Gate slow("the slow task's gate");
  RequestPool pool({.max_threads = 8, .max_queued = 16, .idle_timeout = std::chrono::seconds(30)});
  const OpenAtEnd open_slow(slow);
  std::atomic<int> fast_done{0};
  pool.Submit([&] { slow.Wait(); });
  for (int i = 0; i < 20; ++i) pool.Submit([&] { fast_done.fetch_add(1); });
  EXPECT_TRUE(Eventually([&] { return fast_done.load() == 20; })) << fast_done.load() << " of 20 fast tasks ran";
}

TEST(RequestPool, ThreadsNeverExceedTheLimitAndTheQueueHoldsTheRest) {
  Gate gate("the tasks' gate");
  RequestPool pool({.max_threads = 4, .max_queued = 100, .idle_timeout = std::chrono::seconds(30)});
  const OpenAtEnd open_gate(gate);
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
  EXPECT_TRUE(Eventually([&] { return running.load() == 4; })) << running.load() << " running";
  EXPECT_EQ(pool.threads(), 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return done.load() == 50; })) << done.load() << " of 50 done";
  EXPECT_EQ(most.load(), 4);
}

TEST(RequestPool, SubmitWaitsWhileTheQueueIsFull) {
  Gate gate("the queued tasks' gate");
  RequestPool pool({.max_threads = 1, .max_queued = 2, .idle_timeout = std::chrono::seconds(30)});
  const OpenAtEnd open_gate(gate);
  for (int i = 0; i < 3; ++i) pool.Submit([&] { gate.Wait(); });  // one runs, two wait
  SubmitOnAThread fourth([&] { pool.Submit([] {}); });
  EXPECT_TRUE(fourth.RestsOnThePool()) << "the submission into a full queue was not held back";
  gate.Open();
  EXPECT_TRUE(fourth.ReturnsWithinTheBound()) << "the submission was not let in once the queue had room";
}

TEST(RequestPool, IdleThreadsEndAndNewOnesStartWhenNeeded) {
  Gate gate("the tasks' gate");
  RequestPool pool({.max_threads = 8, .max_queued = 16, .idle_timeout = std::chrono::milliseconds(50)});
  const OpenAtEnd open_gate(gate);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) pool.Submit([&] { gate.Wait(); done.fetch_add(1); });
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 6; })) << pool.threads() << " threads";
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; })) << pool.threads() << " threads stay";
  pool.Submit([&] { done.fetch_add(1); });
  EXPECT_TRUE(Eventually([&] { return done.load() == 7; })) << done.load() << " of 7 done";
}

TEST(RequestPool, QuickTasksRunWhileEverySharedThreadIsBlocked) {
  Gate slow("the shared tasks' gate");
  RequestPool pool({.max_threads = 3, .quick_threads = 1, .max_queued = 8});
  const OpenAtEnd open_slow(slow);
  std::atomic<int> running{0}, slow_done{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      running.fetch_add(1);
      slow.Wait();
      slow_done.fetch_add(1);
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; })) << running.load() << " running";
  // Three shared tasks hold every shared thread and three wait for one;
  // quick tasks still run, one after another on the thread kept for them.
  for (int i = 0; i < 20; ++i) {
    // Shared with the task, which may run after a failed wait has ended the test.
    auto ran = std::make_shared<Gate>("quick task " + std::to_string(i));
    pool.Submit(RequestPool::Lane::kQuick, 10, [ran] { ran->Open(); });
    ASSERT_TRUE(ran->Wait());
  }
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(slow_done.load(), 0);
  EXPECT_LE(pool.threads(), 4u);
  slow.Open();
  EXPECT_TRUE(Eventually([&] { return slow_done.load() == 6; })) << slow_done.load() << " of 6 done";
}

TEST(RequestPool, QuickTasksGoBeforeWaitingSharedTasks) {
  Gate first("the first task's gate");
  std::mutex mu;
  std::vector<std::string> order;
  RequestPool pool({.max_threads = 1, .quick_threads = 0, .max_queued = 8});
  const OpenAtEnd open_first(first);
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::atomic<bool> started{false};
  pool.Submit([&] {
    started = true;
    first.Wait();
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); })) << "the first task never started";
  pool.Submit([&] { note("shared"); });
  pool.Submit(RequestPool::Lane::kQuick, 0, [&] { note("quick"); });
  first.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  })) << "the waiting tasks did not both run";
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "shared"}));
}

TEST(RequestPool, SharedRequestBytesAreBounded) {
  Gate gate("the held requests' gate");
  std::atomic<int> done{0};
  RequestPool pool({.max_threads = 8, .quick_threads = 1, .max_queued = 8, .max_bytes = 100});
  const OpenAtEnd open_gate(gate);
  auto held = [&] {
    gate.Wait();
    done.fetch_add(1);
  };
  pool.Submit(RequestPool::Lane::kShared, 60, held);
  {
    // 60 more would pass the bound: held back until the first ends, though
    // threads are free.
    SubmitOnAThread second([&] { pool.Submit(RequestPool::Lane::kShared, 60, held); });
    EXPECT_TRUE(second.RestsOnThePool()) << "the request past the byte bound was not held back";
    // Quick tasks are not held back by the bytes of slow ones.
    auto quick = std::make_shared<Gate>("the quick task");
    pool.Submit(RequestPool::Lane::kQuick, 60, [quick] { quick->Open(); });
    EXPECT_TRUE(quick->Wait());
    gate.Open();
    EXPECT_TRUE(second.ReturnsWithinTheBound()) << "the held-back request was not let in once the first ended";
  }
  EXPECT_TRUE(Eventually([&] { return done.load() == 2; })) << done.load() << " of 2 done";
  // A request above the bound is let in alone.
  auto big = std::make_shared<Gate>("the request above the bound");
  pool.Submit(RequestPool::Lane::kShared, 500, [big] { big->Open(); });
  EXPECT_TRUE(big->Wait());
}

TEST(RequestPool, DestructionFinishesQueuedTasks) {
  std::atomic<int> done{0};
  // The pool lives and ends on a thread of its own, so that a destructor
  // that never returns fails the test.
  std::shared_future<void> destroyed = std::async(std::launch::async, [&] {
                                         RequestPool pool({.max_threads = 2,
                                                           .max_queued = 100,
                                                           .idle_timeout = std::chrono::seconds(30)});
                                         for (int i = 0; i < 40; ++i) {
                                           pool.Submit([&] {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                             done.fetch_add(1);
                                           });
                                         }
                                       }).share();
  AwaitOrEnd(destroyed, "the pool's destruction");
  EXPECT_EQ(done.load(), 40);
}

}  // namespace
}  // namespace nuvra::main
