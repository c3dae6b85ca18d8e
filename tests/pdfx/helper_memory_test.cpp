// What an engine instance may hold for one call, and how the call reserves it.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/memory_reserve.h"
#include "pdfx/asked_reservations.h"
#include "pdfx/engine.h"
#include "pdfx/huge_jpeg_pdf.h"
#include "pdfx/ordinary_pdfs.h"
#include "pdfx/wire.h"
#include "testutil/testutil.h"

namespace nuvra::pdfx {
namespace {

namespace fs = std::filesystem;

std::string Letter() { return testutil::ReadFile(fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures/pdf/letter.pdf"); }

EngineOptions Options(int max_instances) {
  EngineOptions o;
  o.helper_path = (testutil::BinDir() / "nuvra-pdfx").string();
  o.max_instances = max_instances;
  return o;
}

std::string OutOfMemoryText(int64_t limit) {
  return fmt::format("the PDF engine needed more than the {} MiB allowed for this file; its instance was replaced",
                     limit >> 20);
}

TEST(HelperMemoryTest, AProgressivePictureRendersWhenItsDecodeFitsTheRendersRoom) {
  Engine engine(Options(1));
  // 2000 × 2000 pixels: 24 MB of coefficients.
  auto png = engine.RenderFirstPage(testing::PdfDrawingHugeJpeg(2000), 512);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_TRUE(png->starts_with("\x89PNG"));
}

// A picture whose decode needs far more than a page's drawing (4000 × 4000
// pixels: 96 MB of coefficients) renders in one run: the first limit makes
// room for it.
TEST(HelperMemoryTest, APicturesDecodeIsRoomedForInTheFirstRun) {
  Engine engine(Options(1));
  const std::string pdf = testing::PdfDrawingHugeJpeg(4000);
  EXPECT_GT(RenderMemoryLimit(pdf, 512), int64_t{96} << 20);
  auto png = engine.RenderFirstPage(pdf, 512);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_EQ(engine.started(), 1);
}

// What a first-page render asks of the budget, and how many runs it takes.
struct RenderCase {
  const char* name;
  std::string (*make)();
  // The reservations asked, from the document and the engine's ceiling.
  std::vector<int64_t> (*asked)(const std::string& pdf, int64_t ceiling);
  bool renders;
};

void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

std::vector<int64_t> OneRun(const std::string& pdf, int64_t) { return {RenderMemoryLimit(pdf, 512)}; }

const RenderCase kRenderCases[] = {
    // Photo pages of 12 and 24 megapixels render in one run, progressive
    // (6 bytes a pixel of coefficients) or not.
    {"Progressive12MP", [] { return testing::PhotoPage(4000, 3000, true, 90); }, OneRun, true},
    {"Progressive24MP", [] { return testing::ProgressivePhotoPage(); }, OneRun, true},
    {"Baseline12MP", [] { return testing::PhotoPage(4000, 3000, false, 90); }, OneRun, true},
    // A letter asks what it asked before its pictures were counted: its
    // rest allowance, four copies of itself, two tables of 1024 objects,
    // three 512 × 1024 pages and the room for a page's drawing (54 MiB
    // beside the copies and tables).
    {"Letter", Letter,
     [](const std::string& pdf, int64_t) {
       return std::vector<int64_t>{(int64_t{16} << 20) + 4 * static_cast<int64_t>(pdf.size()) + 2 * 1024 * 40 +
                                   3 * (512 * 1024 * 4) + (int64_t{32} << 20)};
     },
     true},
    // A picture declaring 60000 × 60000 pixels (21.6 GB of coefficients) is
    // rendered once, at the ceiling, and fails there.
    {"Declares60000Square", [] { return testing::PdfDrawingHugeJpeg(60000); },
     [](const std::string&, int64_t ceiling) { return std::vector<int64_t>{ceiling}; }, false},
};

class FirstPageRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(FirstPageRenderTest, ReservesOnceForWhatThePageNeeds) {
  const RenderCase& c = GetParam();
  if (!c.renders && !kHelperMemoryLimited) GTEST_SKIP() << "a sanitizer build's helper runs without a memory limit";
  EngineOptions options = Options(1);
  options.memory_ceiling = int64_t{512} << 20;
  Engine engine(options);
  const std::string pdf = c.make();
  testing::AskedReservations reservations;
  auto png = engine.RenderFirstPage(pdf, 512);
  EXPECT_EQ(reservations.asked(), c.asked(pdf, options.memory_ceiling));
  EXPECT_EQ(engine.started(), 1);
  if (c.renders) {
    ASSERT_TRUE(png.has_value()) << png.error().message();
    EXPECT_TRUE(png->starts_with("\x89PNG"));
  } else {
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error().message(), OutOfMemoryText(options.memory_ceiling));
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, FirstPageRenderTest, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two files needing 4.4 GiB at once, as two file workers send them: each
// render runs once, at the ceiling, and fails there, far below what the
// decoder asks for; the two never run at the ceiling together, and the
// instances are replaced for the files after them.
TEST(HelperMemoryTest, AHugePictureFailsTheRenderAtTheCeiling) {
  if (!kHelperMemoryLimited) GTEST_SKIP() << "a sanitizer build's helper runs without a memory limit";
  EngineOptions options = Options(2);
  options.memory_ceiling = int64_t{256} << 20;
  Engine engine(options);
  const std::string pdf = testing::PdfDrawingHugeJpeg(28000);
  ASSERT_LT(pdf.size(), 1500u);
  ASSERT_GT(RenderMemoryLimit(pdf, 512), options.memory_ceiling);
  const Result<std::string> not_run = Fail(Error("not run"));
  std::vector<Result<std::string>> renders(2, not_run);
  std::vector<std::thread> threads;
  for (auto& render : renders) threads.emplace_back([&] { render = engine.RenderFirstPage(pdf, 512); });
  for (auto& t : threads) t.join();
  for (const auto& render : renders) {
    ASSERT_FALSE(render.has_value());
    EXPECT_EQ(render.error().message(), OutOfMemoryText(options.memory_ceiling));
  }
  EXPECT_GT(engine.peak_instance_resident(), 0);
  EXPECT_LE(engine.peak_instance_resident(), options.memory_ceiling);
  EXPECT_EQ(engine.started(), 2);

  auto info = engine.Extract(pdf, 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(info->text.starts_with("Huge picture page")) << info->text;
  auto letter = engine.RenderFirstPage(Letter(), 512);
  ASSERT_TRUE(letter.has_value()) << letter.error().message();
  EXPECT_EQ(engine.started(), 3);
}

// What a call reserves follows the document and the page: a letter's
// render reserves room for its own page, not for the tallest page there
// is, and a document declaring many objects reserves their table.
TEST(HelperMemoryTest, LimitsFollowTheDocumentAndThePage) {
  const std::string letter = Letter();
  EXPECT_LT(RenderMemoryLimit(letter, 512), int64_t{64} << 20);
  EXPECT_LT(ExtractMemoryLimit(letter), int64_t{64} << 20);
  EXPECT_GT(RenderMemoryLimit(letter, 1024), RenderMemoryLimit(letter, 512));
  const struct {
    std::string_view text;
    int64_t objects;
  } cases[] = {
      {"trailer << /Size 12 /Root 1 0 R >>", 12},
      {"<< /Type /XRef /Size\n1500000 /W [1 4 2] >> trailer << /Size 7 >>", 1'500'000},
      {"<< /SizeOf 99 /Size /Name >>", 0},
      {"no objects", 0},
      {"/Size 99999999999999999999", INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(DeclaredObjects(c.text), c.objects) << c.text;
  // A letter declaring 1.5 million objects (poppler's table of them takes
  // 80 MiB to read, 160 to render) is read and rendered in its first run:
  // each call asks its reservation once.
  if (kHelperMemoryLimited) {
    const std::string many = testing::LetterDeclaringManyObjects();
    Engine engine(Options(1));
    testing::AskedReservations reservations;
    ASSERT_TRUE(engine.Extract(many, 400'000).has_value());
    ASSERT_TRUE(engine.RenderFirstPage(many, 512).has_value());
    EXPECT_EQ(reservations.asked(), (std::vector<int64_t>{ExtractMemoryLimit(many), RenderMemoryLimit(many, 512)}));
  }
}

TEST(HelperMemoryTest, TheTextAndInformationOfAHugePicturesFileAreRead) {
  Engine engine(Options(1));
  auto info = engine.Extract(testing::PdfDrawingHugeJpeg(28000), 400'000);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(info->text.starts_with("Huge picture page")) << info->text;
  EXPECT_EQ(info->title, "Huge picture");
  EXPECT_EQ(info->author, "Nuvra Tests");
  EXPECT_EQ(info->page_count, 1);
}

// A budget with room for one holder: a second reservation waits until the
// first hold is given back.
class OneAtATime {
 public:
  Result<imaging::MemoryHold> Reserve(int64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    asked_.push_back(bytes);
    cv_.wait(lock, [&] { return !held_; });
    held_ = true;
    return imaging::MemoryHold(static_cast<void*>(nullptr), [this](void*) {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
      cv_.notify_all();
    });
  }
  std::vector<int64_t> asked() const {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }
  bool held() const {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<int64_t> asked_;
};

// Every call reserves its instance's limit on its own thread before it takes
// an instance and gives it back after the instance is returned: with room
// for one limit, never two instances serve at once although three may.
TEST(HelperMemoryTest, EachCallHoldsItsLimitInTheThreadsBudgetWhileItsInstanceServes) {
  Engine engine(Options(3));
  const std::string letter = Letter();
  OneAtATime budget;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      imaging::MemoryReserveScope scope([&](int64_t bytes) { return budget.Reserve(bytes); });
      for (int i = 0; i < 2; ++i) {
        ok += engine.RenderFirstPage(letter, 512).has_value();
        ok += engine.Extract(letter, 400'000).has_value();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(engine.peak_busy(), 1);
  EXPECT_FALSE(budget.held());
  std::vector<int64_t> asked = budget.asked();
  ASSERT_EQ(asked.size(), 16u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RenderMemoryLimit(letter, 512)), 8);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), ExtractMemoryLimit(letter)), 8);
}

TEST(HelperMemoryTest, ARefusedReservationFailsTheCallBeforeAnInstanceStarts) {
  Engine engine(Options(1));
  imaging::MemoryReserveScope scope([](int64_t) -> Result<imaging::MemoryHold> { return Fail(Error::Canceled()); });
  auto png = engine.RenderFirstPage(Letter(), 512);
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error().message(), "context canceled");
  auto info = engine.Extract(Letter(), 400'000);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "context canceled");
  EXPECT_EQ(engine.started(), 0);
}

// A document's leftovers would count against the next one's limit without
// being reserved for it: such an instance is ended instead of kept.
TEST(HelperMemoryTest, AnInstanceThatKeepsMemoryAfterACallIsNotReused) {
  if (!kHelperMemoryLimited) GTEST_SKIP() << "a sanitizer build's helper holds its shadow memory";
  testutil::ScopedEnv hooks("NUVRA_PDFX_TEST_HOOKS", "1");
  Engine engine(Options(1));
  const std::string letter = Letter();
  ASSERT_TRUE(engine.Extract(letter, 400'000).has_value());
  ASSERT_TRUE(engine.RenderFirstPage(letter, 512).has_value());
  EXPECT_EQ(engine.started(), 1);
  auto kept = engine.Extract("%NUVRA-KEEP\n", 400'000);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(), "Invalid PDF structure.");
  ASSERT_TRUE(engine.Extract(letter, 400'000).has_value());
  EXPECT_EQ(engine.started(), 2);
}

}  // namespace
}  // namespace nuvra::pdfx
