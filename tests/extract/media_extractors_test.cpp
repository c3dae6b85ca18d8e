// The media, statistics and office extractors on committed fixtures, their
// line rules, and the outside tools' failure texts.
#include "extract/media_extractors.h"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "extract/media_fields.h"
#include "helpers/child_process.h"
#include "pdfx/engine.h"
#include "pdfx/pdf_writer.h"
#include "testutil/testutil.h"

namespace nuvra::extract {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(NUVRA_SOURCE_DIR) / "tests" / "fixtures";

std::string Fixture(const std::string& relative) { return testutil::ReadFile(kFixtures / relative); }

std::string JSON(const Metadata& m) { return m.Bytes(); }

// The PDF engine's helpers are started once for the process, with its
// environment: they honour the test hooks, which act only on files that
// carry a hook's marker, whichever test starts them.
const bool kHooks = ::setenv("NUVRA_PDFX_TEST_HOOKS", "1", 1) == 0;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A python3 that has what the statistics script needs (the first on PATH
// may be a version manager's without SciPy).
std::string StatsPython() {
  auto first = helpers::LookPath("python3");
  if (first && testutil::RunProcess({*first, "-c", "import pandas, scipy"}).exit_code == 0) return *first;
  return "/usr/bin/python3";
}

TEST(MediaExtractorsTest, PDFHeadingLinesThenTextThenAuthorAndDate) {
  const fs::path helper = testutil::BinDir() / "nuvra-pdfx";
  if (!fs::exists(helper)) GTEST_SKIP() << "nuvra-pdfx is not built";
  testutil::ScopedEnv env("NUVRA_PDF_HELPER_PATH", helper.string());
  Metadata m = ExtractPDF(Bg(), Fixture("pdf/letter.pdf"), "letter.pdf");
  auto [text, has] = m.String(kFullTextContent);
  ASSERT_TRUE(has) << JSON(m);
  EXPECT_TRUE(text.starts_with("Quarterly Report\n2 pages\nLibreOffice 7.4\nPDF 1.6\n\nRevenue grew by twelve percent"))
      << text;
  EXPECT_NE(text.find("Second page: outlook and risks."), std::string::npos);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"fullTextContent", "author", "createdDate"}));
  EXPECT_EQ(m.String(kAuthor).first, "Ada Lovelace");
  EXPECT_EQ(m.String(kCreatedDate).first, "2023-04-05T06:07:08.000Z");

  Metadata bad = ExtractPDF(Bg(), "%PDF-1.4 nothing else", "broken.pdf");
  EXPECT_EQ(bad.keys(), (std::vector<std::string>{"extractionError"})) << JSON(bad);
}

// Three pages, the second of which needs more memory than any limit (the
// helper's test hook): its text is left out, and the stored record says so
// beside the other pages' text.
TEST(MediaExtractorsTest, PDFPagesLeftOutAreNamedInTheRecord) {
  const fs::path helper = testutil::BinDir() / "nuvra-pdfx";
  if (!fs::exists(helper)) GTEST_SKIP() << "nuvra-pdfx is not built";
  ASSERT_TRUE(kHooks);
  testutil::ScopedEnv env("NUVRA_PDF_HELPER_PATH", helper.string());
  pdfx::testing::PdfWriter pdf("1.4\n%NUVRA-HEAVY-PAGE-1");
  const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Add("<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>");
  const int font = pdf.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const char* words : {"Opening remarks", "Heavy figure", "Closing remarks"}) {
    const int page = pdf.Reserve();
    const int content = pdf.Add(pdfx::testing::StreamObject(
        "", fmt::format("BT /F1 12 Tf 72 720 Td {} Tj ET", pdfx::testing::PdfString(words))));
    pdf.Set(page, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} "
                              "0 R >> >> /Contents {} 0 R >>",
                              font, content));
  }
  const int info = pdf.Add("<< /Title (Field notes) /Author (Ana Pereira) >>");
  Metadata m = ExtractPDF(Bg(), pdf.Finish(catalog, info), "notes.pdf");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"fullTextContent", "author", "incompleteText"})) << JSON(m);
  const std::string text(m.String(kFullTextContent).first);
  EXPECT_TRUE(text.starts_with("Field notes\n3 pages\nPDF 1.4\n\nOpening remarks")) << text;
  EXPECT_NE(text.find("Closing remarks"), std::string::npos) << text;
  EXPECT_EQ(text.find("Heavy figure"), std::string::npos) << text;
  EXPECT_EQ(m.String(kIncompleteText).first,
            fmt::format("the text of page 2 needed more than the {} MiB allowed for this file",
                        pdfx::DefaultMemoryCeiling() >> 20));
}

