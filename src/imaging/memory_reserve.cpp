#include "imaging/memory_reserve.h"

namespace nuvra::imaging {
namespace {

thread_local MemoryReserveScope* innermost = nullptr;

}  // namespace

MemoryReserveScope::MemoryReserveScope(ReserveFunction reserve, StopFunction stop)
    : reserve_(std::move(reserve)), stop_(std::move(stop)), outer_(innermost) {
  innermost = this;
}

MemoryReserveScope::~MemoryReserveScope() { innermost = outer_; }

Result<MemoryHold> ReserveMemory(int64_t bytes) {
  if (bytes < kSmallestReservation || innermost == nullptr || !innermost->reserve_) return MemoryHold();
  return innermost->reserve_(bytes);
}

bool DecodeShouldStop() { return innermost != nullptr && innermost->stop_ && innermost->stop_(); }

}  // namespace nuvra::imaging
