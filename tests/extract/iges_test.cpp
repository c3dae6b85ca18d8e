#include "extract/iges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::extract {
namespace {

using ::testing::ElementsAre;

// An IGES file: one start line, then the global text cut into 72-column
// lines marked "G" in column 73, then one directory line.
std::string IgesFile(const std::string& global, const std::string& eol = "\n") {
  auto line = [](std::string body, char section, int seq) {
    body.resize(72, ' ');
    char tail[16];
    std::snprintf(tail, sizeof tail, "%c%07d", section, seq);
    return body + tail;
  };
  std::string out = line("made by a test", 'S', 1) + eol;
  int seq = 1;
  for (size_t i = 0; i < global.size(); i += 72) out += line(global.substr(i, 72), 'G', seq++) + eol;
  out += line("     110       1       0       0       0       0       0       000000000", 'D', 1) + eol;
  return out;
}

// The 25 global parameters with the interesting ones set.
std::string Global(const std::string& p3, const std::string& p18, const std::string& p21, const std::string& p24,
                   const std::string& p25) {
  return "1H,,1H;," + p3 + ",8Hpart.igs,13HACME CAD 2024,7HACME v1,32,38,6,308,15,4Hpart,1.,2,2HMM,1,0.01," + p18 +
         ",1E-05,500.," + p21 + ",4HACME,11," + p24 + "," + p25 + ";";
}

// Short texts at the edges of what the helpers read: quotes, brackets,
// STEP-like escapes, reference and unset marks, a NUL, invalid UTF-8.
const std::vector<std::string>& EdgeTexts() {
  static const std::vector<std::string> texts = {
      "", "'", "(", ")", "\\X2\\", "\\X2\\0\\X0\\", "\\X4\\1234567\\X0\\", "\\X\\", "#", "$",
      std::string(1, '\0'), "\xff\xfe"};
  return texts;
}

std::string Extract(const std::string& bytes) {
  return ExtractIges(base::Context::Background(), bytes, "x.igs").Bytes();
}

TEST(IgesTest, GlobalSectionTable) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string json;
  };
  const std::string text = R"("fullTextContent":"BRK-42 part.igs ACME CAD 2024 MM)";
  const std::vector<Case> cases = {
      {"Hollerith strings, both dates, DIN",
       IgesFile(Global("6HBRK-42", "13H991231.235959", "8HAnn, Lee", "6", "15H20230115.120000")),
       R"({"partNumber":"BRK-42","author":"Ann, Lee","createdDate":"2023-01-15T12:00:00.000Z",)" + text + R"( DIN"})"},
      {"empty parameter 25 takes parameter 18",
       IgesFile(Global("6HBRK-42", "13H991231.235959", "3HAnn", "3", "")),
       R"({"partNumber":"BRK-42","author":"Ann","createdDate":"1999-12-31T23:59:59.000Z",)" + text + R"( ANSI"})"},
      {"drafting standard 0 adds no text part",
       IgesFile(Global("6HBRK-42", "13H490101.000000", "3HAnn", "0", "")),
       R"({"partNumber":"BRK-42","author":"Ann","createdDate":"2049-01-01T00:00:00.000Z",)" + text + R"("})"},
      {"unparsable dates give none", IgesFile(Global("6HBRK-42", "5Hlater", "", "7", "8Hsoon-ish")),
       R"({"partNumber":"BRK-42",)" + text + R"( JIS"})"},
      {"CRLF line ends", IgesFile(Global("2HP1", "", "", "1", ""), "\r\n"),
       R"({"partNumber":"P1","fullTextContent":"P1 part.igs ACME CAD 2024 MM ISO"})"},
      {"CR line ends", IgesFile(Global("2HP1", "", "", "2", ""), "\r"),
       R"({"partNumber":"P1","fullTextContent":"P1 part.igs ACME CAD 2024 MM AFNOR"})"},
      {"no global section", "just some text\n", "{}"},
      {"empty file", "", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Extract(c.bytes), c.json) << c.what;
}

