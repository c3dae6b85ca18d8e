// The bitmap reader's fuzz body, shared by the libFuzzer target and the
// ordinary test that runs it over damaged fixtures.
#pragma once

#include <cstdint>
#include <span>

#include "imaging/bmp.h"

namespace nuvra::imaging::testing {

inline void FuzzBmp(std::span<const uint8_t> bytes) {
  auto size = ReadBmpSize(bytes);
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
