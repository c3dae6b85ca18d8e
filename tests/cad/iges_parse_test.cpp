// The IGES section reader: lines and sections, the Global section's
// delimiters and unit, directory fields, tokens and parameter numbers, and
// counts from the file that must not drive unbounded work.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cad/iges/iges_parse.h"

namespace nuvra::cad::iges {
namespace {

// One 80-column line: text in columns 1-72, section letter, sequence number.
std::string Line(std::string text, char section, int seq) {
  text.resize(72, ' ');
  char num[8];
  std::snprintf(num, sizeof num, "%7d", seq);
  return text + section + num + "\n";
}

// Directory entry pair for an entity: type, parameter pointer, matrix,
// status, parameter line count, form.
std::string Dir(int type, int pptr, int matrix, const std::string& status, int pcount, int form, int seq) {
  char a[80], b[80];
  std::snprintf(a, sizeof a, "%8d%8d%8d%8d%8d%8d%8d%8d%8s", type, pptr, 0, 0, 0, 0, matrix, 0, status.c_str());
  std::snprintf(b, sizeof b, "%8d%8d%8d%8d%8d%8d", type, 0, 0, pcount, form, 0);
  return Line(a, 'D', seq) + Line(b, 'D', seq + 1);
}

std::string Param(const std::string& text, int de, int seq) {
  std::string t = text;
  t.resize(64, ' ');
  char back[9];
  std::snprintf(back, sizeof back, "%8d", de);
  return Line(t + back, 'P', seq);
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Global(const std::string& text) { return Line(text, 'G', 1); }

// A file with a line entity: one directory pair, one parameter line.
std::string LineFile(const std::string& global, const std::string& params, const std::string& eol = "\n") {
  std::string s = Line("start", 'S', 1) + Global(global) + Dir(110, 1, 0, "00000000", 1, 0, 1) + Param(params, 1, 1) +
                  Line("S      1G      1D      2P      1", 'T', 1);
  if (eol == "\n") return s;
  std::string out;
  for (char c : s) {
    if (c == '\n') out += eol;
    else out += c;
  }
  return out;
}

TEST(IgesParse, ReadsDirectoryAndParameters) {
  auto f = ParseIges(Bytes(LineFile("1H,,1H;,;", "110,1.5,2D1,-3.,4,5,6;")));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->order, std::vector<int64_t>{1});
  IgesEntity* e = f->Get(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->typ, 110);
  ASSERT_EQ(e->Count(), 6u);
  EXPECT_DOUBLE_EQ(e->F(0), 1.5);
  EXPECT_DOUBLE_EQ(e->F(1), 20);  // Fortran exponent
  EXPECT_DOUBLE_EQ(e->F(2), -3);
  EXPECT_DOUBLE_EQ(e->F(6), 0);  // past the end
  EXPECT_EQ(e->I(0), 2);          // 1.5 rounds away from zero
  EXPECT_EQ(f->Get(3), nullptr);
}

TEST(IgesParse, CarriageReturnsReadTheSame) {
  auto a = ParseIges(Bytes(LineFile("1H,,1H;,;", "110,1,2,3,4,5,6;")));
  auto b = ParseIges(Bytes(LineFile("1H,,1H;,;", "110,1,2,3,4,5,6;", "\r\n")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Get(1)->params, b->Get(1)->params);
}

TEST(IgesParse, UnreadableFiles) {
  for (std::string s : {std::string(), std::string("ISO-10303-21;\n"), Line("x", 'S', 1) + Line("y", 'D', 1),
                        std::string(200, 'D')}) {
    auto f = ParseIges(Bytes(s));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "not a readable IGES file");
  }
}

TEST(IgesParse, GlobalDelimiters) {
  struct Case {
    const char* global;
    char pdelim, rdelim;
  } cases[] = {
      {"1H;;1H,;2Hab;", ';', ','},  // parameters split at ";", records end at ","
      {",,;", ',', ';'},            // both defaulted
      {"1H,,1H;,", ',', ';'},
      {"1H//1H#/", '/', '#'},
      {"1H", ',', ';'},            // nothing after the marker
      {"2H;;,1H#,", ',', '#'},     // not a one-character string first
      {"1H,,2H#!,", ',', ';'},     // two characters: not a delimiter
      {"1H,,1H#x,", ',', ';'},     // something after the string
      {"", ',', ';'},
  };
  for (const Case& c : cases) {
    IgesFile f;
    f.ReadGlobal(c.global);
    EXPECT_EQ(f.pdelim, c.pdelim) << c.global;
    EXPECT_EQ(f.rdelim, c.rdelim) << c.global;
  }
}

TEST(IgesParse, UnitTable) {
  struct Case {
    int64_t flag;
    const char* name;
    double mm;
  } cases[] = {{1, "", 25.4},      {2, "", 1},        {3, "M", 1000},     {3, "cm", 10},      {3, "FT", 304.8},
               {3, "INCH", 25.4},  {3, "in", 25.4},   {3, "MM", 1},       {3, "furlong", 1},  {4, "", 304.8},
               {5, "", 1609344},   {6, "", 1000},     {7, "", 1000000},   {8, "", 0.0254},    {9, "", 0.001},
               {10, "", 10},       {11, "", 0.0000254}, {12, "", 1},      {0, "", 1},         {-1, "", 1}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(IgesUnit(c.flag, c.name), c.mm) << c.flag << " " << c.name;
}

TEST(IgesParse, UnitFromGlobalSection) {
  std::string g14 = "1H,,1H;,4Hnone,4Hfile,4Hsyst,4Hprep,32,38,6,308,15,4Hnone,1.,";
  struct Case {
    std::string global;
    double unit;
  } cases[] = {{g14 + "3,2HCM,1,0.1;", 10}, {g14 + "3, 2Hcm ,1;", 10}, {g14 + "3,2HMM,1;", 1},
               {g14 + "2,2HMM,1;", 1}, {g14 + "1,4HINCH,1;", 25.4}, {"1H,,1H;,4Hnone;", 1}};
  for (const Case& c : cases) {
    IgesFile f;
    f.ReadGlobal(c.global);
    EXPECT_DOUBLE_EQ(f.unit, c.unit) << c.global;
  }
}

TEST(IgesParse, Tokens) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"1,,2;3", {"1", "", "2"}},
      {"3Ha,b,4", {"'a,b", "4"}},
      {"3Ha,bx,4", {"'a,bx", "4"}},
      {"AH,B", {"AH", "B"}},
      {" 2Hxy ,5", {"'xy ", "5"}},
      {"9Hshort", {"9Hshort"}},
      {"1,2,", {"1", "2"}},
      {",", {""}},
      {"3Ha;b;5", {"'a;b"}},      // the record delimiter inside a string
      {"0H,1", {"'", "1"}},
      {"-1Hx,2", {"-1Hx", "2"}},  // no count: an ordinary H
      {"1 2Hab,3", {"1 2Hab", "3"}},
      {" 1 , 2 ", {" 1 ", " 2 "}},
      {"1;2;3", {"1"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenizeIges(c.text, ',', ';'), c.tokens) << c.text;
}

TEST(IgesParse, NumbersFromTokens) {
  struct Case {
    const char* token;
    double f;
    int64_t i;
  } cases[] = {
      {"1.5D2", 150, 150},  {"1.5d2", 150, 150}, {" 7 ", 7, 7},    {"", 0, 0},       {"abc", 0, 0},
      {"1.5x", 0, 0},       {"2.5", 2.5, 3},     {"-2.5", -2.5, -3}, {"-0.4", -0.4, 0}, {"+4.", 4, 4},
      {"1E999", INFINITY, std::numeric_limits<int64_t>::max()},
      {"-1D999", -INFINITY, std::numeric_limits<int64_t>::min()},
      {"'12", 0, 0},  // a string is no number
  };
  for (const Case& c : cases) {
    IgesEntity e;
    e.params = {c.token};
    EXPECT_EQ(e.F(0), c.f) << c.token;
    EXPECT_EQ(e.I(0), c.i) << c.token;
  }
}

// Which lines the reader takes, by their section letter in column 73.
TEST(IgesParse, SectionTable) {
  std::string dir = Dir(110, 1, 0, "0", 1, 0, 1);
  std::string param = Param("110,1,2,3,4,5,6;", 1, 1);
  struct Case {
    const char* name;
    std::string text;
    size_t entities;
    size_t params;
  } cases[] = {
      {"start, terminate and compressed-form lines are skipped",
       Line("S", 'S', 1) + Global("1H,,1H;;") + dir + param + Line("C", 'C', 1) + Line("T", 'T', 1), 1, 6},
      {"lines of 72 columns or fewer are skipped", std::string(72, 'P') + "\n" + dir + param, 1, 6},
      {"a parameter line's number may end the line early",
       dir + std::string("110,1,2,3,4,5,6;").append(64 - 16 + 8, ' ') + "P1\n", 1, 6},
      {"a parameter line with an unreadable number is skipped",
       dir + std::string("110,1,2,3,4,5,6;").append(64 - 16 + 8, ' ') + "P  x\n", 1, 0},
      {"an odd last directory line is left out", dir + Line("     110", 'D', 3) + param, 1, 6},
  };
  for (const Case& c : cases) {
    auto f = ParseIges(Bytes(c.text));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->order.size(), c.entities) << c.name;
    IgesEntity* e = f->Get(1);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Count(), c.params) << c.name;
  }
}

