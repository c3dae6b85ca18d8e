// Cleaning of one page's text as the engine delivers it: the hyphen mark
// U+0002 becomes "-\n", line ends become "\n", and only the runs of a fixed
// set of compatibility characters (ligatures, presentation forms, special
// spaces) are NFKC-normalised, the rest of the text left exactly as it is.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::pdfx {

// Rewrites the runs of the two character classes (see text_clean.cpp);
// invalid UTF-8 is left as it is.
std::string NormalizeUnicode(std::string_view text);

// The whole cleaning of one page's text (UTF-8).
std::string CleanPageText(std::string_view text);

}  // namespace nuvra::pdfx
