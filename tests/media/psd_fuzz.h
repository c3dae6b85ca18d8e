// The Photoshop reader's fuzz body, shared by the libFuzzer target and the
// ordinary test that runs it over damaged fixtures.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "media/psd.h"

namespace nuvra::media::testing {

inline void FuzzPSD(std::string_view bytes) {
  auto psd = ReadPSD(bytes);
  auto img = ReadPSDComposite(bytes);
  if (img) {
    // A composite has exactly the document's size.
    if (!psd || img->width != psd->Width || img->height != psd->Height ||
        img->rgba.size() != static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * 4) {
      __builtin_trap();
    }
  }
  // Rows read one at a time open whenever the composite renders, and are its
  // rows; documents too large for a composite are read when they are small
  // enough to read quickly.
  auto rows = PSDCompositeRows::Open(bytes);
  if (img && !rows) __builtin_trap();
  if (!rows || rows->ChannelBytes() > (int64_t{16} << 20) ||
      int64_t{rows->width()} * rows->height() > (int64_t{4} << 20)) {
    return;
  }
  std::vector<uint8_t> row(static_cast<size_t>(rows->width()) * 4);
  for (int y = 0; y < rows->height(); ++y) {
    rows->Next(row.data());
    if (img && std::string_view(reinterpret_cast<const char*>(row.data()), row.size()) !=
                   std::string_view(reinterpret_cast<const char*>(img->rgba.data()) + row.size() * y, row.size())) {
      __builtin_trap();
    }
  }
}

}  // namespace nuvra::media::testing
