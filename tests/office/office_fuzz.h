// Fuzz steps over the office readers: each feeds the bytes to every entry
// point of one layer and aborts when a result breaks an invariant (an error
// without a message, text that is not valid UTF-8, a depth beyond the
// bound). Used by the libFuzzer targets (FUZZ=ON) and by the deterministic
// mutation test.
#pragma once

#include <string_view>

namespace nuvra::office::testing {

// The compound-file reader and the OLE property readers.
void FuzzCompoundFile(std::string_view bytes);

// The zip layer and the OOXML readers.
void FuzzZipPackage(std::string_view bytes);

// The legacy Excel workbook reader.
void FuzzLegacyExcel(std::string_view bytes);

// The legacy Word body-text reader.
void FuzzLegacyWord(std::string_view bytes);

// The XML tokenizer in both modes and the record helpers.
void FuzzXML(std::string_view bytes);

}  // namespace nuvra::office::testing
