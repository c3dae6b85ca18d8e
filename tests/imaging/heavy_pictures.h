// Test files that are small on disk and large once decoded, for tests that
// measure what reading them holds.
#pragma once

#include <string>

namespace nuvra::imaging::testing {

// A black 8-bit RGB PNG of the size, compressed as far as zlib goes:
// BlankPng(16384, 16384) is about 800 KB and decodes to 1 GiB of RGBA.
std::string BlankPng(int width, int height);

// A Photoshop document (version 1) of the size, RGB with 4 channels of 16
// bits (the fourth opaque alpha), whose composite is PackBits-compressed:
// six bands from top to bottom, each with a left and a right colour, every
// 16-bit sample with equal high and low bytes. 8000 × 6000 takes about 6 MB.
std::string Psd16Rgba(int width, int height);

// A one-bit grey PNG of the size, compressed as far as zlib goes: black,
// with white marks in the first 257 rows of every band of 65,536 rows (a
// line across, a diagonal stroke 8 pixels wide moving 2 pixels a row from the
// top left, a 128 × 128 square from the middle). TallOneBitPng(512, 524287)
// is about 36 KB and decodes to 1 GiB of RGBA.
std::string TallOneBitPng(int width, int height);

// A progressive CMYK JPEG claiming the size whose only scan is empty: about
// 150 bytes. EmptyProgressiveJpeg(16384, 16384) claims 16,777,216 blocks,
// 2 GiB of coefficients.
std::string EmptyProgressiveJpeg(int width, int height);

// A real 1800 × 1350 picture written with `scans` progressive scans (4 to
// 2080: a DC scan, then spectral bands, then one coefficient a band with
// successive approximation refinements): ManyScansJpeg(900) is about 850 KB.
std::string ManyScansJpeg(int scans);

}  // namespace nuvra::imaging::testing
