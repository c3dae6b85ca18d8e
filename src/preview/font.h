// The monospaced TrueType font of text-snippet thumbnails, built into the
// program so every machine renders snippets alike.
#pragma once

#include <string_view>

namespace nuvra::preview {

// The font file's bytes; valid for the life of the program.
std::string_view SnippetFont();

}  // namespace nuvra::preview
