#include "pdfx/text_clean.h"

#include <gtest/gtest.h>

namespace nuvra::pdfx {
namespace {

TEST(CleanPageTextTest, LineEndsHyphenMarksAndCompatibilityRuns) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"hy\x02phen", "hy-\nphen"},
      {"\xEF\xAC\x81le", "file"},                                        // U+FB01 fi
      {"\xEF\xAC\x85\xEF\xAC\x85\xEF\xAC\x85", "\xC5\xBFt\xC5\xBFt\xC5\xBFt"},  // three U+FB05
      {"x\xC2\xB2", "x\xC2\xB2"},                                         // U+00B2 stays
      {"a\xC2\xA0" "b", "a b"},                                           // no-break space
      {"\xEF\xAC\x80\xEF\xAC\x85", "ff\xC5\xBFt"},                       // touching A and B runs
      {"\xE2\x84\xA6", "\xCE\xA9"},                                       // ohm sign to omega
      {"bad \xFF byte", "bad \xFF byte"},
      {"plain ASCII", "plain ASCII"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPageText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nuvra::pdfx
