// Counts the heap this program holds: every global operator new and delete
// goes through the counter (malloc_usable_size gives the size of a block on
// release), so a test can read the peak bytes held during one call.
//
// The counter replaces the global allocation functions, so its source is
// compiled into a program of its own (it is not in the testutil library). Allocations made with malloc directly (zlib's
// windows, libzip's small records) are not counted.
#pragma once

#include <cstdint>

namespace nuvra::testutil {

// Bytes held now, through operator new.
int64_t HeapHeld();
// Starts a new peak from what is held now.
void ResetHeapPeak();
// The most held since the last ResetHeapPeak.
int64_t HeapPeak();

// The most the heap held above what it held before, while run() ran.
template <class F>
int64_t HeapPeakDuring(F&& run) {
  const int64_t before = HeapHeld();
  ResetHeapPeak();
  run();
  return HeapPeak() - before;
}

}  // namespace nuvra::testutil
