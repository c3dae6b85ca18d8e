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
// Reserving may wait (in the worker, behind other files' reservations). The
// thread keeps the time its reservations took (MemoryWaited), so that work
// with a time limit of its own, such as the recognition of a file's
// pictures, need not count waiting for memory as working.
//
// A scope belongs to the thread that opened it.
#pragma once

#include <chrono>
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

// A whole decode's reservation, in two parts given back apart: the picture
// it keeps (which may outlive the decode, see shared_decode.h) and what it
// holds only while it runs (a decoder's planes, a turned copy, ...).
struct DecodeHolds {
  MemoryHold kept;
  MemoryHold passing;
};

// Reserves kept + passing bytes with one wait, as a hold of each part.
using ReservePartsFunction = std::function<Result<DecodeHolds>(int64_t kept, int64_t passing)>;

// Below this a decode is within the slack the process keeps anyway and
// reserves nothing: 2048 × 2048 pixels.
inline constexpr int64_t kSmallestReservation = int64_t{16} << 20;

// Whether the decodes on this thread should give up: the file they serve
// was cancelled or ran out of time.
using StopFunction = std::function<bool()>;

// For the decodes on this thread while it lives, the reserve functions and
// the stop test. Scopes nest; the innermost is used. With reserve_parts a
// whole decode asks once for both its parts; without, it asks reserve once
// for each part, keeping the first while it waits for the second.
class MemoryReserveScope {
 public:
  explicit MemoryReserveScope(ReserveFunction reserve, StopFunction stop = {},
                              ReservePartsFunction reserve_parts = {});
  ~MemoryReserveScope();
  MemoryReserveScope(const MemoryReserveScope&) = delete;
  MemoryReserveScope& operator=(const MemoryReserveScope&) = delete;

 private:
  friend Result<MemoryHold> ReserveMemory(int64_t bytes);
  friend Result<DecodeHolds> ReserveDecode(int64_t kept, int64_t passing);
  friend bool DecodeShouldStop();
  ReserveFunction reserve_;
  StopFunction stop_;
  ReservePartsFunction reserve_parts_;
  MemoryReserveScope* outer_;
};

// Reserves bytes through this thread's innermost scope. Without one, or for
// fewer than kSmallestReservation bytes, an empty hold at once.
Result<MemoryHold> ReserveMemory(int64_t bytes);

// Reserves a whole decode's two parts through this thread's innermost
// scope, as one request when the scope takes parts. Without a scope, or
// when both parts together are fewer than kSmallestReservation bytes, empty
// holds at once.
Result<DecodeHolds> ReserveDecode(int64_t kept, int64_t passing);

// How long this thread's reservations have taken in all since the thread
// began (the time spent in its scopes' reserve functions, mostly waiting).
// Only differences mean something: the waits within a stretch of work.
std::chrono::steady_clock::duration MemoryWaited();

// Whether this thread's innermost scope says to stop; false without one.
// Long decodes (a progressive JPEG's scans, say) ask between steps.
bool DecodeShouldStop();

}  // namespace nuvra::imaging
