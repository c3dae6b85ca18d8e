// The bitmap reader's fuzz body, shared by the libFuzzer target and the
// ordinary test that runs it over damaged fixtures and hostile streams.
#pragma once

#include <cstdint>
#include <span>

#include "imaging/bmp.h"
#include "imaging/decode.h"
#include "imaging/memory_reserve.h"
#include "imaging/rows.h"

namespace nuvra::imaging::testing {

// A few bytes of runs may claim a picture of up to kMaxDecodePixels. Such
// claims past the smallest reservation are decoded as every caller decodes
// them, under a reservation that refuses, so the fuzzer neither allocates
// gigabytes nor misses a raster allocated without being reserved.
inline constexpr int64_t kFuzzWholePixels = kSmallestReservation / 4;

inline void FuzzBmp(std::span<const uint8_t> bytes) {
  auto size = ReadBmpSize(bytes);
  if (size && size->width * size->height > kFuzzWholePixels) {
    if (!SniffBrand(bytes).empty()) return;  // DecodeRows would take it for HEIC or AVIF
    struct NoRows : RowSink {
      Status Start(int, int) override { __builtin_trap(); }
      void Row(int, const uint8_t*) override { __builtin_trap(); }
    } sink;
    MemoryReserveScope scope([](int64_t) -> Result<MemoryHold> { return Fail(Error("refused")); });
    if (DecodeRows(bytes, 0, sink)) __builtin_trap();
    return;
  }
  auto img = DecodeBmp(bytes);
  if (img && size) {
    // A decoded bitmap has exactly its declared size.
    if (img->width != size->width || img->height != size->height ||
        img->pix.size() != static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * 4) {
      __builtin_trap();
    }
  }
}

}  // namespace nuvra::imaging::testing
