// A memory reserve scope's functions for tests: every ask of the one-part
// and the two-part function, what each part holds, and a switch to refuse.
// Header-only.
#pragma once

#include <cstdint>

#include "imaging/memory_reserve.h"

namespace nuvra::imaging::testing {

// Every ask of a scope's two reserve functions, and what each part holds.
struct Asks {
  int single = 0;  // asks of the one-part function
  int parts = 0;   // asks of the two-part function
  int64_t kept_asked = 0, passing_asked = 0;
  int64_t kept_held = 0, passing_held = 0;
  bool refuse = false;

  MemoryHold Hold(int64_t& held, int64_t bytes) {
    held += bytes;
    return MemoryHold(static_cast<void*>(nullptr), [&held, bytes](void*) { held -= bytes; });
  }
  ReserveFunction Single() {
    return [this](int64_t) -> Result<MemoryHold> {
      ++single;
      return MemoryHold();
    };
  }
  ReservePartsFunction Parts() {
    return [this](int64_t kept, int64_t passing) -> Result<DecodeHolds> {
      ++parts;
      if (refuse) return Fail(Error("no memory for you"));
      kept_asked = kept;
      passing_asked = passing;
      return DecodeHolds{Hold(kept_held, kept), Hold(passing_held, passing)};
    };
  }
};

}  // namespace nuvra::imaging::testing
