// Fuzzes what the engine does with text taken from a PDF: page-text
// cleaning, the creation-date parser, the decoder of an instance's answer and
// the reading of the first page's pictures from the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pdfx/page_pictures.h"
#include "pdfx/pdfx.h"
#include "pdfx/text_clean.h"
#include "pdfx/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)nuvra::pdfx::CleanPageText(in);
  (void)nuvra::pdfx::ParsePDFDate(in);
  (void)nuvra::pdfx::DecodeRawInfo(in);
  (void)nuvra::pdfx::FirstPagePictureBytes(in);
  return 0;
}