TEST(IgesTest, GlobalTextTable) {
  const std::string g72(72, 'g');
  EXPECT_EQ(IgesGlobalText(g72 + "G0000001\n" + g72 + "S0000001\n" + std::string(71, 'h') + "G\n"), g72);
  EXPECT_EQ(IgesGlobalText(std::string(70, 'a') + "  G1\r\n" + "b" + std::string(71, ' ') + "G2\r\n"),
            std::string(70, 'a') + "  b");  // trailing blanks go at the end only
  // Column 73 counts characters: "é" is one column though it is two bytes.
  std::string accented = "\xC3\xA9" + std::string(71, 'x') + "G0000001";
  EXPECT_EQ(IgesGlobalText(accented), "\xC3\xA9" + std::string(71, 'x'));
  // An invalid byte is one character (U+FFFD).
  EXPECT_EQ(IgesGlobalText("\xFF" + std::string(71, 'y') + "G"), "\xEF\xBF\xBD" + std::string(71, 'y'));
  EXPECT_EQ(IgesGlobalText(""), "");
  // Odd text in columns 1-72 is carried as it stands (no escapes, no
  // quoting, a NUL kept); without "G" in column 73 nothing is taken.
  for (const std::string& edge : EdgeTexts()) {
    SCOPED_TRACE(::testing::PrintToString(edge));
    EXPECT_EQ(IgesGlobalText(edge), "");
    EXPECT_EQ(IgesGlobalText(edge + "G"), "");
    std::string line = edge;
    line.resize(72, ' ');
    EXPECT_EQ(IgesGlobalText(line + "G0000001\n"), edge == "\xff\xfe" ? "\xEF\xBF\xBD\xEF\xBF\xBD" : edge);
    EXPECT_EQ(IgesGlobalText(line + "S0000001\n"), "");
  }
  EXPECT_EQ(IgesGlobalText("\r\n\r"), "");
  EXPECT_EQ(IgesGlobalText(std::string(72, ' ') + "G"), "");
  // A line ends at "\r": text after it is a line of its own.
  EXPECT_EQ(IgesGlobalText("ab\r" + std::string(70, 'c') + "  G"), std::string(70, 'c'));
}

