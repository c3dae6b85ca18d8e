// Turning and mirroring a raster by an Exif orientation (1 to 8).
#pragma once

#include "imaging/image.h"

namespace nuvra::imaging {

// Orientations 2 to 8 give a new raster (5 to 8 with width and height
// swapped); any other value returns the image unchanged.
Image Orient(Image img, int orientation);

}  // namespace nuvra::imaging
