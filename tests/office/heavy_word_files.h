// Makers of small Word and PowerPoint files that ask a reader for far more
// memory or work than their size suggests, for tests that hold the readers
// to their bounds.
#pragma once

#include <cstddef>
#include <string>

namespace nuvra::office::testing {

// A DOCX whose main document's body holds `elements` empty elements, each
// with a `name_length`-character name (in the WordprocessingML namespace):
// the names are the whole weight of the tree. NameHeavyDocx(350'000, 340) is
// some 700 KB.
std::string NameHeavyDocx(size_t elements, size_t name_length);

// A PPTX of `slides` slides whose one run of text (a:t) each inflates to
// `text_bytes_per_slide` bytes of words. The slides share one compressed
// payload, so the maker holds a single slide's text at a time;
// BigSlidesPptx(4, 255u << 20) is about 1 MB.
std::string BigSlidesPptx(int slides, size_t text_bytes_per_slide);

// A Word 97 document of about 1 MB of 8-bit text whose character-property
// bin table lists the same formatting page `listings` times; that page's
// runs cover the whole text again and again and mark it deleted, so the
// body text is empty.
std::string RepeatedBinTableDoc(int listings);

}  // namespace nuvra::office::testing
