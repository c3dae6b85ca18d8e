// The real process list and processor counts under a clock that moves only
// when the code sleeps or the test says so, for tests of the budget and the
// gate on the real machine.
#pragma once

#include <functional>
#include <mutex>

#include "helpers/system_probe.h"

namespace nuvra::helpers::testing {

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

}  // namespace nuvra::helpers::testing
