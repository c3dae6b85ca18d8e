/*
 * Checks two lookups. PlaceholderName maps file types to placeholder images, with unknown and
 * empty types falling to unknown.png. SniffExtension guesses an extension from a file's leading
 * bytes, and unrecognised bytes give an empty result.
 */
#include "preview/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra::preview {
namespace {

TEST(PlaceholderTest, NamesByFileType) {
  // Several types share one generic image, such as the CAD and data families. Some named types,
  // such as certificate, still get unknown.png.
  const std::pair<const char*, const char*> cases[] = {
      {"solidworks", "solidworks.png"},   {"stl", "cad-generic.png"},        {"gcode", "cad-generic.png"},
      {"google_doc", "google-doc.png"},   {"after_effects", "after-effects.png"},
      {"statistical_data", "data-generic.png"}, {"business_intelligence", "data-generic.png"},
      {"plaintext", "plaintext.png"},     {"certificate", "unknown.png"},    {"app_component", "unknown.png"},
      {"no-such-type", "unknown.png"},    {"", "unknown.png"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(PlaceholderName(type), name) << type;
  EXPECT_EQ(PlaceholderURL("video"), "/assets/placeholders/video.png");
}

TEST(SniffExtensionTest, FirstMatchingSignature) {
  using namespace std::string_literals;
  // A four-byte box size comes before "ftyp" and its brand. The heic, mif1, avif, "qt  " and "M4A
  // " brands pick their own extension; any other, missing or cut brand gives .mp4.
  const std::pair<std::string, const char*> cases[] = {
      {"\0\0\0\x18" "ftypheic"s, ".heic"},
      {"\0\0\0\x18" "ftypmif1"s, ".heic"},
      {"\0\0\0\x18" "ftypavif"s, ".avif"},
      {"\0\0\0\x18" "ftypqt  "s, ".mov"},
      {"\0\0\0\x18" "ftypM4A "s, ".m4a"},
      {"\0\0\0\x18" "ftypisom"s, ".mp4"},
      {"\0\0\0\x18" "ftyp"s, ".mp4"},  // no brand
      {"\0\0\0\x18" "ftypav"s, ".mp4"},  // cut brand
      {"II*\0rest"s, ".tiff"},
      {"MM\0*rest"s, ".tiff"},
      {"RIFF\0\0\0\0AVI LIST"s, ".avi"},
      {"RIFF\0\0\0\0WEBPVP8 "s, ".webp"},
      {"\x1a\x45\xdf\xa3"s, ".mkv"},
      {"\xff\xd8\xff\xe0"s, ".jpg"},
      {"\x89PNG\r\n"s, ".png"},
      {"RIFF\0\0\0\0WAVE"s, ""},
      {"ftyp"s, ""},
      {""s, ""},
  };
  // The expected extension is printed on failure, since the bytes themselves may not print.
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(SniffExtension(bytes), kind) << kind;
}

}  // namespace
}  // namespace nuvra::preview
