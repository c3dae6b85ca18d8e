// The Word preview of the LibreOffice fixture document as a browser shows
// it: headless Chromium renders the HTML to a PNG, and a few pixels show the
// heading, the table with its merged cells and the embedded picture. The page
// colours each part so that its pixels can be told apart whatever fonts the
// machine has.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "helpers/child_process.h"
#include "imaging/decode.h"
#include "office/docx_preview.h"
#include "testutil/testutil.h"

namespace nuvra::office {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(NUVRA_SOURCE_DIR) / "tests/fixtures/office";

constexpr int kWidth = 800;
constexpr int kHeight = 1000;
constexpr int kPictureSide = 120;

// Heading on blue with white text, table cells green with black borders and
// dark green text (never black, so border pixels stay apart from glyphs), the
// 16-pixel picture drawn at 120 pixels without smoothing.
constexpr const char* kStyle =
    "body{margin:0;background:#fff}"
    "h1{margin:0;background:rgb(0,0,255);color:#fff}"
    "table{background:rgb(0,255,0);border-collapse:collapse}"
    "td,th{border:2px solid #000;padding:4px;color:rgb(0,128,0)}"
    "img{width:120px;height:120px;image-rendering:pixelated}";

struct RGB {
  uint8_t r, g, b;
  bool operator==(const RGB&) const = default;
};

struct Box {
  int x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;  // inclusive
  int count = 0;
  bool empty() const { return count == 0; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};

class Shot {
 public:
  explicit Shot(imaging::Image img) : img_(std::move(img)) {}
  int width() const { return img_.width; }
  int height() const { return img_.height; }
  RGB At(int x, int y) const {
    const uint8_t* p = img_.At(x, y);
    return {p[0], p[1], p[2]};
  }
  // Where pixels of exactly this colour are.
  Box Find(RGB colour) const {
    Box b;
    for (int y = 0; y < img_.height; ++y) {
      for (int x = 0; x < img_.width; ++x) {
        if (At(x, y) != colour) continue;
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
        ++b.count;
      }
    }
    return b;
  }
  // Runs of border-black pixels along row y from x0 to x1.
  int BlackRuns(int y, int x0, int x1) const {
    int runs = 0;
    bool in_run = false;
    for (int x = x0; x <= x1; ++x) {
      const bool black = IsBlack(At(x, y));
      if (black && !in_run) ++runs;
      in_run = black;
    }
    return runs;
  }
  static bool IsBlack(RGB c) { return c.r < 40 && c.g < 40 && c.b < 40; }

 private:
  imaging::Image img_;
};

constexpr RGB kBlue{0, 0, 255};
constexpr RGB kGreen{0, 255, 0};
constexpr RGB kRed{255, 0, 0};

TEST(WordPreviewInBrowser, ChromiumShowsHeadingTableAndPicture) {
  auto chromium = helpers::LookPath("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup-deps installs it)";

  auto preview = RenderWord(testutil::ReadFile(kFixtures / "document.docx"));
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  ASSERT_FALSE(preview->truncated);

  testutil::TempDir dir;
  const fs::path page = dir.Write("page.html", std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>") +
                                                   kStyle + "</style></head><body>" + preview->html + "</body></html>");
  const fs::path png = dir.path() / "shot.png";
  const fs::path profile = dir.path() / "profile";
  {
    testutil::Subprocess browser({.argv = {*chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                           "--user-data-dir=" + profile.string(), "--no-first-run",
                                           "--hide-scrollbars", "--force-device-scale-factor=1",
                                           "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight),
                                           "--screenshot=" + png.string(), "file://" + page.string()},
                                  .env = {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + profile.string(),
                                          "XDG_CACHE_HOME=" + profile.string()},
                                  .dir = {}});
    // Chromium ends once the screenshot is written; the bound only catches a hang.
    auto status = browser.Wait(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "chromium did not finish: " << browser.Stderr();
    ASSERT_EQ(*status, 0) << browser.Stderr();
    ASSERT_TRUE(fs::exists(png)) << browser.Stderr();
  }
  const std::string bytes = testutil::ReadFile(png);
  auto img = imaging::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(img.has_value()) << img.error().message();
  const Shot shot(std::move(*img));
  ASSERT_EQ(shot.width(), kWidth);
  ASSERT_EQ(shot.height(), kHeight);

  // The heading: a blue band across the top holding white letters.
  const Box heading = shot.Find(kBlue);
  ASSERT_FALSE(heading.empty()) << "no heading";
  EXPECT_EQ(heading.y0, 0);
  EXPECT_EQ(heading.width(), kWidth);
  EXPECT_GE(heading.height(), 20);
  int letters = 0;
  for (int y = heading.y0; y <= heading.y1; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const RGB c = shot.At(x, y);
      letters += c.r > 230 && c.g > 230 && c.b > 230;
    }
  }
  EXPECT_GT(letters, 100) << "the heading shows no text";

  // The table: green cells below the heading. Its first row is one cell two
  // columns wide and a cell two rows tall, so a line through the first row
  // crosses three borders (left, between, right) and one through the second
  // row four; the border under the wide cell stops at the tall one.
  const Box table = shot.Find(kGreen);
  ASSERT_FALSE(table.empty()) << "no table";
  EXPECT_GT(table.y0, heading.y1);
  int under_wide = -1;
  for (int y = table.y0; y <= table.y1 && under_wide < 0; ++y) {
    if (Shot::IsBlack(shot.At(table.x0 + 1, y))) under_wide = y;
  }
  ASSERT_GT(under_wide, table.y0) << "no border between the table's rows";
  EXPECT_EQ(shot.At(table.x1 - 1, under_wide), kGreen) << "the tall cell is cut by the row border";
  const int left = table.x0 - 4, right = table.x1 + 4;
  EXPECT_EQ(shot.BlackRuns((table.y0 + under_wide) / 2, left, right), 3);
  EXPECT_EQ(shot.BlackRuns((under_wide + table.y1) / 2, left, right), 4);

  // The picture: the fixture's red square, decoded from its data URL and
  // drawn whole at the size the page gives it, below the table.
  const Box picture = shot.Find(kRed);
  ASSERT_FALSE(picture.empty()) << "no picture";
  EXPECT_EQ(picture.width(), kPictureSide);
  EXPECT_EQ(picture.height(), kPictureSide);
  EXPECT_EQ(picture.count, kPictureSide * kPictureSide);
  EXPECT_GT(picture.y0, table.y1);
}

}  // namespace
}  // namespace nuvra::office