TEST(MediaExtractorsTest, PhotoAuthorDateAndLines) {
  Metadata m = ExtractImage(Bg(), Fixture("media/photo.jpg"), "photo.jpg");
  EXPECT_EQ(JSON(m),
            R"({"author":"Ana Pereira","createdDate":"2021-05-01T04:00:07.000Z",)"
            R"("fullTextContent":"32x24\nNikon Corp D750\n24-70mm f/2.8\nGPS -33.8568, 151.2153\nsRGB"})");
  // Bytes of no picture format: nothing, and no error.
  EXPECT_EQ(JSON(ExtractImage(Bg(), "not a picture", "x.jpg")), "{}");
}

TEST(MediaExtractorsTest, AudioTagsAndLines) {
  Metadata m = ExtractAudio(Bg(), Fixture("media/cbr.mp3"), "cbr.mp3");
  // The MPEG audio reader leaves the channel count unknown: no "ch" line.
  EXPECT_EQ(JSON(m), R"({"author":"Ana Pereira","fullTextContent":"Morning Song\nCoast\n1s\n44100Hz"})");
  Metadata wav = ExtractAudio(Bg(), Fixture("media/tone.ogg"), "tone.ogg");
  EXPECT_TRUE(wav.String(kFullTextContent).first.ends_with("ch")) << JSON(wav);
  EXPECT_EQ(JSON(ExtractAudio(Bg(), "", "empty.mp3")), "{}");
}

TEST(MediaExtractorsTest, PhotoshopSizeModeAndLayers) {
  Metadata m = ExtractPSD(Bg(), Fixture("imaging/layers.psd"), "layers.psd");
  auto [text, has] = m.String(kFullTextContent);
  ASSERT_TRUE(has) << JSON(m);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"fullTextContent"}));
  EXPECT_NE(text.find("px\nRGB"), std::string::npos) << text;

  Metadata bad = ExtractPSD(Bg(), "8BPS", "cut.psd");
  EXPECT_EQ(bad.keys(), (std::vector<std::string>{"extractionError"})) << JSON(bad);
}

// A Photoshop header of the mode with empty colour data, resources and
// layers: 2 × 3 pixels, one 8-bit channel.
std::string PSDOfMode(uint16_t mode) {
  std::string b = "8BPS";
  auto be = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  be(1, 2);
  b += std::string(6, '\0');
  be(1, 2);     // channels
  be(3, 4);     // height
  be(2, 4);     // width
  be(8, 2);     // bits
  be(mode, 2);
  be(0, 4);     // colour mode data
  be(0, 4);     // image resources
  be(0, 4);     // layer and mask information
  return b;
}

