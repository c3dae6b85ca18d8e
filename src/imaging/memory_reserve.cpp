#include "imaging/memory_reserve.h"

namespace nuvra::imaging {
namespace {

thread_local MemoryReserveScope* innermost = nullptr;

}  // namespace

MemoryReserveScope::MemoryReserveScope(ReserveFunction reserve) : reserve_(std::move(reserve)), outer_(innermost) {
  innermost = this;
}

MemoryReserveScope::~MemoryReserveScope() { innermost = outer_; }

Result<MemoryHold> ReserveMemory(int64_t bytes) {
  if (bytes < kSmallestReservation || innermost == nullptr || !innermost->reserve_) return MemoryHold();
  return innermost->reserve_(bytes);
}

}  // namespace nuvra::imaging
