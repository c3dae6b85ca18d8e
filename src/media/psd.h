// Photoshop documents, version 1 (PSD) and 2 (PSB, with 8-byte section
// lengths), read from a buffer that holds the whole file.
//
// ReadPSD walks the sections the way Photoshop writes them, validating the
// signatures it meets (re-synchronising over up to 4 stray bytes), and
// returns the size, colour mode and layer names together with what the
// composite needs; it keeps nothing of the image resources or the layers'
// pixels. ReadPSDComposite renders the merged image (raw or PackBits) to
// 8-bit straight RGBA, converting each channel as its rows are decoded. A
// composite that would take more than kMaxPSDCompositeBytes, or whose packed
// rows could not expand to the declared size, is refused before any pixel
// memory is allocated.
//
// Pure functions: any number of threads may read documents at once.
#pragma once

#include <cstdint>
#include <memory>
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

// The most a composite may take, in bytes, as PSDCompositeBytes counts it.
// The indexing worker aims to stay under 1 GiB resident and gives about half
// of that to the file contents in flight; a composite gets at most the other
// half, so one hostile document (its file and its picture) keeps the worker
// under its target. Ordinary documents are far below it: a 48-megapixel
// 16-bit RGB document counts 480 MB.
inline constexpr int64_t kMaxPSDCompositeBytes = int64_t{512} << 20;

// What the composite of a document takes: the 4-byte RGBA pixels, plus the
// bytes of every channel plane the colour mode shows (channels × bit depth),
// decoded row by row into the picture. 0 for an empty size.
int64_t PSDCompositeBytes(const PSD& psd);

// The document's record, or the reader's rejection (its message names what
// is wrong, e.g. "Invalid PSD file version: 3").
Result<PSD> ReadPSD(std::string_view bytes);

// The merged image; ReadPSD's rejection is passed on unchanged.
Result<PSDImage> ReadPSDComposite(std::string_view bytes);

// The merged image a row at a time, top to bottom, for a caller that keeps
// a reduced copy of it (a thumbnail): besides the caller's rows only one row
// of each channel is held (the planes of a 1-bit document, an eighth of a
// byte per pixel, are held whole). The pixels are ReadPSDComposite's.
class PSDCompositeRows {
 public:
  // ReadPSD's rejection or the composite's own, as ReadPSDComposite gives
  // them but without its size bound: the caller bounds what it keeps, and
  // HeldBytes says what reading the rows adds. Nothing is allocated for the
  // pixels before the first row.
  static Result<PSDCompositeRows> Open(std::string_view bytes);

  PSDCompositeRows(PSDCompositeRows&&) noexcept;
  PSDCompositeRows& operator=(PSDCompositeRows&&) noexcept;
  ~PSDCompositeRows();

  int width() const;
  int height() const;
  int64_t HeldBytes() const;
  // The bytes of channel rows that reading all rows decodes and converts:
  // a measure of the time it takes.
  int64_t ChannelBytes() const;
  // The next row: width × 4 bytes of straight RGBA. Beyond the last row,
  // nothing is written.
  void Next(uint8_t* rgba);

 private:
  friend Result<PSDImage> ReadPSDComposite(std::string_view bytes);
  struct Decoder;
  PSDCompositeRows();
  std::unique_ptr<Decoder> d_;  // holds a view of the caller's bytes
};

}  // namespace nuvra::media
