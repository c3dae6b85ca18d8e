// Test files that are small on disk and large once decoded, for tests that
// measure what reading them holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nuvra::imaging::testing {

// A black 8-bit RGB PNG of the size, compressed as far as zlib goes:
// BlankPng(16384, 16384) is about 800 KB and decodes to 1 GiB of RGBA.
std::string BlankPng(int width, int height);
// The same with an alpha channel (colour type RGBA), every pixel transparent.
std::string BlankPng(int width, int height, bool alpha);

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

// A HEIC whose primary item is a tiles_per_side × tiles_per_side grid that
// references one shared tile_side × tile_side HEVC tile (flat grey) for
// every cell: HeicGridOfOneTile(16, 1024) is under 2 KB and a 16384 × 16384
// picture. `output_side`, when given, is the grid's output size instead of
// the tiles' extent (a 256 × 256 output over 16 × 16 tiles of 1024 decodes
// 1024 times the pixels it shows). The tile is encoded with libheif's HEVC
// encoder; throws std::runtime_error when there is none.
std::string HeicGridOfOneTile(int tiles_per_side, int tile_side, int output_side = 0);
// The same as an AVIF, its tile encoded with libavif's AV1 encoder.
std::string AvifGridOfOneTile(int tiles_per_side, int tile_side, int output_side = 0);

// A progressive CMYK JPEG claiming the size whose only scan is empty: about
// 150 bytes. EmptyProgressiveJpeg(16384, 16384) claims 16,777,216 blocks,
// 2 GiB of coefficients.
std::string EmptyProgressiveJpeg(int width, int height);

// A real 1800 × 1350 picture written with `scans` progressive scans (4 to
// 2080: a DC scan, then spectral bands, then one coefficient a band with
// successive approximation refinements): ManyScansJpeg(900) is about 850 KB.
std::string ManyScansJpeg(int scans);

// A black 8-bit RGB TIFF of the size in deflated strips of libtiff's default
// height, its directory first (right after the header, as scanners and
// cameras write it): DeflateTiff(16384, 16384) is about 1 MB and decodes to
// 1 GiB of RGBA.
std::string DeflateTiff(int width, int height);

// A width × height 8-bit RGBA TIFF, transparent black, stored as one
// deflated tile of tile × tile pixels: TiffInOneHugeTile(256, 256, 32768)
// is about 4.4 MB, and its tile 4 GiB once decoded.
std::string TiffInOneHugeTile(int width, int height, int tile);

// How a TIFF stores its picture: samples of 8 or 16 bits, RGB and then
// extra samples (the first associated alpha, the others of no stated
// meaning), interleaved or by planes, with the orientation tag given (1 to
// 8; 1 is top down, 4 bottom up).
struct TiffLayout {
  int bits = 8;
  int samples = 4;
  bool planar = false;
  int orientation = 1;
};

// The same in the layout: one deflated tile of zeros (of each plane), made
// at once whatever its size, its data a 500th of its decoded size (libtiff
// decodes it whatever that size). A 4096 × 4096 tile of 16 samples of 16
// bits is about 1 MB, and 512 MiB once decoded.
std::string TiffInOneHugeTile(int width, int height, int tile, const TiffLayout& layout);

// A TIFF in the layout whose sample s of the pixel stored at (x, y), rows
// counted in the order they are stored, is sample(x, y, s) (its low 8 bits
// for 8-bit samples), in deflated tiles of tile × tile pixels padded with
// zeros, or with tile 0 in strips of rows_per_strip rows.
std::string LaidOutTiff(int width, int height, const TiffLayout& layout, int tile, int rows_per_strip,
                        const std::function<uint16_t(int x, int y, int s)>& sample);

// An 8-bit RGB TIFF of the pixels (3 × width × height bytes, rows top to
// bottom) in deflated strips of rows_per_strip rows, its directory first.
std::string DirectoryFirstTiff(const std::vector<uint8_t>& rgb, int width, int height, int rows_per_strip);

// An 8-bit RGB TIFF of the pixels (3 × width × height bytes, rows top to
// bottom) in deflated tiles of tile × tile pixels, as scanners and GIS
// writers store small pictures in large tiles.
std::string TiledTiff(const std::vector<uint8_t>& rgb, int width, int height, int tile);

// The TIFF cut halfway through the given strip (or tile): the strips before
// it whole, none after it.
std::string CutInsideStrip(const std::string& tiff, int strip);

}  // namespace nuvra::imaging::testing
