/*
 * Keeps a per-thread stack of scopes linked through outer_, with the thread-local innermost on
 * top. A constructor pushes and its destructor pops, so scopes on one thread must end in the
 * reverse order they opened. ReserveMemory, ReserveDecode and DecodeShouldStop use only the
 * innermost scope. Each reservation runs through Timed, which adds the call's duration to the
 * thread's running total.
 */
#include "imaging/memory_reserve.h"

#include <utility>

namespace nuvra::imaging {
namespace {

using Clock = std::chrono::steady_clock;

thread_local MemoryReserveScope* innermost = nullptr;
thread_local Clock::duration waited{};

// Calls reserve, adding the time it takes to this thread's waits.
template <class Fn>
auto Timed(Fn&& reserve) {
  const Clock::time_point start = Clock::now();
  auto result = std::forward<Fn>(reserve)();
  waited += Clock::now() - start;
  return result;
}

}  // namespace

MemoryReserveScope::MemoryReserveScope(ReserveFunction reserve, StopFunction stop, ReservePartsFunction reserve_parts)
    : reserve_(std::move(reserve)), stop_(std::move(stop)), reserve_parts_(std::move(reserve_parts)),
      outer_(innermost) {
  innermost = this;
}

MemoryReserveScope::~MemoryReserveScope() { innermost = outer_; }

Result<MemoryHold> ReserveMemory(int64_t bytes) {
  if (bytes < kSmallestReservation || innermost == nullptr || !innermost->reserve_) return MemoryHold();
  const ReserveFunction& reserve = innermost->reserve_;
  return Timed([&] { return reserve(bytes); });
}

Result<DecodeHolds> ReserveDecode(int64_t kept, int64_t passing) {
  if (innermost == nullptr) return DecodeHolds{};
  if (innermost->reserve_parts_) {
    // The threshold here applies to the sum, while the fallback below tests each part alone. Parts
    // of 10 MiB and 8 MiB reserve 18 MiB here, but nothing when asked for one by one.
    if (kept + passing < kSmallestReservation) return DecodeHolds{};
    const ReservePartsFunction& reserve = innermost->reserve_parts_;
    return Timed([&] { return reserve(kept, passing); });
  }
  DecodeHolds holds;
  auto kept_hold = ReserveMemory(kept);
  if (!kept_hold) return Fail(kept_hold.error());
  holds.kept = std::move(*kept_hold);
  auto passing_hold = ReserveMemory(passing);
  if (!passing_hold) return Fail(passing_hold.error());
  holds.passing = std::move(*passing_hold);
  return holds;
}

Clock::duration MemoryWaited() { return waited; }

bool DecodeShouldStop() { return innermost != nullptr && innermost->stop_ && innermost->stop_(); }

}  // namespace nuvra::imaging
