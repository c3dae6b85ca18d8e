/*
 * Tests ToolPreparer::Once: concurrent calls with the same key share one run and its result, a
 * different key does not wait, later calls run the work again, and an exception counts as false.
 * Waiting reports how many callers are blocked behind a run of a key.
 */
#include "vendorbin/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testutil/testutil.h"

namespace nuvra::vendorbin {
namespace {

// Waits (bounded in time, however busy the machine) until pred holds.
bool Eventually(const std::function<bool()>& pred) { return testutil::PollUntil(pred); }

TEST(ToolPreparerTest, ConcurrentCallersShareOneRunAndItsResult) {
  ToolPreparer preparer;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  // Blocks until released, so thread a is still inside the run when b arrives; started tells the
  // test that a has entered.
  auto prepare = [&] {
    ++runs;
    started = true;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return true;
  };
  bool first = false, second = false;
  std::thread a([&] { first = preparer.Once("python", prepare); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::thread b([&] { second = preparer.Once("python", prepare); });
  // b must be seen waiting before the release, or it could arrive after a's run ended and start a
  // run of its own, making runs 2.
  ASSERT_TRUE(Eventually([&] { return preparer.Waiting("python") == 1; }));
  // Another key does not wait for this one.
  EXPECT_FALSE(preparer.Once("ffmpeg", [] { return false; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

// Results are not cached: a false run is followed by a fresh run that returns true. A throwing run
// returns false and leaves nobody waiting.
TEST(ToolPreparerTest, LaterCallsRunAgainAndAFaultCountsAsFalse) {
  ToolPreparer preparer;
  int runs = 0;
  EXPECT_FALSE(preparer.Once("ffmpeg", [&] {
    ++runs;
    return false;
  }));
  EXPECT_TRUE(preparer.Once("ffmpeg", [&] {
    ++runs;
    return true;
  }));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(preparer.Once("ffmpeg", []() -> bool { throw std::runtime_error("boom"); }));
  EXPECT_EQ(preparer.Waiting("ffmpeg"), 0);
}

}  // namespace
}  // namespace nuvra::vendorbin
