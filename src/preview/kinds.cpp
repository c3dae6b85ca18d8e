#include "preview/kinds.h"

#include <array>
#include <utility>

namespace nuvra::preview {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kPlaceholders{{
    {"solidworks", "solidworks.png"},
    {"fusion360", "fusion360.png"},
    {"freecad", "freecad.png"},
    {"drawing", "drawing.png"},
    {"step", "cad-generic.png"},
    {"iges", "cad-generic.png"},
    {"obj", "cad-generic.png"},
    {"stl", "cad-generic.png"},
    {"3mf", "cad-generic.png"},
    {"gcode", "cad-generic.png"},
    {"altium", "altium.png"},
    {"kicad", "kicad.png"},
    {"pdf", "pdf.png"},
    {"word", "word.png"},
    {"excel", "excel.png"},
    {"powerpoint", "powerpoint.png"},
    {"google_doc", "google-doc.png"},
    {"latex", "latex.png"},
    {"plaintext", "plaintext.png"},
    {"video", "video.png"},
    {"audio", "audio.png"},
    {"image", "image.png"},
    {"photoshop", "photoshop.png"},
    {"illustrator", "illustrator.png"},
    {"indesign", "indesign.png"},
    {"svg", "svg.png"},
    {"premiere", "premiere.png"},
    {"after_effects", "after-effects.png"},
    {"resolve", "resolve.png"},
    {"final_cut", "final-cut.png"},
    {"code", "code.png"},
    {"notebook", "notebook.png"},
    {"statistical_data", "data-generic.png"},
    {"business_intelligence", "data-generic.png"},
    {"archive", "archive.png"},
    {"installer", "installer.png"},
    {"font", "font.png"},
    {"unknown", "unknown.png"},
}};

bool At(std::string_view bytes, size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && bytes.substr(offset, what.size()) == what;
}

}  // namespace

std::string_view PlaceholderName(std::string_view file_type) {
  for (const auto& [type, name] : kPlaceholders) {
    if (type == file_type) return name;
  }
  return "unknown.png";
}

std::string PlaceholderURL(std::string_view file_type) {
  return "/assets/placeholders/" + std::string(PlaceholderName(file_type));
}

std::string_view SniffExtension(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.size() >= 8 && At(bytes, 4, "ftyp")) {
    if (bytes.size() < 12) return ".mp4";
    const std::string_view brand = bytes.substr(8, 4);
    for (std::string_view heif : {"heic"sv, "heix"sv, "hevc"sv, "heim"sv, "heis"sv, "mif1"sv, "msf1"sv}) {
      if (brand == heif) return ".heic";
    }
    if (brand == "avif") return ".avif";
    if (brand == "qt  ") return ".mov";
    if (brand.starts_with("M4A")) return ".m4a";
    return ".mp4";
  }
  if (At(bytes, 0, "II\x2a\x00"sv) || At(bytes, 0, "MM\x00\x2a"sv)) return ".tiff";
  if (At(bytes, 0, "RIFF") && At(bytes, 8, "AVI ")) return ".avi";
  if (At(bytes, 0, "RIFF") && At(bytes, 8, "WEBP")) return ".webp";
  if (At(bytes, 0, "\x1a\x45\xdf\xa3")) return ".mkv";
  if (At(bytes, 0, "\xff\xd8\xff")) return ".jpg";
  if (At(bytes, 1, "PNG")) return ".png";
  return "";
}

}  // namespace nuvra::preview
