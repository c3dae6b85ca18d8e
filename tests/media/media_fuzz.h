// Fuzz steps over the media readers: each feeds the bytes to every entry
// point of one reader and aborts when a result breaks an invariant (a view
// outside the input, a negative duration, text that is not UTF-8 where the
// reader promises it). Used by the libFuzzer targets (FUZZ=ON) and by the
// deterministic mutation test.
#pragma once

#include <string_view>

namespace nuvra::media::testing {

// Boxes, nested lookup, HEIF items and the MP4 video reader.
void FuzzBoxes(std::string_view bytes);

// The photo reader, embedded previews, XMP and the date functions.
void FuzzImage(std::string_view bytes);

// The audio reader.
void FuzzAudio(std::string_view bytes);

}  // namespace nuvra::media::testing
