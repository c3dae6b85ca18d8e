// Memory reserved before a picture is decoded whole.
//
// Where a reduced copy is wanted (a thumbnail, a perceptual hash, the
// picture given to text recognition), pictures are decoded row by row into
// it; the codecs and layouts that cannot hand rows over (BMP, WebP, HEIC,
// AVIF, interlaced PNG and GIF, turned JPEGs, ...) decode whole, and first
// reserve that memory through the reserve function of the thread's scope.
// The indexing worker opens one for each file, which adds the decode to the
// file's own reservation in its memory budget, so that the whole decodes of
// several large pictures wait their turn instead of running side by side.
// Without a scope nothing is reserved.
//
// A scope belongs to the thread that opened it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "apperr/error.h"

namespace nuvra::imaging {

// A reservation, given back when its last copy is destroyed (an empty one
// when the reserve function keeps the bytes itself).
using MemoryHold = std::shared_ptr<void>;

// Reserves bytes, waiting while they do not fit; an error when it cannot.
using ReserveFunction = std::function<Result<MemoryHold>(int64_t bytes)>;

// Below this a decode is within the slack the process keeps anyway and
// reserves nothing: 2048 × 2048 pixels.
inline constexpr int64_t kSmallestReservation = int64_t{16} << 20;

// Whether the decodes on this thread should give up: the file they serve
// was cancelled or ran out of time.
using StopFunction = std::function<bool()>;

// For the decodes on this thread while it lives, the reserve function and
// the stop test. Scopes nest; the innermost is used.
class MemoryReserveScope {
 public:
  explicit MemoryReserveScope(ReserveFunction reserve, StopFunction stop = {});
  ~MemoryReserveScope();
  MemoryReserveScope(const MemoryReserveScope&) = delete;
  MemoryReserveScope& operator=(const MemoryReserveScope&) = delete;

 private:
  friend Result<MemoryHold> ReserveMemory(int64_t bytes);
  friend bool DecodeShouldStop();
  ReserveFunction reserve_;
  StopFunction stop_;
  MemoryReserveScope* outer_;
};

// Reserves bytes through this thread's innermost scope. Without one, or for
// fewer than kSmallestReservation bytes, an empty hold at once.
Result<MemoryHold> ReserveMemory(int64_t bytes);

// Whether this thread's innermost scope says to stop; false without one.
// Long decodes (a progressive JPEG's scans, say) ask between steps.
bool DecodeShouldStop();

}  // namespace nuvra::imaging
