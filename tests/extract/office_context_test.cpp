// The Word and PowerPoint extractors give up their read when the job's
// context ends, and say why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "extract/media_extractors.h"
#include "extract/media_fields.h"
#include "testutil/testutil.h"

namespace nuvra::extract {
namespace {

const std::filesystem::path kOffice = std::filesystem::path(NUVRA_SOURCE_DIR) / "tests" / "fixtures" / "office";

TEST(OfficeExtractorContext, AnEndedContextStopsTheReadWithItsError) {
  struct Case {
    const char* fixture;
    Metadata (*fn)(const base::Context&, std::string_view, std::string_view);
  } cases[] = {
      {"sample.docx", ExtractWord},
      {"sample.doc", ExtractWord},
      {"sample.pptx", ExtractPowerPoint},
  };
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  const base::Context live = base::Context::Background().WithCancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string bytes = testutil::ReadFile(kOffice / c.fixture);

    Metadata stopped = c.fn(cancelled, bytes, c.fixture);
    EXPECT_EQ(stopped.String(kExtractionError).first, cancelled.Err().message()) << stopped.Bytes();
    EXPECT_FALSE(stopped.String(kFullTextContent).second) << stopped.Bytes();

    // A context that has not ended changes nothing.
    Metadata read = c.fn(live, bytes, c.fixture);
    EXPECT_FALSE(read.String(kExtractionError).second) << read.Bytes();
    EXPECT_TRUE(read.String(kFullTextContent).second) << read.Bytes();
  }
}

}  // namespace
}  // namespace nuvra::extract
