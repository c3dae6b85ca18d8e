/*
 * Embeds the font file named by the build's NUVRA_PREVIEW_FONT into read-only data, along with a
 * two-address table marking its start and end, which SnippetFont turns into a view.
 */
#include "preview/font.h"

// The font file is assembled into read-only data; the build names it.
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    "nuvra_preview_font_begin:\n"
    ".incbin \"" NUVRA_PREVIEW_FONT "\"\n"
    "nuvra_preview_font_end:\n"
    ".byte 0\n"
    ".popsection\n"
    ".pushsection .data.rel.ro\n"
    ".balign 8\n"
    "nuvra_preview_font_range:\n"
    ".quad nuvra_preview_font_begin\n"
    ".quad nuvra_preview_font_end\n"
    ".popsection\n");

extern "C" const char* const nuvra_preview_font_range[2] __asm__("nuvra_preview_font_range");

namespace nuvra::preview {

std::string_view SnippetFont() {
  // The length stops at the end label, so the zero byte placed after it is not part of the view.
  return std::string_view(nuvra_preview_font_range[0],
                          static_cast<size_t>(nuvra_preview_font_range[1] - nuvra_preview_font_range[0]));
}

}  // namespace nuvra::preview
