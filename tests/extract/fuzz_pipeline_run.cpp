// libFuzzer entry for the extraction pipeline (built with FUZZ=ON and clang).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pipeline_fuzz.h"

// The outside programs (ffprobe, the statistics interpreter, the PDF helper)
// are not what is fuzzed here: pointing them at names that do not exist keeps
// every run in this process, fast, while the in-process readers still see the
// inputs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("FFPROBE_BINARY_PATH", "nuvra-fuzz-no-ffprobe", 1);
  ::setenv("PYTHON_BINARY_PATH", "nuvra-fuzz-no-python", 1);
  ::setenv("NUVRA_PDF_HELPER_PATH", "/nonexistent/nuvra-pdfx", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::extract::testing::FuzzPipelineRun({reinterpret_cast<const char*>(data), size});
  return 0;
}
