#include "searchd/format.h"

#include <gtest/gtest.h>

#include "searchd/vocabulary.h"

namespace nuvra::searchd {
namespace {

std::string Fmt(std::string_view query, std::string_view text, bool highlight, std::optional<size_t> crop) {
  Vocabulary none;
  Matcher m(ReadQueryWords(query, none));
  FormatOptions o;
  o.highlight = highlight;
  o.crop = crop;
  o.pre = "<em>";
  o.post = "</em>";
  o.marker = "…";
  return FormatText(text, m, o);
}

// Cases of Meilisearch's own formatter tests for the query "split the world".
TEST(FormatTest, MeilisearchCropAndHighlightCases) {
  struct Case {
    std::string text;
    bool highlight;
    std::optional<size_t> crop;
    std::string want;
  } cases[] = {
      {"A quick brown fox can not jump 32 feet, right? Brr, it is cold!", false, std::nullopt,
       "A quick brown fox can not jump 32 feet, right? Brr, it is cold!"},
      {"Natalie risk her future to build a world with the boy she loves.", true, std::nullopt,
       "Natalie risk her future to build a <em>world</em> with <em>the</em> boy she loves."},
      {"A quick brown fox can not jump 32 feet, right? Brr, it is cold!", false, 10,
       "A quick brown fox can not jump 32 feet, right…"},
      {"(A quick brown fox can not jump 32 feet, right? Brr, it is cold!)", false, 10,
       "(A quick brown fox can not jump 32 feet, right…"},
      {"Natalie risk her future to build a world with the boy she loves. Emily Henry: The Love That Split The "
       "World.",
       true, 10, "…she loves. Emily Henry: <em>The</em> Love That <em>Split</em> <em>The</em> <em>World</em>."},
      {"The world split void void void void void void void void void split the world void void", true, 10,
       "…void void void void void <em>split</em> <em>the</em> <em>world</em> void void"},
      {"split void the void void world void void void void void void void void void void split the world void void",
       false, 10, "…void void void void void split the world void void"},
      {"", true, 10, ""},
      {":-)", true, 10, ":-)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt("split the world", c.text, c.highlight, c.crop), c.want) << c.text;
}

TEST(FormatTest, HighlightsPrefixesAndTypos) {
  EXPECT_EQ(Fmt("world", "Ŵôřlḑôle", true, std::nullopt), "<em>Ŵôřlḑ</em>ôle");
  EXPECT_EQ(Fmt("world", "Ŵôřlḑ", true, std::nullopt), "<em>Ŵôřlḑ</em>");
  EXPECT_EQ(Fmt("westfali", "Westfália", true, std::nullopt), "<em>Westfáli</em>a");
  EXPECT_EQ(Fmt("housng drawing", "pump housing", true, std::nullopt), "pump <em>housing</em>");
  EXPECT_EQ(Fmt("capt ", "captain", true, std::nullopt), "captain");  // no prefix after a blank
}

TEST(FormatTest, HighlightsWholePhrasesAndNoNegativeTerm) {
  struct Case {
    std::string q, text, want;
  } cases[] = {
      {"\"pump housing\"", "a pump, a housing, the pump housing",
       "a pump, a housing, the <em>pump</em> <em>housing</em>"},
      {"\"pump housing\" -steel", "steel Pump-Housing", "steel <em>Pump</em>-<em>Housing</em>"},
      {"pump \"pump housing\"", "pump housing pump", "<em>pump</em> <em>housing</em> <em>pump</em>"},
      {"\"housing pump\"", "pump housing", "pump housing"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt(c.q, c.text, true, std::nullopt), c.want) << c.q;
}

TEST(FormatTest, ZeroCropLengthGivesTheMarker) { EXPECT_EQ(Fmt("a", "a b c", false, 0), "…"); }

}  // namespace
}  // namespace nuvra::searchd
