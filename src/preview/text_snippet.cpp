// Text-snippet thumbnails drawn with FreeType.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <memory>
#include <mutex>
#include <vector>

#include "imaging/png_encode.h"
#include "jsutil/text.h"
#include "preview/font.h"
#include "preview/thumbnail.h"

namespace nuvra::preview {
namespace {

constexpr int kMarginUnits = 16 * 64;     // 16 pixels in 1/64 pixel
constexpr int kLineStepUnits = 17 * 64;   // 17 pixels
constexpr int kFontSizeUnits = 13 * 64;   // 13 pixels at 72 dpi
constexpr int kInkLevel = 26;

// A parsed face with its own library: FreeType allows a face to be used by
// one thread at a time, and libraries are not shared between threads here.
struct Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

std::unique_ptr<Face> NewFace() {
  auto f = std::make_unique<Face>();
  if (FT_Init_FreeType(&f->library) != 0) return nullptr;
  const std::string_view font = SnippetFont();
  if (FT_New_Memory_Face(f->library, reinterpret_cast<const FT_Byte*>(font.data()), static_cast<FT_Long>(font.size()),
                         0, &f->face) != 0) {
    return nullptr;
  }
  if (FT_Set_Char_Size(f->face, 0, kFontSizeUnits, 72, 72) != 0) return nullptr;
  return f;
}

// Faces not in use; a render takes one (or parses a new one) and gives it back.
class FacePool {
 public:
  std::unique_ptr<Face> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto f = std::move(idle_.back());
        idle_.pop_back();
        return f;
      }
    }
    return NewFace();
  }
  void Give(std::unique_ptr<Face> f) {
    if (f == nullptr) return;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(f));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Face>> idle_;
};

FacePool& Pool() {
  static FacePool* pool = new FacePool();  // lives as long as the process
  return *pool;
}

// The code points of valid UTF-8 text.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + static_cast<size_t>(n) > s.size()) break;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

void DrawGlyph(std::vector<uint8_t>& canvas, const FT_Bitmap& bitmap, int left, int top) {
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const int y = top + static_cast<int>(row);
    if (y < 0 || y >= kSnippetHeight) continue;
    const unsigned char* src = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
    for (unsigned col = 0; col < bitmap.width; ++col) {
      const int x = left + static_cast<int>(col);
      if (x < 0 || x >= kSnippetWidth) continue;
      const int coverage = src[col];
      if (coverage == 0) continue;
      uint8_t& dst = canvas[static_cast<size_t>(y) * kSnippetWidth + static_cast<size_t>(x)];
      dst = static_cast<uint8_t>((dst * (255 - coverage) + kInkLevel * coverage + 127) / 255);
    }
  }
}

void DrawPieces(std::vector<uint8_t>& canvas, FT_Face face, const std::vector<std::string>& pieces) {
  const FT_Pos ascent = face->size->metrics.ascender;
  for (size_t i = 0; i < pieces.size(); ++i) {
    FT_Pos pen_x = kMarginUnits;
    const FT_Pos baseline = kMarginUnits + kLineStepUnits * static_cast<FT_Pos>(i) + ascent;
    for (char32_t cp : CodePoints(pieces[i])) {
      if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) continue;
      const FT_GlyphSlot g = face->glyph;
      if (g->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        DrawGlyph(canvas, g->bitmap, static_cast<int>((pen_x + 32) >> 6) + g->bitmap_left,
                  static_cast<int>((baseline + 32) >> 6) - g->bitmap_top);
      }
      pen_x += g->advance.x;
      if ((pen_x >> 6) > kSnippetWidth) break;
    }
  }
}

}  // namespace

::nuvra::Result<std::vector<std::string>> SnippetPieces(std::string_view bytes) {
  const std::string text = jsutil::DecodeUTF8(bytes.substr(0, std::min<size_t>(bytes.size(), kSnippetMaxBytes)));
  if (jsutil::TrimJS(text).empty()) return Fail(Error("File is empty"));
  std::vector<std::string> pieces;
  size_t start = 0;
  while (pieces.size() < kSnippetMaxPieces) {
    size_t end = text.find_first_of("\r\n", start);
    const std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    const auto units = static_cast<int64_t>(jsutil::Len(line));
    if (units == 0) pieces.emplace_back();
    for (int64_t k = 0; k < units && pieces.size() < kSnippetMaxPieces; k += kSnippetPieceUnits) {
      pieces.push_back(jsutil::Slice(line, k, k + kSnippetPieceUnits));
    }
    if (end == std::string::npos) break;
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  for (std::string& piece : pieces) {
    std::string expanded;
    for (char c : piece) {
      if (c == '\t') {
        expanded += "    ";
      } else {
        expanded += c;
      }
    }
    piece = std::move(expanded);
  }
  return pieces;
}

::nuvra::Result<std::string> RenderTextSnippet(std::string_view bytes) {
  auto pieces = SnippetPieces(bytes);
  if (!pieces) return Fail(pieces.error());
  std::vector<uint8_t> gray(static_cast<size_t>(kSnippetWidth) * kSnippetHeight, 255);
  // An unreadable font leaves the page blank rather than failing the file.
  if (auto face = Pool().Take()) {
    DrawPieces(gray, face->face, *pieces);
    Pool().Give(std::move(face));
  }
  std::vector<uint8_t> rgba(gray.size() * 4);
  for (size_t i = 0; i < gray.size(); ++i) {
    rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = gray[i];
    rgba[4 * i + 3] = 255;
  }
  return imaging::EncodePNG(rgba, kSnippetWidth, kSnippetHeight);
}

}  // namespace nuvra::preview
