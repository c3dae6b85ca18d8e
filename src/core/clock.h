// The wall clock as the services read it, so tests can set the time.
// A WallClock is called from any thread; the default reads the system clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace nuvra::core {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline WallClock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// A wall clock that background loops also wait on, so that tests can move
// the time on and see the loops wake. Implementations are thread-safe.
class LoopClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~LoopClock() = default;
  virtual TimePoint Now() const = 0;
  // Returns true once Now() has reached t, false as soon as ctx ends first.
  virtual bool SleepUntil(const base::Context& ctx, TimePoint t) const = 0;
};

// The system clock. Its sleeps look at the time again when they wake, so a
// clock set forward (or a machine that slept) shortens them.
std::shared_ptr<LoopClock> SystemLoopClock();

}  // namespace nuvra::core