TEST(MediaExtractorsTest, PhotoshopColourModeNames) {
  const struct {
    int mode;
    const char* name;
  } cases[] = {{0, "Bitmap"}, {1, "Grayscale"},    {2, "Indexed"}, {3, "RGB"}, {4, "CMYK"}, {5, ""},  {6, ""},
               {7, "Multichannel"}, {8, "Duotone"}, {9, "Lab"},  {10, ""},  {-1, ""},    {65535, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(PSDColorModeName(c.mode), c.name);
    // The modes the reader accepts, in the extracted lines.
    if (c.mode >= 0 && c.mode <= 3) {
      EXPECT_EQ(JSON(ExtractPSD(Bg(), PSDOfMode(static_cast<uint16_t>(c.mode)), "m.psd")),
                std::string(R"({"fullTextContent":"2x3px\n)") + c.name + "\"}");
    }
  }
}

TEST(MediaExtractorsTest, MP4ReadInPlace) {
  Metadata m = ExtractVideo(Bg(), Fixture("media/video.mp4"), "video.mp4");
  EXPECT_EQ(JSON(m), R"({"author":"Ana Pereira","createdDate":"2023-05-06T07:08:09.000Z",)"
                     R"("fullTextContent":"Harbour at dawn\nBoats leaving\nfirst take\n0:01\n64x48\nH264\n29.97fps\nAAC"})");
  // The same from the path.
  Metadata by_path = VideoFile(Bg(), (kFixtures / "media/video.mp4").string(), "video.mp4");
  EXPECT_EQ(JSON(by_path), JSON(m));
}

TEST(MediaExtractorsTest, FfprobeOutputFromFixture) {
  auto info = ParseFfprobeOutput(Fixture("media/keys.mov.ffprobe.json"));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  Metadata m = VideoFields(&*info, nullptr, "keys.mov");
  EXPECT_EQ(JSON(m), R"({"author":"Key Artist","createdDate":"2023-05-06T05:08:09.000Z",)"
                     R"("fullTextContent":"Keyed title\n0:01\n64x48\nMPEG4\n29.97fps"})");
}

TEST(MediaExtractorsTest, VideoLineRules) {
  struct Case {
    const char* json;
    const char* text;  // fullTextContent, or "" for none
    const char* author;
    const char* date;
  };
  const Case cases[] = {
      {R"({"format":{"duration":"187.4"}})", "3:07", "", ""},
      {R"({"format":{"duration":"4500"}})", "75:00", "", ""},
      {R"({"format":{"duration":"0"}})", "", "", ""},
      {R"({"format":{"duration":"n/a"}})", "", "", ""},
      {R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"r_frame_rate":"25/1"},
                      {"codec_type":"video","codec_name":"mjpeg","width":1,"height":1,"r_frame_rate":"1/1"},
                      {"codec_type":"audio","codec_name":"aac"},{"codec_type":"audio","codec_name":"opus"}]})",
       "1920x1080\nH264\n25fps\nAAC", "", ""},
      {R"({"streams":[{"codec_type":"video","codec_name":"vp9","r_frame_rate":"0/0"}]})", "VP9", "", ""},
      {R"({"streams":[{"codec_type":"video","codec_name":"vp9","r_frame_rate":"25"}]})", "VP9", "", ""},
      {R"({"streams":[{"codec_type":"Video","codec_name":"vp9"}]})", "", "", ""},
      {R"({"format":{"tags":{"TITLE":"  Shout  ","Author":"Bo","SYNOPSIS":"syn","com.apple.quicktime.comment":"c"}}})",
       "Shout\nsyn\nc", "Bo", ""},
      {R"({"format":{"tags":{"title":" ","com.apple.quicktime.title":"Second"}}})", "Second", "", ""},
      // Creation-time keys are matched exactly.
      {R"({"format":{"tags":{"Creation_Time":"2020-01-01T00:00:00Z"}}})", "", "", ""},
      {R"({"format":{"tags":{"creation_time":"","com.apple.quicktime.creationdate":"2020-01-02T03:04:05Z"}}})", "",
       "", "2020-01-02T03:04:05.000Z"},
      {R"({"format":{"tags":{"creation_time":"not a date"}}})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto info = ParseFfprobeOutput(c.json);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    Metadata m = VideoFields(&*info, nullptr, "v.mkv");
    EXPECT_EQ(m.String(kFullTextContent).first, c.text);
    EXPECT_EQ(m.String(kAuthor).first, c.author);
    EXPECT_EQ(m.String(kCreatedDate).first, c.date);
  }
  EXPECT_EQ(ParseFrameRate("30000/1001"), 30000.0 / 1001);
  EXPECT_EQ(ParseFrameRate("1/0"), 0);
  EXPECT_EQ(ParseFrameRate("-25/1"), 0);
  EXPECT_FALSE(ParseFfprobeOutput("[]").has_value());
  EXPECT_FALSE(ParseFfprobeOutput("{").has_value());
  EXPECT_TRUE(std::isnan(ParseFfprobeOutput("{}")->duration));
}

TEST(MediaExtractorsTest, OtherVideoThroughFfprobe) {
  testutil::TempDir dir;
  // A stand-in ffprobe that prints a fixture's output: the wiring, not ffprobe.
  fs::path fake = dir.Write("ffprobe", "#!/bin/sh\ncat '" + (kFixtures / "media/video.mp4.ffprobe.json").string() + "'\n");
  fs::permissions(fake, fs::perms::owner_all);
  {
    testutil::ScopedEnv env("FFPROBE_BINARY_PATH", fake.string());
    Metadata m = ExtractVideo(Bg(), "not an mp4", "clip.avi");
    EXPECT_EQ(JSON(m), R"({"author":"Ana Pereira","createdDate":"2023-05-06T07:08:09.000Z",)"
                       R"("fullTextContent":"Harbour at dawn\nBoats leaving\nfirst take\n0:01\n64x48\nH264\n29.97fps\nAAC"})");
  }
  {
    testutil::ScopedEnv env("FFPROBE_BINARY_PATH", "no-such-ffprobe-anywhere");
    EXPECT_EQ(JSON(ExtractVideo(Bg(), "not an mp4", "clip.avi")),
              R"({"extractionError":"ffprobe is not available on this platform"})");
    EXPECT_EQ(JSON(VideoFile(Bg(), (dir.path() / "ffprobe").string(), "clip.avi")),
              R"({"extractionError":"ffprobe is not available on this platform"})");
  }
  fs::path bad = dir.Write("bad-ffprobe", "#!/bin/sh\necho 'not json'\n");
  fs::permissions(bad, fs::perms::owner_all);
  testutil::ScopedEnv env("FFPROBE_BINARY_PATH", bad.string());
  Metadata m = ExtractVideo(Bg(), "not an mp4", "clip.avi");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"extractionError"})) << JSON(m);
}

