// The developer tool's extract command, run as a program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A python3 with what the statistics script needs (the first on PATH may be
// a version manager's without SciPy).
std::string StatsPython() {
  auto r = testutil::RunProcess(
      {"/bin/sh", "-c", "p=$(command -v python3) && \"$p\" -c 'import pandas, scipy' 2>/dev/null && printf %s \"$p\""});
  return r.exit_code == 0 && !r.out.empty() ? r.out : "/usr/bin/python3";
}

TEST(ProbeExtractTest, MediaAndOfficeFixtures) {
  if (!std::filesystem::exists(Probe())) GTEST_SKIP() << "nuvra-probe is not built";
  const std::filesystem::path fixtures = std::filesystem::path(NUVRA_SOURCE_DIR) / "tests" / "fixtures";
  // The statistics script is installed beside the previews.
  testutil::TempDir previews;
  const std::vector<std::string> env = {"PREVIEWS_PATH=" + previews.path().string(),
                                        "PYTHON_BINARY_PATH=" + StatsPython()};
  struct Case {
    const char* fixture;
    const char* line;
  };
  const Case cases[] = {
      {"pdf/letter.pdf",
       R"({"fullTextContent":"Quarterly Report\n2 pages\nLibreOffice 7.4\nPDF 1.6\n\nRevenue grew by twelve percent in )"
       R"(the first quarter.\nThe office file ledger was closed on time.\n\n\nSecond page: outlook and risks.\n)"
       R"(Costs stayed flat while hiring continued.\n\n","author":"Ada Lovelace","createdDate":"2023-04-05T06:07:08.000Z"})"},
      {"media/video.mp4", R"({"author":"Ana Pereira","createdDate":"2023-05-06T07:08:09.000Z",)"
                          R"("fullTextContent":"Harbour at dawn\nBoats leaving\nfirst take\n0:01\n64x48\nH264\n29.97fps\nAAC"})"},
      // Matroska: read by ffprobe.
      {"media/video.mkv", R"({"author":"Jo Doe","createdDate":"2022-09-10T11:12:13.000Z",)"
                          R"("fullTextContent":"Lantern procession\n0:01\n64x48\nMPEG4\n25fps\nVORBIS"})"},
      {"ocr/words.png", R"({"fullTextContent":"900x300"})"},
      {"stats/sample.dta", R"({"fullTextContent":"3 rows\nVariables: id, income, region\nPerson id, Yearly income"})"},
      {"office/sample.docx", R"({"author":"Ada Lovelace","createdDate":"2021-06-15T09:30:00.000Z",)"
                             R"("fullTextContent":"First paragraph with a\ttab.\n\nSecond paragraph stays.\n\nA1\n\nB1\n\n)"
                             R"(A2\n\nB2\n\nPage 1 of the body.\n\nBoxed: Text in a box\n\n\n\nCafé & crème €\n\n"})"},
      {"office/sample.doc", R"({"author":"Ada Lovelace","createdDate":"2021-06-15T09:30:00.000Z",)"
                            R"("fullTextContent":"First paragraph with a\ttab.\nSecond paragraph stays.\nA1\tB1\t\n)"
                            R"(A2\tB2\t\nPage 1 of the body.\nBoxed: \nCafé & crème €\n"})"},
      {"office/sample.xlsx", R"({"author":"Grace Hopper","createdDate":"2019-11-02T08:15:00.000Z",)"
                             R"("fullTextContent":"Sheet1\nName\t42"})"},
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
    auto res = testutil::RunProcess({Probe().string(), "extract", (fixtures / c.fixture).string()}, "", env);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, std::string(c.line) + "\n") << c.fixture;
  }
  // The slides' texts, joined by empty lines, then the notes.
  auto pptx = testutil::RunProcess({Probe().string(), "extract", (fixtures / "office/sample.pptx").string()});
  EXPECT_EQ(pptx.exit_code, 0) << pptx.err;
  std::string slides;
  for (int i = 1; i <= 11; ++i) slides += fmt::format("Slide {0} title Body of slide {0} & more\\n\\n", i);
  EXPECT_EQ(pptx.out, R"({"author":"Alan Turing","createdDate":"2020-02-29T23:45:00.000Z","fullTextContent":")" + slides +
                          R"(Speaker note 1\n\nSpeaker note 2"})"
                          "\n");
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