TEST(IgesTest, TokenizerTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(TokenizeIgesGlobal("1H,,1H;,4Habcd,  12 ,,3Ha;b;"), (V{",", ";", "abcd", "12", "", "a;b"}));
  EXPECT_EQ(TokenizeIgesGlobal("5Hab"), (V{"ab"}));  // the count runs past the end
  EXPECT_EQ(TokenizeIgesGlobal("3Habcdef,x"), (V{"abc", "def", "x"}));
  EXPECT_EQ(TokenizeIgesGlobal("a,b"), (V{"a", "b"}));
  EXPECT_EQ(TokenizeIgesGlobal("a,  "), (V{"a"}));
  EXPECT_EQ(TokenizeIgesGlobal("0H,x"), (V{"", "x"}));
  // Blanks before a Hollerith count are skipped: writers pad lines with them.
  EXPECT_EQ(TokenizeIgesGlobal(" 2Hab,x"), (V{"ab", "x"}));
  EXPECT_EQ(TokenizeIgesGlobal("1,   5Ha,b;c,x"), (V{"1", "a,b;c", "x"}));
  EXPECT_EQ(TokenizeIgesGlobal("1, 2 Hab,x"), (V{"1", "2 Hab", "x"}));
  EXPECT_EQ(TokenizeIgesGlobal("99999999999999999999999H\xC3\xA9t\xC3\xA9"), (V{"\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(TokenizeIgesGlobal("2H\xC3\xA9t\xC3\xA9,"), (V{"\xC3\xA9t", "\xC3\xA9"}));  // counts characters
  EXPECT_EQ(TokenizeIgesGlobal("12h,3"), (V{"12h", "3"}));
  EXPECT_EQ(TokenizeIgesGlobal(""), V{});
  // A lone character is a parameter as it stands: IGES has no quotes,
  // lists or escapes in its global section.
  for (const std::string& edge : EdgeTexts()) {
    if (edge.empty()) continue;
    EXPECT_EQ(TokenizeIgesGlobal(edge), V{edge}) << ::testing::PrintToString(edge);
  }
  EXPECT_EQ(TokenizeIgesGlobal(","), V{""});
  EXPECT_EQ(TokenizeIgesGlobal(",;"), (V{"", ""}));
  EXPECT_EQ(TokenizeIgesGlobal(" \t "), V{});
  EXPECT_EQ(TokenizeIgesGlobal("H,x"), (V{"H", "x"}));      // no count: no Hollerith string
  EXPECT_EQ(TokenizeIgesGlobal("1H"), V{""});               // a count with nothing left to count
  EXPECT_EQ(TokenizeIgesGlobal("3H,,"), V{",,"});           // fewer characters left than counted
  EXPECT_EQ(TokenizeIgesGlobal("2H\xff\xfe,x"), (V{"\xff\xfe", "x"}));  // invalid bytes count one each
}

TEST(IgesTest, DateTable) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"991231.235959", "1999-12-31T23:59:59.000Z"},
      {"490101.000000", "2049-01-01T00:00:00.000Z"},
      {"500101.000000", "1950-01-01T00:00:00.000Z"},
      {"20230115.120000", "2023-01-15T12:00:00.000Z"},
      {" 20230115.120000\t", "2023-01-15T12:00:00.000Z"},
      {"231301.000000", "2024-01-01T00:00:00.000Z"},  // month 13
      {"230229.000000", "2023-03-01T00:00:00.000Z"},  // no 29 February in 2023
      {"230100.000000", "2022-12-31T00:00:00.000Z"},  // day 0
      {"230001.000000", "2022-12-01T00:00:00.000Z"},  // month 0
      {"230101.246060", "2023-01-02T01:01:00.000Z"},
      {"99991399.999999", "+010000-04-12T04:40:39.000Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseIgesDate(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(jsutil::ISO(*t), c.want) << c.in;
  }
  for (auto bad : {"", "2023011.120000", "991231 235959", "991231.23595", "99123a.235959", "1999123.235959",
                   "991231.2359590", "-91231.235959", "991231.235959Z", ".", "991231.", ".235959",
                   "991231..35959", "99 231.235959", "+91231.235959"}) {
    EXPECT_FALSE(ParseIgesDate(bad)) << bad;
  }
  for (const std::string& edge : EdgeTexts()) EXPECT_FALSE(ParseIgesDate(edge)) << ::testing::PrintToString(edge);
  EXPECT_FALSE(ParseIgesDate(std::string("991231.235959\0", 14)));
  EXPECT_FALSE(ParseIgesDate(std::string("9912\0" "31.235959", 14)));
  // All-zero fields roll back from the first day of year 2000 and of year 0.
  auto zero = ParseIgesDate("000000.000000");
  ASSERT_TRUE(zero);
  EXPECT_EQ(jsutil::ISO(*zero), "1999-11-30T00:00:00.000Z");
  zero = ParseIgesDate("00000000.000000");
  ASSERT_TRUE(zero);
  EXPECT_EQ(jsutil::ISO(*zero), "-000001-11-30T00:00:00.000Z");
}

TEST(IgesTest, DraftingStandards) {
  const std::vector<std::string> want = {"", "ISO", "AFNOR", "ANSI", "BSI", "CSA", "DIN", "JIS", ""};
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(IgesDraftingStandard(std::to_string(i)), want[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(IgesDraftingStandard(" 6 "), "DIN");
  EXPECT_EQ(IgesDraftingStandard("06"), "");
}

// The IGES files of other writers give their header metadata.
TEST(IgesTest, SharedFixturesTable) {
  struct Case {
    std::string file, json;
  };
  const std::vector<Case> cases = {
      {"bearing.iges",
       R"({"author":"mls","createdDate":"1998-09-11T14:19:58.000Z",)"
       R"("fullTextContent":"Filename.iges MATRA-DATAVISION EUCLID-QUANTUM MM"})"},
      {"hammer.iges",
       R"({"author":"den","createdDate":"1998-03-05T11:47:24.000Z",)"
       R"("fullTextContent":"Filename.iges MATRA-DATAVISION EUCLID-QUANTUM MM"})"},
  };
  const auto dir = std::filesystem::path(NUVRA_SHARED_FIXTURES) / "cad/iges";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures at " << dir;
  for (const auto& c : cases) EXPECT_EQ(Extract(testutil::ReadFile(dir / c.file)), c.json) << c.file;
}

}  // namespace
}  // namespace nuvra::extract
