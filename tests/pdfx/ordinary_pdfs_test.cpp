// Ordinary PDFs whose reading or rendering holds far more than the file's
// size: each gives its text and information and renders its first page.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "helpers/child_process.h"
#include "imaging/png_decode.h"
#include "jsutil/date.h"
#include "pdfx/asked_reservations.h"
#include "pdfx/engine.h"
#include "pdfx/ordinary_pdfs.h"
#include "pdfx/text_clean.h"
#include "pdfx/wire.h"
#include "testutil/testutil.h"

namespace nuvra::pdfx {
namespace {

struct OrdinaryPdf {
  const char* name;
  std::string (*make)();
  int pages;
  std::string title, author, created;
  std::vector<std::string> lines;  // lines the text must hold
  int height;                      // of the first page at 512 pixels wide
  // The least share of the first page's pixels that are not paper-white:
  // a picture or shading the renderer left out fails it.
  double painted;
};

void PrintTo(const OrdinaryPdf& doc, std::ostream* out) { *out << doc.name; }

std::string Letter() { return testing::LetterDeclaringManyObjects(); }

const std::vector<OrdinaryPdf>& Documents() {
  static const std::vector<OrdinaryPdf> docs = {
      {"MeshPaper", testing::MeshPaper, 4, "Heat transport in a stirred layer", "Mira Okafor",
       "2024-03-12T09:15:00.000Z",
       {"Heat transport in a stirred layer", "Abstract", "1 Introduction", "2 Results",
        "Figure 1. Temperature on the deformed mesh, Gouraud shaded.", "3 Methods", "4 Discussion", "References"},
       663, 0.02},
      {"OnePageMesh", testing::OnePageMesh, 1, "Pressure field", "Mira Okafor", "2024-02-14T08:30:00.000Z",
       {"Pressure field, run 12", "Colour scale from 0.2 to 1.4 bar."}, 663, 0.4},
      {"Jpeg2000Scan", testing::Jpeg2000Scan, 1, "Scan 2024-0117", "Office Scanner", "2024-01-17T14:12:03.000Z",
       {"Scanned invoice 2024-0117"}, 725, 0.5},
      {"PolylinePlot", testing::PolylinePlot, 1, "Sensor trace", "Lab Logger", "2023-11-05T21:22:33.000Z",
       {"Sensor trace, run 7", "Time (s)", "Amplitude (mV)"}, 384, 0.05},
      {"ProgressivePhotoPage", testing::ProgressivePhotoPage, 1, "Harbour at dawn", "Jon Berg",
       "2023-09-21T03:45:10.000Z", {"Harbour at dawn, 24 megapixels"}, 663, 0.25},
      {"LetterDeclaringManyObjects", Letter, 1, "Letter to Ms Lindqvist", "Tomas Berg", "2024-03-12T08:30:00.000Z",
       {"Dear Ms Lindqvist,", "Kind regards, Tomas Berg"}, 663, 0.002},
  };
  return docs;
}

Engine MakeEngine() {
  EngineOptions o;
  o.helper_path = (testutil::BinDir() / "nuvra-pdfx").string();
  o.max_instances = 1;
  return Engine(o);
}

// pdftotext's text of the pages (all pages, when none are named), as the
// engine joins them.
std::optional<std::string> PdftotextPages(const std::string& pdf, int pages, std::vector<int> only = {}) {
  auto tool = helpers::LookPath("pdftotext");
  if (!tool) return std::nullopt;
  testutil::TempDir dir;
  const std::string file = dir.Write("doc.pdf", pdf).string();
  if (only.empty()) {
    for (int page = 1; page <= pages; ++page) only.push_back(page);
  }
  std::string all;
  for (int page : only) {
    auto r = testutil::RunProcess(
        {*tool, "-nopgbrk", "-f", std::to_string(page), "-l", std::to_string(page), file, "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (page != only.front()) all += '\n';
    all += NormalizeUnicode(r.out);
  }
  return all;
}

void ExpectTextAndInformation(const OrdinaryPdf& doc, const std::string& pdf) {
  Engine engine = MakeEngine();
  auto info = engine.Extract(pdf, 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->warning, "");
  EXPECT_EQ(info->page_count, doc.pages);
  EXPECT_EQ(info->title, doc.title);
  EXPECT_EQ(info->author, doc.author);
  ASSERT_TRUE(info->created.has_value());
  EXPECT_EQ(jsutil::ISO(*info->created), doc.created);
  for (const std::string& line : doc.lines) EXPECT_NE(info->text.find(line + "\n"), std::string::npos) << line;
  if (auto want = PdftotextPages(pdf, doc.pages)) {
    EXPECT_EQ(info->text, *want);
  }
}

void ExpectFirstPageRendered(const OrdinaryPdf& doc, const std::string& pdf) {
  Engine engine = MakeEngine();
  auto png = engine.RenderFirstPage(pdf, 512);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  auto pic = imaging::testing::DecodePNG(*png);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->width, 512);
  EXPECT_EQ(pic->height, doc.height);
  std::size_t painted = 0;
  for (std::size_t i = 0; i < pic->rgba.size(); i += 4) {
    painted += pic->rgba[i] < 230 || pic->rgba[i + 1] < 230 || pic->rgba[i + 2] < 230;
  }
  EXPECT_GE(static_cast<double>(painted), doc.painted * static_cast<double>(pic->width) * pic->height);
}

class OrdinaryPdfTest : public ::testing::TestWithParam<OrdinaryPdf> {};

// One test a document, so that each is made once.
TEST_P(OrdinaryPdfTest, TextIsReadAndFirstPageRenders) {
  const std::string pdf = GetParam().make();
  {
    SCOPED_TRACE("Extract");
    ExpectTextAndInformation(GetParam(), pdf);
  }
  {
    SCOPED_TRACE("RenderFirstPage");
    ExpectFirstPageRendered(GetParam(), pdf);
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, OrdinaryPdfTest, ::testing::ValuesIn(Documents()),
                         [](const auto& info) { return std::string(info.param.name); });

// The paper's page 2 (its mesh) needs more than the ceiling allows: that
// page's text is left out with a warning, and the information and the
// other pages' text are kept, read by a fresh instance after it.
TEST(PageOverTheCeilingTest, OnlyThatPagesTextIsLost) {
  if (!kHelperMemoryLimited) GTEST_SKIP() << "a sanitizer build's helper runs without a memory limit";
  const OrdinaryPdf& doc = Documents().front();
  ASSERT_STREQ(doc.name, "MeshPaper");
  const std::string pdf = doc.make();
  EngineOptions o;
  o.helper_path = (testutil::BinDir() / "nuvra-pdfx").string();
  o.max_instances = 1;
  // Above the paper's first limit (about 51 MiB), below what its mesh
  // takes (76 MiB).
  o.memory_ceiling = int64_t{64} << 20;
  ASSERT_LT(ExtractMemoryLimit(pdf), o.memory_ceiling);
  Engine engine(o);
  auto info = engine.Extract(pdf, 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->warning, "the text of page 2 needed more than the 64 MiB allowed for this file");
  EXPECT_EQ(info->page_count, 4);
  EXPECT_EQ(info->title, doc.title);
  EXPECT_EQ(info->author, doc.author);
  ASSERT_TRUE(info->created.has_value());
  EXPECT_EQ(jsutil::ISO(*info->created), doc.created);
  for (const char* line : {"Abstract", "3 Methods", "References"}) {
    EXPECT_NE(info->text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(info->text.find("Figure 1."), std::string::npos);
  if (auto want = PdftotextPages(pdf, 4, {1, 3, 4})) {
    EXPECT_EQ(info->text, *want);
  }
  // The first run, the ceiling's, and the run from page 3.
  EXPECT_EQ(engine.started(), 3);
}

// Only the page that needs more than the first limit runs at the ceiling:
// the paper's page 1 under the first limit, its mesh page alone under the
// ceiling, pages 3 and 4 under the first limit again.
TEST(PageOverTheCeilingTest, OnlyTheHeavyPageRunsAtTheCeiling) {
  if (!kHelperMemoryLimited) GTEST_SKIP() << "a sanitizer build's helper runs without a memory limit";
  const OrdinaryPdf& doc = Documents().front();
  ASSERT_STREQ(doc.name, "MeshPaper");
  const std::string pdf = doc.make();
  Engine engine = MakeEngine();
  testing::AskedReservations reservations;
  auto info = engine.Extract(pdf, 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->warning, "");
  const int64_t first = ExtractMemoryLimit(pdf);
  EXPECT_EQ(reservations.asked(), (std::vector<int64_t>{first, DefaultMemoryCeiling(), first}));
  if (auto want = PdftotextPages(pdf, 4)) {
    EXPECT_EQ(info->text, *want);
  }
}

// Pages 2 to 4 of six each need more than the ceiling: after the third such
// page the document's further pages are not read, and the warning says so.
TEST(PageOverTheCeilingTest, ReadingStopsAfterThreePagesLost) {
  if (!kHelperMemoryLimited) GTEST_SKIP() << "a sanitizer build's helper runs without a memory limit";
  const std::string pdf = testing::MeshAtlas();
  EngineOptions o;
  o.helper_path = (testutil::BinDir() / "nuvra-pdfx").string();
  o.max_instances = 1;
  o.memory_ceiling = int64_t{64} << 20;
  ASSERT_EQ(kMaxUnreadPages, 3);
  Engine engine(o);
  auto info = engine.Extract(pdf, 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->warning,
            "the text of pages 2, 3, 4 needed more than the 64 MiB allowed for this file; the pages after them were "
            "not read");
  EXPECT_EQ(info->page_count, 6);
  EXPECT_EQ(info->title, "Mesh atlas");
  EXPECT_TRUE(info->text.starts_with("Plate 1")) << info->text;
  for (int page = 2; page <= 6; ++page) {
    EXPECT_EQ(info->text.find(fmt::format("Plate {}", page)), std::string::npos) << info->text;
  }
}

}  // namespace
}  // namespace nuvra::pdfx
