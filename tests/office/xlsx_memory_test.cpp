// How much the office readers hold while reading large files for their text
// or their preview: the heap's peak, counted by the heap counter this
// program links (so it runs apart from the other office tests).
#include <gtest/gtest.h>

#include "jsutil/text.h"
#include "office/heavy_word_files.h"
#include "office/heavy_workbooks.h"
#include "office/preview.h"
#include "office/xlsx.h"
#include "testutil/heap_counter.h"

namespace nuvra::office {
namespace {

using testing::FormulaWorkbook;

constexpr size_t kKeptUnits = 400000;

// Five million formula cells inflate to a sheet part of about 160 MB; the
// part is read whole, but what is kept of the cells is what the caller
// keeps. Holding every cell took about 1 GB.
constexpr int64_t kBound = int64_t{300} << 20;

TEST(ExcelMemory, TextOfFiveMillionFormulaCellsKeepsTheCappedRows) {
  const std::string big = FormulaWorkbook(5'000'000);
  ASSERT_LT(big.size(), 1u << 20);
  Result<std::string> text;
  ExcelTextLimits limits;
  limits.max_units = kKeptUnits;
  const int64_t used = testutil::HeapPeakDuring([&] { text = XlsxText(big, limits); });
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_LT(used, kBound) << "peak heap " << (used >> 20) << " MiB";

  // A workbook of the same first rows, read whole, gives the same kept text.
  auto small = XlsxText(FormulaWorkbook(250'000));
  ASSERT_TRUE(small);
  ASSERT_GT(small->size(), kKeptUnits);
  EXPECT_EQ(jsutil::Truncate(*text, kKeptUnits), jsutil::Truncate(*small, kKeptUnits));
}

TEST(ExcelMemory, PreviewOfFiveMillionFormulaCellsKeepsTheShownCells) {
  const std::string big = FormulaWorkbook(5'000'000);
  Result<Preview> preview;
  const int64_t used = testutil::HeapPeakDuring([&] { preview = Render("excel", big); });
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_LT(used, kBound) << "peak heap " << (used >> 20) << " MiB";
  EXPECT_TRUE(preview->truncated);

  // The 300 rows shown (of their 50 columns, 40), as a workbook of just
  // those rows shows them.
  auto shown = Render("excel", FormulaWorkbook(300 * 50));
  ASSERT_TRUE(shown);
  EXPECT_EQ(preview->html, shown->html);
}

// Four slides whose one run each inflates to 255 MiB, in a file of about
// 1 MB: reading each slide whole and scanning it held some 4.3 GB.
TEST(PowerPointMemory, PreviewOfHugeSlidesHoldsWhatItShows) {
  const std::string deck = testing::BigSlidesPptx(4, size_t{255} << 20);
  ASSERT_LT(deck.size(), 2u << 20);
  Result<Preview> preview;
  const int64_t used = testutil::HeapPeakDuring([&] { preview = Render("powerpoint", deck); });
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_LT(used, int64_t{64} << 20) << "peak heap " << (used >> 20) << " MiB";
  EXPECT_TRUE(preview->truncated);

  // What it shows of each slide, a deck of the same slides only a little
  // longer than that shows too.
  auto shown = Render("powerpoint", testing::BigSlidesPptx(4, size_t{1} << 20));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->truncated);
  EXPECT_EQ(preview->html, shown->html);
}

}  // namespace
}  // namespace nuvra::office
