#include "pdfx/engine.h"

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "helpers/child_process.h"
#include "jsutil/date.h"
#include "pdfx/asked_reservations.h"
#include "pdfx/pdf_writer.h"
#include "pdfx/pdfx.h"
#include "pdfx/text_clean.h"
#include "testutil/testutil.h"

namespace nuvra::pdfx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures/pdf";

std::string Fixture(const std::string& name) { return testutil::ReadFile(kFixtures / name); }

std::string HelperPath() { return (testutil::BinDir() / "nuvra-pdfx").string(); }

EngineOptions Options(int max_instances = 2) {
  EngineOptions o;
  o.helper_path = HelperPath();
  o.max_instances = max_instances;
  return o;
}

// A poppler-utils program's output; nullopt when it is not installed.
std::optional<std::string> Tool(const std::string& name, std::vector<std::string> args) {
  auto path = helpers::LookPath(name);
  if (!path) return std::nullopt;
  args.insert(args.begin(), *path);
  auto r = testutil::RunProcess(args, {}, {"TZ=UTC"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// pdfinfo's "Key: value" lines.
std::map<std::string, std::string> PdfInfo(const fs::path& file) {
  std::map<std::string, std::string> out;
  auto text = Tool("pdfinfo", {"-isodates", file.string()});
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 1;
  }
  return out;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* At(int x, int y) const { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

Picture DecodePNG(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture p;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return p;
  image.format = PNG_FORMAT_RGBA;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) p = {};
  return p;
}

TEST(EngineTest, FieldsAgreeWithPdfinfo) {
  if (!helpers::LookPath("pdfinfo")) GTEST_SKIP() << "no pdfinfo";
  Engine engine(Options());
  for (std::string name : {"letter.pdf", "landscape.pdf", "rotated.pdf", "ten-pages.pdf"}) {
    SCOPED_TRACE(name);
    auto info = engine.Extract(Fixture(name), 400'000);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    auto want = PdfInfo(kFixtures / name);
    EXPECT_EQ(info->title, want["Title"]);
    EXPECT_EQ(info->author, want["Author"]);
    EXPECT_EQ(info->producer, want["Producer"]);
    EXPECT_EQ(std::to_string(info->page_count), want["Pages"]);
    EXPECT_EQ(fmt::format("{}", info->version), want["PDF version"]);
    ASSERT_TRUE(info->created.has_value());
    // pdfinfo -isodates writes the date with its own offset: compare instants.
    auto pdfinfo_date = jsutil::DateParse(want["CreationDate"].size() == 22
                                              ? want["CreationDate"] + ":00"
                                              : want["CreationDate"]);
    ASSERT_TRUE(pdfinfo_date.has_value()) << want["CreationDate"];
    EXPECT_EQ(*info->created, *pdfinfo_date);
  }
  auto letter = engine.Extract(Fixture("letter.pdf"), 400'000);
  ASSERT_TRUE(letter.has_value());
  EXPECT_EQ(letter->title, "Quarterly Report");
  EXPECT_EQ(letter->author, "Ada Lovelace");
  EXPECT_EQ(jsutil::ISO(*letter->created), "2023-04-05T06:07:08.000Z");
  EXPECT_EQ(letter->version, 1.6);
}

TEST(EngineTest, TextEqualsPdftotextPageByPage) {
  if (!helpers::LookPath("pdftotext")) GTEST_SKIP() << "no pdftotext";
  Engine engine(Options());
  for (std::string name : {"letter.pdf", "landscape.pdf", "ten-pages.pdf"}) {
    SCOPED_TRACE(name);
    auto info = engine.Extract(Fixture(name), 400'000);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    std::string want;
    for (int page = 1; page <= info->page_count; ++page) {
      auto text = Tool("pdftotext", {"-nopgbrk", "-f", std::to_string(page), "-l", std::to_string(page),
                                     (kFixtures / name).string(), "-"});
      if (page > 1) want += '\n';
      // The engine writes ligatures and special spaces out, as NormalizeUnicode does.
      want += NormalizeUnicode(*text);
    }
    EXPECT_EQ(info->text, want);
  }
  auto letter = engine.Extract(Fixture("letter.pdf"), 400'000);
  ASSERT_TRUE(letter.has_value());
  EXPECT_NE(letter->text.find("The office file ledger"), std::string::npos) << letter->text;
  EXPECT_NE(letter->text.find("Second page: outlook"), std::string::npos);
}

TEST(EngineTest, TextBudgetIsCheckedBeforeEachPage) {
  Engine engine(Options());
  auto all = engine.Extract(Fixture("ten-pages.pdf"), 400'000);
  ASSERT_TRUE(all.has_value());
  auto one = engine.Extract(Fixture("ten-pages.pdf"), 10);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->page_count, 10);
  EXPECT_TRUE(all->text.starts_with(one->text));
  EXPECT_GT(one->text.size(), 10u);
  EXPECT_EQ(one->text.find("Chapter 2"), std::string::npos);
  // Exactly one page's length lets the second page in, no more.
  auto two = engine.Extract(Fixture("ten-pages.pdf"), static_cast<int64_t>(one->text.size()) + 1);
  ASSERT_TRUE(two.has_value());
  EXPECT_NE(two->text.find("Chapter 2"), std::string::npos);
  EXPECT_EQ(two->text.find("Chapter 3"), std::string::npos);
  auto none = engine.Extract(Fixture("ten-pages.pdf"), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text, "");
  EXPECT_EQ(none->title, "Ten Pages");
}

TEST(EngineTest, FilesThatDoNotOpen) {
  Engine engine(Options());
  struct Case {
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {Fixture("encrypted.pdf"), "No password given"},
      {"this is not a PDF file", "Invalid PDF structure."},
      {"", "Invalid PDF structure."},
      {Fixture("letter.pdf").substr(0, 400), "Invalid PDF structure."},
  };
  for (const Case& c : cases) {
    auto info = engine.Extract(c.data, 400'000);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), c.error);
    auto png = engine.RenderFirstPage(c.data, 512);
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error().message(), c.error);
  }
}

TEST(EngineTest, FirstPageRendersOnWhiteAtTheRequestedWidth) {
  Engine engine(Options());
  struct Case {
    const char* name;
    int width, height;
  };
  const Case cases[] = {
      {"letter.pdf", 512, 663},     // 612 x 792: ceil(662.59)
      {"rotated.pdf", 512, 396},    // turned a quarter: 792 x 612
      {"landscape.pdf", 512, 361},  // 595.3 x 419.6: ceil(360.88)
      {"letter.pdf", 100, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = engine.RenderFirstPage(Fixture(c.name), c.width);
    ASSERT_TRUE(png.has_value()) << png.error().message();
    Picture pic = DecodePNG(*png);
    ASSERT_EQ(pic.width, c.width);
    ASSERT_EQ(pic.height, c.height);
    // The page paints no background: its corners come out opaque white.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{c.width - 1, c.height - 1}}) {
      const uint8_t* px = pic.At(x, y);
      EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), (std::array<int, 4>{255, 255, 255, 255}));
    }
    // And the text is drawn: some pixels are darker.
    int dark = 0;
    for (std::size_t i = 0; i < pic.rgba.size(); i += 4) dark += pic.rgba[i] < 200;
    EXPECT_GT(dark, 20);
  }
  auto bad = engine.RenderFirstPage(Fixture("letter.pdf"), 0);
  EXPECT_FALSE(bad.has_value());
}

class HookTest : public ::testing::Test {
 protected:
  testutil::ScopedEnv hooks_{"NUVRA_PDFX_TEST_HOOKS", "1"};
};

TEST_F(HookTest, ACrashFailsOneCallAndTheNextWorks) {
  Engine engine(Options(1));
  ASSERT_TRUE(engine.Extract(Fixture("letter.pdf"), 400'000).has_value());
  auto crashed = engine.Extract("%NUVRA-CRASH\n", 400'000);
  ASSERT_FALSE(crashed.has_value());
  EXPECT_NE(crashed.error().message().find("signal: aborted"), std::string::npos) << crashed.error().message();
  auto crashed_render = engine.RenderFirstPage("%NUVRA-CRASH\n", 512);
  ASSERT_FALSE(crashed_render.has_value());
  auto next = engine.Extract(Fixture("letter.pdf"), 400'000);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->page_count, 2);
  EXPECT_EQ(engine.started(), 3);
}

// Four pages of Helvetica text, "Page one" to "Page four", behind a first
// line of the helper's test hooks.
std::string FourPages(std::string_view hook) {
  testing::PdfWriter pdf(fmt::format("1.4\n{}", hook));
  const int catalog = pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Add("<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R 10 0 R] /Count 4 >>");
  const int font = pdf.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const char* words : {"Page one", "Page two", "Page three", "Page four"}) {
    const int page = pdf.Reserve();
    const int content =
        pdf.Add(testing::StreamObject("", fmt::format("BT /F1 12 Tf 72 720 Td {} Tj ET", testing::PdfString(words))));
    pdf.Set(page, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} "
                              "0 R >> >> /Contents {} 0 R >>",
                              font, content));
  }
  return pdf.Finish(catalog, 0);
}

// A page that runs a reading of several pages out of memory, and that the
// run of it alone under the ceiling answers without (the parser cannot load
// it), is passed as a page without text: the extract ends with the other
// pages' text, one run under the first limit before it and one after.
TEST_F(HookTest, APageAnsweredWithoutItsTextIsPassed) {
  Engine engine(Options(1));
  const std::string pdf = FourPages("%NUVRA-UNLOADABLE-PAGE-1");
  testing::AskedReservations reservations;
  auto info = engine.Extract(pdf, 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->page_count, 4);
  EXPECT_EQ(info->warning, "");
  for (const char* words : {"Page one", "Page three", "Page four"}) {
    EXPECT_NE(info->text.find(words), std::string::npos) << info->text;
  }
  EXPECT_EQ(info->text.find("Page two"), std::string::npos) << info->text;
  const int64_t first = ExtractMemoryLimit(pdf);
  EXPECT_EQ(reservations.asked(), (std::vector<int64_t>{first, DefaultMemoryCeiling(), first}));
  EXPECT_LE(engine.started(), 3);
}

// A page that needs more than any limit is left out and named in the
// warning; the pages after it are read.
TEST_F(HookTest, APageOverEveryLimitIsNamed) {
  Engine engine(Options(1));
  auto info = engine.Extract(FourPages("%NUVRA-HEAVY-PAGE-2"), 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->warning, fmt::format("the text of page 3 needed more than the {} MiB allowed for this file",
                                       DefaultMemoryCeiling() >> 20));
  EXPECT_NE(info->text.find("Page four"), std::string::npos) << info->text;
  EXPECT_EQ(info->text.find("Page three"), std::string::npos) << info->text;
}

// While a hung call holds the only instance, another call waits at most the
// borrow time-out; the hung call ends at its own time-out and the next call
// gets a fresh instance.
TEST_F(HookTest, AHangFailsOneCallAndTheNextWorks) {
  EngineOptions o = Options(1);
  o.call_timeout = 10s;
  o.borrow_timeout = 200ms;
  Engine engine(o);
  Result<Info> hung = Fail("not run");
  std::thread holder([&] { hung = engine.Extract("%NUVRA-HANG\n", 400'000); });
  for (int i = 0; i < 20'000'000 && engine.peak_busy() == 0; ++i) std::this_thread::yield();
  ASSERT_EQ(engine.peak_busy(), 1);
  auto waited = engine.Extract(Fixture("letter.pdf"), 400'000);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "no PDF engine instance became free within 0.2 s");
  holder.join();
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "the PDF engine did not finish within 10 s; its instance was replaced");
  auto next = engine.RenderFirstPage(Fixture("letter.pdf"), 512);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(engine.started(), 2);
}

// This process's children that run the helper program.
std::vector<int> HelperChildren() {
  std::vector<int> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testutil::ReadFile(e.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(nuvra-pdfx)") == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == ::getpid()) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

TEST(EngineTest, AnInstanceThatDiedWhileIdleIsNotUsed) {
  Engine engine(Options(1));
  ASSERT_TRUE(engine.Extract(Fixture("letter.pdf"), 400'000).has_value());
  auto pids = HelperChildren();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  // Reaped by the instance's waiter.
  for (int i = 0; i < 20'000'000 && fs::exists("/proc/" + std::to_string(pids[0])); ++i) std::this_thread::yield();
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(pids[0])));
  auto next = engine.Extract(Fixture("letter.pdf"), 400'000);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(engine.started(), 2);
}

TEST(EngineTest, ConcurrentCallsShareTheInstances) {
  Engine engine(Options(2));
  std::string letter = Fixture("letter.pdf");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) ok += engine.Extract(letter, 400'000).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_LE(engine.peak_busy(), 2);
  EXPECT_LE(engine.started(), 2);
}

TEST(ProcessEngineTest, ProcessWidePoolUsesTheConfiguredHelper) {
  testutil::ScopedEnv helper("NUVRA_PDF_HELPER_PATH", HelperPath());
  Warm();
  auto info = Extract(Fixture("letter.pdf"), 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->page_count, 2);
  auto png = RenderFirstPage(Fixture("letter.pdf"), 512);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(DecodePNG(*png).height, 663);
}

}  // namespace
}  // namespace nuvra::pdfx