TEST(IgesParse, GlobalSectionSpansLines) {
  std::string g = "1H,,1H;,4Hnone,4Hfile,4Hsyst,4Hprep,32,38,6,308,15,4Hnone,1.,";
  std::string text = Line(g, 'G', 1) + Line("10,2HMM,1;", 'G', 2) + Dir(110, 1, 0, "0", 1, 0, 1) +
                     Param("110,0,0,0,1,1,1;", 1, 1);
  auto f = ParseIges(Bytes(text));
  ASSERT_TRUE(f);
  // Columns 1-72 of each line, joined: the units flag on the second line,
  // after the first line's blank padding, is token 14.
  EXPECT_EQ(f->unit, 10);
}

TEST(IgesParse, DirectoryFields) {
  auto pair = [](const std::string& a, const std::string& b) { return Line(a, 'D', 1) + Line(b, 'D', 2); };
  struct Case {
    const char* name;
    std::string dir;
    int64_t typ, pptr, matrix, pcount, form;
  } cases[] = {
      {"every field",
       pair("     126       7                                       9", "     126       0       0       3       2"), 126,
       7, 9, 3, 2},
      {"unreadable fields read 0", pair("    1x6      +7", "                              x5     0y"), 0, 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto f = ParseIges(Bytes(c.dir));
    ASSERT_TRUE(f) << c.name;
    const IgesEntity& e = f->entities.at(1);
    EXPECT_EQ(e.typ, c.typ) << c.name;
    EXPECT_EQ(e.pptr, c.pptr) << c.name;
    EXPECT_EQ(e.matrix, c.matrix) << c.name;
    EXPECT_EQ(e.pcount, c.pcount) << c.name;
    EXPECT_EQ(e.form, c.form) << c.name;
  }
}

TEST(IgesParse, RepeatedDirectoryNumbers) {
  // The later entry replaces the earlier under its number; both stay in
  // the order.
  std::string text = Dir(110, 1, 0, "0", 1, 0, 1) + Dir(116, 1, 0, "0", 1, 0, 1) + Param("110,1,2,3;", 1, 1);
  auto f = ParseIges(Bytes(text));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->order, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(f->entities.size(), 1u);
  EXPECT_EQ(f->Get(1)->typ, 116);
}

TEST(IgesParse, StatusDigits) {
  struct Case {
    std::string status;
    int64_t blank, subord, use;
  } cases[] = {{"00010000", 0, 1, 0}, {"1", 0, 0, 0}, {"01020300", 1, 2, 3}, {"", 0, 0, 0}};
  for (const Case& c : cases) {
    std::string s = Global("1H,,1H;;") + Dir(110, 1, 0, c.status, 1, 0, 1) + Param("110,0,0,0,1,1,1;", 1, 1);
    auto f = ParseIges(Bytes(s));
    ASSERT_TRUE(f);
    IgesEntity* e = f->Get(1);
    EXPECT_EQ(e->blank, c.blank) << c.status;
    EXPECT_EQ(e->subord, c.subord) << c.status;
    EXPECT_EQ(e->use, c.use) << c.status;
  }
}

TEST(IgesParse, ParametersSpanLinesAndHugeCountsStayBounded) {
  std::string s = Global("1H,,1H;;") + Dir(110, 1, 0, "0", 2, 0, 1) + Dir(110, 3, 0, "0", 2000000000, 0, 3) +
                  Param("110,1,2,3,", 1, 1) + Param("4,5,6;", 1, 2) + Param("110,7,8,9,10,11,12;", 3, 3);
  auto f = ParseIges(Bytes(s));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Get(1)->Count(), 6u);
  // Only the lines that exist are read, whatever the count says.
  IgesEntity* e = f->Get(3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Count(), 6u);
}

