// Memory reserved before a picture is decoded whole.
//
// Where a thumbnail or a perceptual hash is wanted, pictures are decoded row
// by row into the reduced copy; the codecs and layouts that cannot hand rows
// over (BMP, WebP, HEIC, AVIF, interlaced PNG and GIF, turned JPEGs, ...)
// decode whole, and first reserve that memory through the process's reserve
// function. The indexing worker installs its memory budget's at start, so
// that the whole decodes of several large pictures wait for each other
// instead of running side by side; elsewhere none is installed and nothing
// is reserved.
//
// Thread-safe: installing and reserving may happen on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "apperr/error.h"

namespace nuvra::imaging {

// A reservation, given back when its last copy is destroyed.
using MemoryHold = std::shared_ptr<void>;

// Reserves bytes, waiting while they do not fit; an error when it cannot.
using ReserveFunction = std::function<Result<MemoryHold>(int64_t bytes)>;

// Below this a decode is within the slack the process keeps anyway and
// reserves nothing: 2048 × 2048 pixels.
inline constexpr int64_t kSmallestReservation = int64_t{16} << 20;

// Installs the process's reserve function; an empty one removes it.
void SetMemoryReserve(ReserveFunction reserve);

// For the decodes on this thread while it lives, a reserve function used
// instead of the process's: a caller that already holds a reservation (a
// file's bytes) can have decodes add to it rather than queue beside it.
// Scopes nest; the innermost is used.
class MemoryReserveScope {
 public:
  explicit MemoryReserveScope(ReserveFunction reserve);
  ~MemoryReserveScope();
  MemoryReserveScope(const MemoryReserveScope&) = delete;
  MemoryReserveScope& operator=(const MemoryReserveScope&) = delete;

 private:
  friend Result<MemoryHold> ReserveMemory(int64_t bytes);
  ReserveFunction reserve_;
  MemoryReserveScope* outer_;
};

// Reserves bytes through this thread's scope, else the process's function.
// Without either, or for fewer than kSmallestReservation bytes, an empty
// hold at once.
Result<MemoryHold> ReserveMemory(int64_t bytes);

// The reserve function of a budget whose Reserve(ctx, bytes) returns a
// result holding a movable reservation, waiting under ctx.
template <class Budget, class Context>
ReserveFunction ReserveIn(Budget& budget, Context ctx) {
  return [&budget, ctx](int64_t bytes) -> Result<MemoryHold> {
    auto reserved = budget.Reserve(ctx, bytes);
    if (!reserved) return Fail(reserved.error());
    using Reservation = std::decay_t<decltype(*reserved)>;
    return MemoryHold(std::make_shared<Reservation>(std::move(*reserved)));
  };
}

}  // namespace nuvra::imaging
