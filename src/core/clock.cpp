#include "core/clock.h"

#include <algorithm>

namespace nuvra::core {

namespace {

// Sleeps are cut into pieces of at most this, so that a change of the wall
// clock is noticed within it.
constexpr std::chrono::minutes kLongestSleep{1};

class SystemLoopClockImpl final : public LoopClock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const base::Context& ctx, TimePoint t) const override {
    for (TimePoint now = Now(); now < t; now = Now()) {
      const auto left = std::chrono::duration_cast<base::Context::Clock::duration>(t - now);
      if (!ctx.SleepFor(std::min<base::Context::Clock::duration>(left, kLongestSleep))) return false;
    }
    return !ctx.Done();
  }
};

}  // namespace

std::shared_ptr<LoopClock> SystemLoopClock() {
  static const std::shared_ptr<LoopClock> clock = std::make_shared<SystemLoopClockImpl>();
  return clock;
}

}  // namespace nuvra::core
