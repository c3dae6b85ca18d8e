// ManualClock: a LoopClock for tests whose time moves only when the test
// moves it. Loops asleep on it wake when the time reaches their deadline;
// the test can wait until a loop sleeps towards a given time, so it never
// has to guess how fast a thread runs. Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "core/clock.h"

namespace nuvra::core::testing {

class ManualClock : public LoopClock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  bool SleepUntil(const base::Context& ctx, TimePoint t) const override {
    std::unique_lock<std::mutex> lock(mu_);
    sleepers_.push_back(t);
    changed_.notify_all();
    const bool reached = ctx.Wait(lock, changed_, [&] { return now_ >= t; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), t));
    changed_.notify_all();
    return reached && !ctx.Done();
  }

  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    changed_.notify_all();
  }
  void Set(TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
    changed_.notify_all();
  }

  // Waits (at most 30 s) until some loop sleeps until exactly t.
  bool WaitForSleeper(TimePoint t) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(sleepers_.begin(), sleepers_.end(), t) != sleepers_.end();
    });
  }

  // The deadlines loops are asleep towards now.
  std::vector<TimePoint> Sleepers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleepers_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  mutable std::vector<TimePoint> sleepers_;
};

}  // namespace nuvra::core::testing