TEST(IgesParse, SharedParameterLinesAreReadBounded) {
  // Ten entries all naming the same 1,000 parameter lines: each would copy
  // the whole section. Twice the section and 64 KiB are read in all;
  // the entries past that get nothing more.
  const int lines = 1000;
  std::string text = Global("1H,,1H;;");
  for (int k = 0; k < 10; ++k) text += Dir(106, 1, 0, "0", lines, 1, 2 * k + 1);
  std::string row;
  while (row.size() < 64) row += "1,";
  row.resize(64);
  for (int k = 1; k <= lines; ++k) text += Param(row, 1, k);
  auto f = ParseIges(Bytes(text));
  ASSERT_TRUE(f);
  size_t stored = static_cast<size_t>(lines) * 64;
  EXPECT_EQ(f->p_stored, stored);
  size_t full = f->Get(1)->Count();
  EXPECT_GT(full, static_cast<size_t>(lines) * 30);
  EXPECT_EQ(f->Get(3)->Count(), full);
  for (int k = 2; k < 10; ++k) f->Get(2 * k + 1);
  EXPECT_LE(f->p_read, 2 * stored + (64 << 10));
  EXPECT_EQ(f->Get(19)->Count(), 0u);
  EXPECT_TRUE(f->overread);
}

TEST(IgesParse, EntriesReadTheirListsToTheRecordEndWhateverTheyClaim) {
  // Every entry claims 99,999,999 lines. The first list runs over two
  // lines, with a record delimiter inside a Hollerith string that crosses
  // the line break; the lists after it end on their own lines.
  std::string first(54, ' ');
  first.replace(0, 10, "406,2,1.5,");
  first += "10H;;;;;ab";  // to column 64: the string goes on below
  ASSERT_EQ(first.size(), 64u);
  std::string s = Global("1H,,1H;;") + Dir(406, 1, 0, "0", 99999999, 0, 1) + Dir(110, 3, 0, "0", 99999999, 0, 3) +
                  Dir(116, 4, 0, "0", 99999999, 0, 5) + Param(first, 1, 1) + Param("cdefgh,7;", 1, 2) +
                  Param("110,1,2,3,4,5,6;", 3, 3) + Param("116,7,8,9;", 5, 4);
  auto f = ParseIges(Bytes(s));
  ASSERT_TRUE(f);
  std::vector<std::string> want{"2", "1.5", "';;;;;abcdefgh", "7"};
  EXPECT_EQ(f->Get(1)->params, want);
  EXPECT_EQ(f->Get(3)->Count(), 6u);
  EXPECT_EQ(f->Get(5)->Count(), 3u);
  EXPECT_DOUBLE_EQ(f->Get(5)->F(2), 9);
  // Each line was read once, by its own entry.
  EXPECT_EQ(f->p_read, f->p_stored);
  EXPECT_FALSE(f->overread);
}

}  // namespace
}  // namespace nuvra::cad::iges
