// libFuzzer entry for the Word-to-HTML converter (built with FUZZ=ON and
// clang): the bytes go in as a whole package and as the main part of an
// otherwise valid one, so the XML tree and the document reader are reached
// without the fuzzer first having to find the zip format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "office/docx_html.h"
#include "office/zip_writer.h"

namespace {

void Check(const nuvra::Result<std::string>& html) {
  if (!html && html.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto image = [](std::string_view type, std::string_view) { return std::string(type); };
  Check(nuvra::office::DocxToHTML(bytes, image));
  using nuvra::office::testing::ZipEntry;
  std::string package = nuvra::office::testing::MakeZip(
      {ZipEntry("word/document.xml", bytes), ZipEntry("word/footnotes.xml", bytes), ZipEntry("word/media/image1.png", "png")});
  Check(nuvra::office::DocxToHTML(package, image));
  return 0;
}
