// What the generator reads from a file type or from a file's first bytes:
// the front end's placeholder picture of each file type, and the content
// kind ("extension") recognised from the leading bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::preview {

// The placeholder picture's file name of a file type; "unknown.png" for a
// type the table does not name.
std::string_view PlaceholderName(std::string_view file_type);

// "/assets/placeholders/" + PlaceholderName(file_type).
std::string PlaceholderURL(std::string_view file_type);

// ".heic", ".avif", ".mov", ".m4a", ".mp4", ".tiff", ".avi", ".webp", ".mkv",
// ".jpg", ".png", or empty: the first matching signature of the leading bytes.
std::string_view SniffExtension(std::string_view bytes);

}  // namespace nuvra::preview
