/*
 * Checks ParsePDFDate against a table of PDF date strings and the UTC instant each should give in
 * ISO form. An empty expected string means the parse must give no value.
 */
#include <gtest/gtest.h>

#include "jsutil/date.h"
#include "pdfx/pdfx.h"

namespace nuvra::pdfx {
namespace {

TEST(ParsePDFDateTest, FormsOffsetsAndCarries) {
  struct Case {
    const char* text;
    const char* iso;  // empty: no date
  };
  const Case cases[] = {
      {"D:2023", "2023-01-01T00:00:00.000Z"},
      {"D:20231315", "2023-01-15T00:00:00.000Z"},  // month 13 falls back to 1
      {"D:20230102030405+02'00'", "2023-01-02T01:04:05.000Z"},
      {"D:20230102030405-05'30'", "2023-01-02T08:34:05.000Z"},
      {"D:20230101003000+01'00'", "2022-12-31T23:30:00.000Z"},
      {"D:2023010225", "2023-01-02T00:00:00.000Z"},  // hour 25 falls back to 0
      {"D:20230231", "2023-03-03T00:00:00.000Z"},    // 31 February carries
      {"D:20230405080708Z", "2023-04-05T08:07:08.000Z"},
      {"D:20230405080708Z00'00'", "2023-04-05T08:07:08.000Z"},
      {"D:20230405080708+0530", "2023-04-05T02:37:08.000Z"},
      {"D:20230405080708+02'00' trailing", "2023-04-05T06:07:08.000Z"},
      {"D:20230405086161", "2023-04-05T08:00:00.000Z"},  // minute and second 61 fall back to 0
      {"20230405", ""},
      {"", ""},
      {"D:23", ""},
  };
  for (const Case& c : cases) {
    auto t = ParsePDFDate(c.text);
    if (std::string(c.iso).empty()) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      // ASSERT stops here so that an empty optional is never dereferenced on the next line.
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(jsutil::ISO(*t), c.iso) << c.text;
    }
  }
}

}  // namespace
}  // namespace nuvra::pdfx
