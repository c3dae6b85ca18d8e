/*
 * Copies each pixel's 4 bytes into a new raster at the place the Exif orientation maps it to.
 */
#include "imaging/orient.h"

#include <cstring>

namespace nuvra::imaging {

Image Orient(Image img, int o) {
  if (o < 2 || o > 8) return img;
  const int w = img.width, h = img.height;
  // Orientations 5 to 8 swap the axes. With orientation 6, a 4 × 2 picture becomes 2 × 4, and
  // pixel (0, 0) goes to (1, 0).
  Image out = o >= 5 ? Image::Make(h, w) : Image::Make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int X = 0, Y = 0;
      switch (o) {
        case 2: X = w - 1 - x; Y = y; break;
        case 3: X = w - 1 - x; Y = h - 1 - y; break;
        case 4: X = x; Y = h - 1 - y; break;
        case 5: X = y; Y = x; break;
        case 6: X = h - 1 - y; Y = x; break;
        case 7: X = h - 1 - y; Y = w - 1 - x; break;
        default: X = y; Y = w - 1 - x; break;
      }
      std::memcpy(out.At(X, Y), img.At(x, y), 4);
    }
  }
  return out;
}

}  // namespace nuvra::imaging