TEST(MediaExtractorsTest, StatisticsThroughTheScript) {
  testutil::TempDir dir;
  testutil::ScopedEnv previews("PREVIEWS_PATH", (dir.path() / "previews").string());
  testutil::ScopedEnv python("PYTHON_BINARY_PATH", StatsPython());
  Metadata m = ExtractStats(Bg(), Fixture("stats/sample.dta"), "Survey.DTA");
  EXPECT_EQ(JSON(m),
            R"({"fullTextContent":"3 rows\nVariables: id, income, region\nPerson id, Yearly income"})");
  // Only the eight extensions reach the script.
  EXPECT_EQ(JSON(ExtractStats(Bg(), "a,b\n1,2\n", "data.csv")), "{}");
  // A file the reader cannot open: the runner's failure text.
  Metadata broken = ExtractStats(Bg(), "garbage", "broken.sav");
  EXPECT_TRUE(broken.String(kExtractionError).first.starts_with("Command failed: ")) << JSON(broken);

  testutil::ScopedEnv missing("PYTHON_BINARY_PATH", "no-such-python-anywhere");
  EXPECT_EQ(JSON(ExtractStats(Bg(), Fixture("stats/sample.dta"), "s.dta")),
            R"({"extractionError":"Python is not available on this platform"})");
}

TEST(MediaExtractorsTest, StatisticsLineRules) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"rows":0})", R"({"fullTextContent":"0 rows"})"},
      {R"({"error":"no extractor registered for .xyz"})", R"({"extractionError":"no extractor registered for .xyz"})"},
      {R"({"tables":["A","B"],"measureNames":["M"],"measureCount":4})",
       R"({"fullTextContent":"Tables: A, B\nMeasures: M"})"},
      {R"({"measureCount":4,"variableNames":[]})", R"({"fullTextContent":"4 DAX measures"})"},
      {R"({"worksheets":["S"],"dashboards":["D"],"datasources":["X","Y"]})",
       R"({"fullTextContent":"Worksheets: S\nDashboards: D\nData sources: X, Y"})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSON(StatsFields(c.json, "f.pbix")), c.want) << c.json;
  EXPECT_EQ(StatsFields("nope", "f.pbix").keys(), (std::vector<std::string>{"extractionError"}));
}

TEST(MediaExtractorsTest, OfficeDocuments) {
  struct Case {
    const char* fixture;
    const char* name;
    Metadata (*fn)(const base::Context&, std::string_view, std::string_view);
    const char* text_part;  // found in fullTextContent
  };
  const Case cases[] = {
      {"office/sample.docx", "sample.docx", ExtractWord, "Second paragraph stays."},
      {"office/sample.doc", "sample.DOC", ExtractWord, "Second paragraph stays."},
      {"office/sample.xlsx", "sample.xlsx", ExtractExcel, "Name"},
      {"office/sample.xls", "sample.xls", ExtractExcel, "Name"},
      {"office/sample.pptx", "sample.pptx", ExtractPowerPoint, "Slide 1 title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = c.fn(Bg(), Fixture(c.fixture), c.name);
    EXPECT_NE(m.String(kFullTextContent).first.find(c.text_part), std::string::npos) << JSON(m);
    EXPECT_FALSE(m.String(kExtractionError).second) << JSON(m);
  }
  Metadata ppt = ExtractPowerPoint(Bg(), Fixture("office/sample.ppt"), "sample.ppt");
  EXPECT_EQ(ppt.String(kExtractionError).first, "Legacy .ppt format is not supported for full-text extraction");
  EXPECT_FALSE(ppt.String(kFullTextContent).second);

  Metadata bad = ExtractWord(Bg(), "PK\x03\x04 broken", "broken.docx");
  EXPECT_EQ(bad.keys(), (std::vector<std::string>{"extractionError"})) << JSON(bad);
}

TEST(MediaExtractorsTest, DocumentTextCap) {
  std::string longer(400001, 'a');
  EXPECT_EQ(CapDocumentText(longer).size(), 400000u);
  // Counted in UTF-16 units once the bytes pass the cap: "é" is one unit.
  std::string accents;
  for (int i = 0; i < 250000; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(CapDocumentText(accents), accents.substr(0, 800000));
  std::string short_text(400000, 'b');
  EXPECT_EQ(CapDocumentText(short_text), short_text);
}

TEST(MediaExtractorsTest, PerlNumberAndJoins) {
  EXPECT_EQ(PerlNumber(0.1 + 0.2), "0.3");
  EXPECT_EQ(PerlNumber(-33.8568), "-33.8568");
  EXPECT_EQ(JoinNonEmpty(" ", {"", "D750"}), "D750");
  EXPECT_EQ(JoinNonEmpty(" ", {"", ""}), "");
}

}  // namespace
}  // namespace nuvra::extract
