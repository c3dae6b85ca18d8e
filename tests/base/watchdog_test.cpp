#include "base/watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace nuvra::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Counts the action's runs; Await waits (bounded) for the first.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> Action() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool Await() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [this] { return count > 0; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST(Watchdog, FiresOnceWhenTheDeadlinePassesOrTheContextEnds) {
  struct Case {
    const char* name;
    bool deadline_passed;
    bool cancel_after;
    bool cancel_before;
  };
  for (const Case& c : {Case{"deadline", true, false, false}, Case{"cancel", false, true, false},
                        Case{"already ended", false, false, true}, Case{"deadline, then cancel", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background().WithCancel();
    if (c.cancel_before) ctx.Cancel();
    Runs runs;
    Watchdog dog(ctx, c.deadline_passed ? Clock::now() : Clock::now() + 1h, runs.Action());
    if (c.cancel_after) ctx.Cancel();
    ASSERT_TRUE(runs.Await());
    EXPECT_TRUE(dog.fired());
    dog.Disarm();
    EXPECT_EQ(runs.Count(), 1);
  }
}

TEST(Watchdog, DisarmedBeforeItsTimeNeverFires) {
  Context ctx = Context::Background().WithCancel();
  Runs runs;
  {
    Watchdog dog(ctx, Clock::now() + 1h, runs.Action());
    dog.Disarm();
    ctx.Cancel();  // after Disarm: too late to fire
    EXPECT_FALSE(dog.fired());
  }
  EXPECT_EQ(runs.Count(), 0);
}

}  // namespace
}  // namespace nuvra::base
