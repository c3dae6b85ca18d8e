// The 256-bit perceptual hash of a picture: a 16 × 16 average hash of
// bilinear samples, as 64 lowercase hexadecimal digits. Pictures that look
// alike differ in few bits (compared by Hamming distance).
#pragma once

#include <string>

#include "imaging/image.h"

namespace nuvra::imaging {

// Reads 1,024 pixels whatever the picture's size. An empty image hashes as
// if every sample were transparent.
std::string PerceptualHash(const Image& img);

}  // namespace nuvra::imaging
