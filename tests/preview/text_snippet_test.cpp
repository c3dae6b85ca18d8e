#include <gtest/gtest.h>

#include <span>
#include <string>

#include "imaging/decode.h"
#include "jsutil/text.h"
#include "preview/font.h"
#include "preview/thumbnail.h"

namespace nuvra::preview {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SnippetPiecesTest, LongLinesAreCutIntoPiecesOf64Units) {
  auto pieces = SnippetPieces(std::string(200, 'a'));
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 4u);
  EXPECT_EQ((*pieces)[0].size(), 64u);
  EXPECT_EQ((*pieces)[1].size(), 64u);
  EXPECT_EQ((*pieces)[2].size(), 64u);
  EXPECT_EQ((*pieces)[3].size(), 8u);
}

TEST(SnippetPiecesTest, OnlyTheFirst36PiecesAreKept) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "line " + std::to_string(i) + "\n";
  auto pieces = SnippetPieces(text);
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 36u);
  EXPECT_EQ(pieces->back(), "line 35");
}

TEST(SnippetPiecesTest, LineEndsEmptyLinesTabsAndUnits) {
  // "\r\n" is one break, "\r" and "\n" each one; an empty line is a piece.
  auto pieces = SnippetPieces("a\r\nb\rc\n\n\td");
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(*pieces, (std::vector<std::string>{"a", "b", "c", "", "    d"}));
  // Characters outside the basic plane count two units: 32 fill a piece.
  std::string emoji;
  for (int i = 0; i < 33; ++i) emoji += "\xF0\x9F\x98\x80";
  pieces = SnippetPieces(emoji);
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 2u);
  EXPECT_EQ(jsutil::Len((*pieces)[0]), 64u);
  EXPECT_EQ(jsutil::Len((*pieces)[1]), 2u);
}

TEST(SnippetPiecesTest, EmptyOrWhiteSpaceTextFails) {
  for (const std::string& text : {std::string(), std::string(" \t\r\n "), std::string("\xC2\xA0\n")}) {
    auto pieces = SnippetPieces(text);
    ASSERT_FALSE(pieces.has_value());
    EXPECT_EQ(pieces.error().message(), "File is empty");
  }
  // Only the first 20,000 bytes are read: text after them does not count.
  EXPECT_FALSE(SnippetPieces(std::string(20000, ' ') + "late text").has_value());
}

TEST(TextSnippetTest, DrawsDarkTextOnAWhitePage) {
  EXPECT_GT(SnippetFont().size(), 10000u);
  auto png = RenderTextSnippet("int main() {\n\treturn 0;\n}\n");
  ASSERT_TRUE(png.has_value()) << png.error().message();
  auto img = imaging::Decode(Bytes(*png));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 512);
  EXPECT_EQ(img->height, 660);
  int dark = 0, darkest = 255;
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const uint8_t* p = img->At(x, y);
      if (p[0] < 128) {
        ++dark;
        // Ink stays inside the left margin and the first three lines.
        EXPECT_GE(x, 16);
        EXPECT_LT(y, 16 + 17 * 3 + 4);
      }
      darkest = std::min<int>(darkest, p[0]);
    }
  }
  EXPECT_GT(dark, 50);
  EXPECT_LE(darkest, 40);  // full coverage reaches the ink level
  EXPECT_EQ(img->At(500, 650)[0], 255);
}

}  // namespace
}  // namespace nuvra::preview
