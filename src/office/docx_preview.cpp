/*
 * Renders a Word document as a preview by wrapping DocxToHTML's fragment in an article element,
 * embedding pictures as data URLs while their combined base64 size stays within kWordPictureBudget
 * and their type is a listed raster format.
 */
#include "office/docx_preview.h"

#include <re2/re2.h>

#include "office/docx_html.h"

namespace nuvra::office {

Result<Preview> RenderWord(std::string_view data) {
  static const RE2 kEmbeddable("^image/(png|jpe?g|gif|webp|bmp)$");
  size_t total = 0;
  bool truncated = false;
  auto image = [&](std::string_view content_type, std::string_view base64) -> std::string {
    // A refused picture still counts, so later ones are refused too once the
    // budget is passed.
    total += base64.size();
    // A refused picture gets an empty src and marks the preview truncated.
    if (total > kWordPictureBudget || !RE2::FullMatch(content_type, kEmbeddable)) {
      truncated = true;
      return "";
    }
    std::string src = "data:";
    src += content_type;
    src += ";base64,";
    src += base64;
    return src;
  };
  auto html = DocxToHTML(data, image);
  if (!html) return std::unexpected(html.error());
  Preview preview;
  preview.kind = "word";
  preview.html = "<article class=\"doc\">" + *html + "</article>";
  preview.truncated = truncated;
  return preview;
}

}  // namespace nuvra::office
