// The developer tool's extract command, run as a program.
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace nuvra::extract {
namespace {

std::filesystem::path Probe() { return testutil::BinDir() / "nuvra-probe"; }

TEST(ProbeExtractTest, PrintsOneJSONLine) {
  if (!std::filesystem::exists(Probe())) GTEST_SKIP() << "nuvra-probe is not built";
  testutil::TempDir dir;
  auto step = dir.Write("BRK-7_revA.step", "HEADER;FILE_NAME('f','2020-01-02T03:04:05Z',('Ann'),(''),'','','');ENDSEC;");
  auto res = testutil::RunProcess({Probe().string(), "extract", step.string()});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, R"({"partNumber":"BRK-7","revision":"A","author":"Ann","createdDate":"2020-01-02T03:04:05.000Z"})"
                     "\n");
  // A type given on the command line replaces the detected one.
  res = testutil::RunProcess({Probe().string(), "extract", step.string(), "plaintext"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, R"({"fullTextContent":"HEADER;FILE_NAME('f','2020-01-02T03:04:05Z',('Ann'),(''),'','','');ENDSEC;"})"
                     "\n");
}

TEST(ProbeExtractTest, MediaAndOfficeFixtures) {
  if (!std::filesystem::exists(Probe())) GTEST_SKIP() << "nuvra-probe is not built";
  const std::filesystem::path fixtures = std::filesystem::path(NUVRA_SOURCE_DIR) / "tests" / "fixtures";
  struct Case {
    const char* fixture;
    const char* line;
  };
  const Case cases[] = {
      {"media/photo.jpg", R"({"author":"Ana Pereira","createdDate":"2021-05-01T04:00:07.000Z",)"
                          R"("fullTextContent":"32x24\nNikon Corp D750\n24-70mm f/2.8\nGPS -33.8568, 151.2153\nsRGB"})"},
      {"media/cbr.mp3", R"({"author":"Ana Pereira","fullTextContent":"Morning Song\nCoast\n1s\n44100Hz"})"},
      {"media/keys.mov", R"({"author":"Key Artist","createdDate":"2023-05-06T05:08:09.000Z",)"
                         R"("fullTextContent":"Keyed title\n0:01\n64x48\nMPEG4\n29.97fps"})"},
      {"imaging/layers.psd", R"({"fullTextContent":"24x16px\nRGB\nLayers: Red layer, Blue"})"},
      {"office/sample.xls", R"({"author":"Grace Hopper","createdDate":"2019-11-02T08:15:00.000Z",)"
                            R"("fullTextContent":"Sheet1\nName\t42"})"},
      {"office/sample.ppt", R"({"author":"Alan Turing","createdDate":"2020-02-29T23:45:00.000Z",)"
                            R"("extractionError":"Legacy .ppt format is not supported for full-text extraction"})"},
  };
  for (const auto& c : cases) {
    auto res = testutil::RunProcess({Probe().string(), "extract", (fixtures / c.fixture).string()});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, std::string(c.line) + "\n") << c.fixture;
  }
}

TEST(ProbeExtractTest, MissingFileFails) {
  if (!std::filesystem::exists(Probe())) GTEST_SKIP() << "nuvra-probe is not built";
  auto res = testutil::RunProcess({Probe().string(), "extract", "/nonexistent/file.step"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_NE(res.err.find("cannot read /nonexistent/file.step"), std::string::npos);
  EXPECT_EQ(testutil::RunProcess({Probe().string(), "extract"}).exit_code, 2);
}

}  // namespace
}  // namespace nuvra::extract
