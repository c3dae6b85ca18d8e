// Photoshop documents, version 1 (PSD) and 2 (PSB, with 8-byte section
// lengths), read from a buffer that holds the whole file.
//
// ReadPSD walks the sections the way Photoshop writes them, validating the
// signatures it meets (re-synchronising over up to 4 stray bytes), and
// returns the size, colour mode and layer names together with what the
// composite needs; it keeps nothing of the image resources or the layers'
// pixels. ReadPSDComposite renders the merged image (raw or PackBits) to
// 8-bit straight RGBA. A composite whose declared size is above 16,384 ×
// 16,384 pixels, or whose packed rows could not expand to the declared size,
// is refused before any plane is allocated.
//
// Pure functions: any number of threads may read documents at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"

namespace nuvra::media {

struct PSD {
  int Width = 0;
  int Height = 0;
  int ColorMode = 0;                    // 0 bitmap, 1 grayscale, 2 indexed, 3 RGB
  std::vector<std::string> LayerNames;  // non-empty names, a group before its members
  // What the composite needs.
  int channels = 0;
  int bits = 0;
  bool large = false;        // version 2 (PSB)
  bool globalAlpha = false;  // the layer count was stored negative
  std::string palette;       // 768 bytes of an indexed document, else empty
  int64_t imageData = 0;     // offset of the image-data section
};

// A composite: width × height pixels, red, green, blue, alpha, not
// premultiplied.
struct PSDImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The largest composite rendered, in pixels.
inline constexpr int64_t kMaxPSDCompositePixels = int64_t{16384} * 16384;

// The document's record, or the reader's rejection (its message names what
// is wrong, e.g. "Invalid PSD file version: 3").
Result<PSD> ReadPSD(std::string_view bytes);

// The merged image; ReadPSD's rejection is passed on unchanged.
Result<PSDImage> ReadPSDComposite(std::string_view bytes);

}  // namespace nuvra::media
