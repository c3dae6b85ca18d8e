// The Photoshop reader's fuzz body, shared by the libFuzzer target and the
// ordinary test that runs it over damaged fixtures.
#pragma once

#include <string_view>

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
}

}  // namespace nuvra::media::testing
