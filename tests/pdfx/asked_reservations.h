// The memory reservations that the calls on one thread ask while an object
// of this kind lives, each granted at once: what a test of the engine
// compares with what a document should ask. Header-only.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/memory_reserve.h"

namespace nuvra::pdfx::testing {

class AskedReservations {
 public:
  AskedReservations()
      : scope_([this](int64_t bytes) -> Result<imaging::MemoryHold> {
          asked_.push_back(bytes);
          return imaging::MemoryHold();
        }) {}
  AskedReservations(const AskedReservations&) = delete;
  AskedReservations& operator=(const AskedReservations&) = delete;

  // In the order asked.
  const std::vector<int64_t>& asked() const { return asked_; }

 private:
  std::vector<int64_t> asked_;
  imaging::MemoryReserveScope scope_;
};

}  // namespace nuvra::pdfx::testing
