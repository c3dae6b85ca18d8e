#include "imaging/memory_reserve.h"

#include <mutex>

namespace nuvra::imaging {
namespace {

std::mutex mu;
std::shared_ptr<const ReserveFunction> installed;
thread_local MemoryReserveScope* innermost = nullptr;

}  // namespace

MemoryReserveScope::MemoryReserveScope(ReserveFunction reserve) : reserve_(std::move(reserve)), outer_(innermost) {
  innermost = this;
}

MemoryReserveScope::~MemoryReserveScope() { innermost = outer_; }

void SetMemoryReserve(ReserveFunction reserve) {
  auto fn = reserve ? std::make_shared<const ReserveFunction>(std::move(reserve)) : nullptr;
  std::lock_guard lock(mu);
  installed = std::move(fn);
}

Result<MemoryHold> ReserveMemory(int64_t bytes) {
  if (bytes < kSmallestReservation) return MemoryHold();
  if (innermost != nullptr && innermost->reserve_) return innermost->reserve_(bytes);
  std::shared_ptr<const ReserveFunction> fn;
  {
    std::lock_guard lock(mu);
    fn = installed;
  }
  if (!fn) return MemoryHold();
  return (*fn)(bytes);
}

}  // namespace nuvra::imaging
