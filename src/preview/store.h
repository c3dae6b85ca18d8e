// The previews directory: one flat folder of files named by content hash.
//
//   <hash>.png   the thumbnail
//   <hash>.glb   the CAD model (binary glTF)
//   <hash>.json  what was measured when the thumbnail or model was made
//                (bounding box, volume, perceptual hash), so reusing the
//                files later does not lose those figures
//   <uuid>.tmp, <uuid>.tmp.png  transient files of writes in progress
//
// Every write goes to a uniquely named temporary file first and is renamed
// into place, so readers (the api process) only ever see complete files and
// concurrent writers of one hash each leave a complete file.
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "cad/mesh.h"

namespace nuvra::preview {

// Writes bytes to "<uuid>.tmp" beside path (permissions 0644 less the
// process's umask) and renames it onto path. A failed write returns its
// error; a failed rename removes the temporary file and returns its error.
Status WriteAtomic(const std::filesystem::path& path, std::string_view bytes);

// Whether a regular file (or a link to one) is at path.
bool FileExists(const std::filesystem::path& path);

// The figures kept beside a content hash's previews.
struct Facts {
  std::optional<cad::BoundingBox> bounding_box;
  std::optional<double> volume;  // finite when present
  std::string perceptual_hash;   // empty when none
};

// {"boundingBox": {...}, "volume": n, "perceptualHash": "..."} with the
// members that are present.
std::string FactsJSON(const Facts& facts);
// The figures of FactsJSON's text; members that are missing or malformed
// are left out, so a damaged file only loses figures.
Facts ParseFacts(std::string_view json);

// Reads the figures file at path; empty figures when it is missing or
// unreadable.
Facts ReadFacts(const std::filesystem::path& path);

}  // namespace nuvra::preview
