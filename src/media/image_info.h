// The photo-metadata reader: pixel size, camera, lens, author, dates with
// their offsets, GPS position and time, and colour space of JPEG, PNG, GIF,
// BMP, WebP, HEIF/HEIC/AVIF, Canon CR3, Fujifilm RAF and TIFF-based files,
// from their headers, EXIF and XMP. Also the largest embedded JPEG preview
// of a raw photo.
//
// Works on the whole file in memory, owned by the caller; never reads
// outside it. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::media {

// Texts are UTF-8 and empty when the file does not supply them. Every text
// keeps the first non-empty value found: the format's own data and its EXIF
// in file order first, then XMP.
struct ImageInfo {
  int64_t width = 0;
  int64_t height = 0;
  std::string make;
  std::string model;
  std::string lens_model;
  std::string artist;
  std::string copyright;
  std::string date_time_original;  // EXIF form "YYYY:MM:DD hh:mm:ss"; from XMP as written with "T"
  std::string create_date;
  std::string offset_time;
  std::string offset_time_original;
  std::string offset_time_digitized;
  std::string gps_date_time;  // GPS date stamp, a blank, hh:mm:ss
  std::optional<double> gps_latitude;   // decimal degrees, south negative
  std::optional<double> gps_longitude;  // decimal degrees, west negative
  std::string color_space;
  int64_t exif_width = 0;  // PixelXDimension, used only when nothing else gave a size
  int64_t exif_height = 0;
};

// The record of a picture; the error "unrecognized image format" only when
// the bytes match no known format and are not a TIFF structure.
Result<ImageInfo> ReadImageInfo(std::string_view bytes);

// The largest embedded JPEG preview of a raw photo (a view into bytes), or
// empty.
std::string_view EmbeddedJPEG(std::string_view bytes);

}  // namespace nuvra::media
