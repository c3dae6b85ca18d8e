#include "extract/step.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace nuvra::extract {
namespace {

std::string Extract(std::string_view text) {
  return ExtractStep(base::Context::Background(), text, "x.step").Bytes();
}

std::string Header(std::string_view file_name_params, std::string_view description = "('d')",
                   std::string_view schema = "(('S'))") {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(" + std::string(description) + ",'2;1');\nFILE_NAME(" +
         std::string(file_name_params) + ");\nFILE_SCHEMA(" + std::string(schema) + ");\nENDSEC;\n";
}

std::string Data(std::string_view entities) { return "DATA;\n" + std::string(entities) + "ENDSEC;\nEND-ISO-10303-21;\n"; }

const std::string kAssembly =
    "#1=PRODUCT('ASM-100','Gearbox','',(#50));\n"
    "#2=PRODUCT_DEFINITION_FORMATION_WITH_SPECIFIED_SOURCE('','',#1,.NOT_KNOWN.);\n"
    "#3=PRODUCT_DEFINITION('design','',#2,#60);\n"
    "#11=PRODUCT('SHAFT-7','Shaft','',(#50));\n"
    "#12=PRODUCT_DEFINITION_FORMATION('','',#11);\n"
    "#13=PRODUCT_DEFINITION('design','',#12,#60);\n"
    "#20=NEXT_ASSEMBLY_USAGE_OCCURRENCE('NAUO1','','',#3,#13,$);\n";

// The first product of the file is deliberately a part, so the assembly root
// and the fallback differ.
const std::string kAssemblyPartFirst =
    "#11=PRODUCT('SHAFT-7','Shaft','',(#50));\n"
    "#12=PRODUCT_DEFINITION_FORMATION('','',#11);\n"
    "#13=PRODUCT_DEFINITION('design','',#12,#60);\n"
    "#1=PRODUCT('ASM-100','Gearbox','',(#50));\n"
    "#2=PRODUCT_DEFINITION_FORMATION_WITH_SPECIFIED_SOURCE('','',#1,.NOT_KNOWN.);\n"
    "#3=PRODUCT_DEFINITION('design','',#2,#60);\n"
    "#20=NEXT_ASSEMBLY_USAGE_OCCURRENCE('NAUO1','','',#3,#13,$);\n";

TEST(StepTest, HeaderAndProductTable) {
  struct Case {
    std::string what;
    std::string text;
    std::string json;
  };
  const std::string stamp = "'f.stp','2021-06-01T10:20:30',('Ann Lee'),('ACME'),'pre','sys','auth'";
  const std::vector<Case> cases = {
      {"single product", Header(stamp) + Data("#1=PRODUCT('BRK-1','Bracket','',(#2));\n#5=PRODUCT('X','Y','',());\n"),
       R"({"partNumber":"BRK-1","author":"Ann Lee","createdDate":"2021-06-01T10:20:30.000Z","fullTextContent":"d Bracket S"})"},
      {"assembly root with a trailing make-or-buy flag", Header(stamp) + Data(kAssemblyPartFirst),
       R"({"partNumber":"ASM-100","author":"Ann Lee","createdDate":"2021-06-01T10:20:30.000Z","fullTextContent":"d Gearbox S"})"},
      {"two roots fall back to the first PRODUCT",
       Header(stamp) + Data(kAssemblyPartFirst + "#30=PRODUCT_DEFINITION('design','',#12,#60);\n"),
       R"({"partNumber":"SHAFT-7","author":"Ann Lee","createdDate":"2021-06-01T10:20:30.000Z","fullTextContent":"d Shaft S"})"},
      {"root referencing a missing formation falls back",
       Header(stamp) + Data("#11=PRODUCT('P-1','Part','',());\n#3=PRODUCT_DEFINITION('d','',#99,#60);\n"
                            "#13=PRODUCT_DEFINITION('d','',#12,#60);\n#20=NEXT_ASSEMBLY_USAGE_OCCURRENCE('N','','',#3,#13,$);\n"),
       R"({"partNumber":"P-1","author":"Ann Lee","createdDate":"2021-06-01T10:20:30.000Z","fullTextContent":"d Part S"})"},
      {"author list of two gives the first",
       Header("'f','2021-06-01T10:20:30',('Ann','Bob'),(''),'','',''") + Data(""),
       R"({"author":"Ann","createdDate":"2021-06-01T10:20:30.000Z","fullTextContent":"d S"})"},
      {"author $ gives none", Header("'f','',$,$,'','',''") + Data(""), R"({"fullTextContent":"d S"})"},
      {"X2 escape", Header("'f','',('caf\\X2\\00E9\\X0\\'),(''),'','',''") + Data(""),
       R"({"author":"café","fullTextContent":"d S"})"},
      {"doubled apostrophe", Header("'f','',('O''Brien'),(''),'','',''") + Data(""),
       R"({"author":"O'Brien","fullTextContent":"d S"})"},
      {"escaped product name, date without time",
       Header("'f','2020-02-29',(''),(''),'','',''", "('')", "(('AP242'))") +
           Data("#1=PRODUCT('A\\X2\\00C400D6\\X0\\','Gr\\X\\FC\\X4\\0001F600\\X0\\n','',());\n"),
       R"({"partNumber":"AÄÖ","createdDate":"2020-02-29T00:00:00.000Z","fullTextContent":"Grü😀n AP242"})"},
      {"unparsable time stamp gives no date", Header("'f','yesterday',(''),(''),'','',''") + Data(""),
       R"({"fullTextContent":"d S"})"},
      {"lower-case keywords and sections",
       "header;\nfile_name('f','2001-01-01T00:00:00',('Zoe'),(''),'','','');\nendsec;\ndata;\n"
       "#1=product('pn','name','',());\nendsec;\n",
       R"({"partNumber":"pn","author":"Zoe","createdDate":"2001-01-01T00:00:00.000Z","fullTextContent":"name"})"},
      {"sections end at their first ENDSEC",
       "HEADER;FILE_NAME('f','',('Ann'),(''),'','','');ENDSEC;DATA;#1=PRODUCT('A','Alpha','',());ENDSEC;"
       "FILE_DESCRIPTION(('late'),'1');ENDSEC;#2=PRODUCT('B','Beta','',());ENDSEC;",
       R"({"partNumber":"A","author":"Ann","fullTextContent":"Alpha"})"},
      {"the first DATA; with an ENDSEC after it", "DATA;#1=PRODUCT('A','Alpha','',());ENDSEC;DATA;#1=PRODUCT('B','Beta','',());",
       R"({"partNumber":"A","fullTextContent":"Alpha"})"},
      {"no header, no data", "just text", "{}"},
      {"header without ENDSEC", "HEADER;FILE_NAME('f','2001-01-01',('Zoe'),(''),'','','');", "{}"},
      {"data only", "DATA;#1=PRODUCT('pn','','',());ENDSEC;", R"({"partNumber":"pn"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Extract(c.text), c.json) << c.what;
}

TEST(StepTest, AssemblyRootWhenRootComesFirst) {
  auto p = FindRootProduct(kAssembly);
  EXPECT_EQ(p.id, "ASM-100");
  EXPECT_EQ(p.name, "Gearbox");
}

TEST(StepTest, NoProductGivesAnEmptyOne) {
  for (std::string_view data : {"", "#", "$", "'", "(", "#1=PRODUCT(", "#1=PRODUCT_DEFINITION('','',#2,#3);"}) {
    const StepProduct p = FindRootProduct(data);
    EXPECT_EQ(p.id, "") << data;
    EXPECT_EQ(p.name, "") << data;
  }
}

TEST(StepTest, ComplexInstancesAreSkipped) {
  std::string data =
      "#1=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#2)));\n"
      "#5=PRODUCT('A','Alpha','',());\n"
      "#6=PRODUCT_DEFINITION_FORMATION('','',#5);\n#7=PRODUCT_DEFINITION('','',#6,#9);\n"
      "#8=NEXT_ASSEMBLY_USAGE_OCCURRENCE('N','','',#7,#70);\n";  // only five parameters: the child #70
  auto p = FindRootProduct(data);
  EXPECT_EQ(p.id, "A");
  EXPECT_EQ(p.name, "Alpha");
}

TEST(StepTest, LastDefinitionOfANumberWins) {
  // #3 is redefined as something else: no root is left, so the fallback runs.
  std::string data = kAssembly + "#3=SHAPE_ASPECT('','',#1,.F.);\n";
  auto p = FindRootProduct(data);
  EXPECT_EQ(p.id, "ASM-100");  // the first PRODUCT of the text
  std::string data2 = kAssemblyPartFirst + "#3=SHAPE_ASPECT('','',#1,.F.);\n";
  EXPECT_EQ(FindRootProduct(data2).id, "SHAFT-7");
}

TEST(StepTest, SplitTopLevelTable) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitTopLevel("a, (b,c) ,'d,e'", ','), (V{"a", "(b,c)", "'d,e'"}));
  EXPECT_EQ(SplitTopLevel("a,,b,", ','), (V{"a", "", "b"}));
  EXPECT_EQ(SplitTopLevel(",", ','), (V{""}));
  EXPECT_EQ(SplitTopLevel("", ','), V{});
  EXPECT_EQ(SplitTopLevel("(", ','), (V{"("}));  // an unclosed parenthesis or quote keeps the rest whole
  EXPECT_EQ(SplitTopLevel("'a,b", ','), (V{"'a,b"}));
  EXPECT_EQ(SplitTopLevel("a;(;", ';'), (V{"a", "(;"}));
  EXPECT_EQ(SplitTopLevel("'it''s, here',x", ','), (V{"'it''s, here'", "x"}));
  EXPECT_EQ(SplitTopLevel("#1=A(';');;\n#2=B(1) ; ", ';'), (V{"#1=A(';')", "#2=B(1)"}));
  EXPECT_EQ(SplitTopLevel("'(',b", ','), (V{"'('", "b"}));
  EXPECT_EQ(SplitTopLevel("\u00A0a\u3000,b", ','), (V{"a", "b"}));
}

TEST(StepTest, UnquoteTable) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {" 'abc' ", "abc"},  {"$", ""},         {"", ""},           {"''", ""},
      {"'a''b'", "a'b"},   {"(('x','y'))", "x"}, {"(,'y')", ""},  {"()", ""},
      {"( 'first' , 'second' )", "first"}, {".T.", ".T."}, {"#12", "#12"}, {"3.5", "3.5"},
      {"'", "'"},  {"'\\X\\E9t\\X\\E9'", "été"},
      {"(", "("},  {")", ")"},  {"('a'", "('a'"},   // an unclosed list is not unwrapped
      {std::string(1, '\0'), std::string(1, '\0')},
      {std::string(40, '(') + "'deep'" + std::string(40, ')'), ""},  // hostile nesting is not unwrapped
      {std::string(10, '(') + "'ten'" + std::string(10, ')'), "ten"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnquoteStep(c.in), c.want) << c.in;
}

TEST(StepTest, EscapeDirectivesTable) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"caf\\X2\\00E9\\X0\\", "café"},
      {"\\X2\\D83DDE00\\X0\\", "😀"},             // a surrogate pair
      {"\\X2\\D83D0041\\X0\\", "\uFFFDA"},        // a lone high surrogate
      {"\\X2\\DE00\\X0\\", "\uFFFD"},             // a lone low surrogate
      {"\\X2\\00410\\X0\\", "A"},                 // left-over digits ignored
      {"\\X2\\0041", "\\X2\\0041"},               // no ending X0: left as it is
      {"\\X4\\0001F600\\X0\\", "😀"},
      {"\\X4\\00110000\\X0\\", "\uFFFD"},         // beyond U+10FFFF
      {"\\X4\\0000D800\\X0\\", "\uFFFD"},         // a surrogate code point
      {"\\X\\41\\X\\e9", "Aé"},
      {"\\X\\4", "\\X\\4"},
      {"\\X\\", "\\X\\"},                       // a directive cut at the end of the text
      {"\\X2\\", "\\X2\\"},
      {"\\X2\\0\\X0\\", ""},                   // fewer digits than one unit: nothing
      {"\\X4\\1234567\\X0\\", ""},
      {"\xff\xfe", "\xff\xfe"},                  // bytes outside the directives pass unchanged
      {"\\S\\a \\P\\ \\X\\", "\\S\\a \\P\\ \\X\\"},  // other directives stay
      {"\\X2\\005C0058005C00340031\\X0\\", "A"},  // the X pass runs last, on X2's output
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeStepEscapes(c.in), c.want) << c.in;
}

TEST(StepTest, RefIDTable) {
  EXPECT_EQ(RefID("#12"), "12");
  EXPECT_EQ(RefID(" #7 "), "7");
  EXPECT_EQ(RefID("#"), "");
  EXPECT_EQ(RefID("#1a"), "");
  EXPECT_EQ(RefID("12"), "");
  EXPECT_EQ(RefID("$"), "");
}

TEST(StepTest, ParseEntityShapes) {
  auto e = ParseStepEntity("#42 = product_definition ( 'a', #3 )");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->number, "42");
  EXPECT_EQ(e->type, "PRODUCT_DEFINITION");
  EXPECT_EQ(e->args, " 'a', #3 ");
  EXPECT_TRUE(ParseStepEntity("#1=A()"));
  for (auto bad : {"#=A()", "#1 A()", "#1=(A())", "#1=A(", "#1=A", "1=A()", "#1=A() x", "#1=A-B()"}) {
    EXPECT_FALSE(ParseStepEntity(bad)) << bad;
  }
}

TEST(StepTest, CaptureCall) {
  EXPECT_EQ(CaptureCall("FILE_SCHEMA (( 'X' ));", "FILE_SCHEMA"), "( 'X' )");
  EXPECT_EQ(CaptureCall("file_name\n(\n'a'\n) \n ;", "FILE_NAME"), "\n'a'\n");
  EXPECT_FALSE(CaptureCall("FILE_NAME('a')", "FILE_NAME"));
}

// The STEP files of other writers give their header metadata.
TEST(StepTest, SharedFixturesTable) {
  struct Case {
    std::string file;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"base_interface_AP203.STEP",
       R"({"partNumber":"base_interface_AP203","createdDate":"2019-04-21T23:16:03.000Z",)"
       R"("fullTextContent":"STEP AP203 base_interface_AP203 CONFIG_CONTROL_DESIGN"})"},
      {"base_interface_AP214.STEP",
       R"({"partNumber":"base_interface_AP214","createdDate":"2019-04-21T23:16:16.000Z",)"
       R"("fullTextContent":"STEP AP214 base_interface_AP214 AUTOMOTIVE_DESIGN"})"},
      {"box_sides.STEP",
       R"({"partNumber":"box_sides","createdDate":"2015-10-25T22:20:26.000Z",)"
       R"("fullTextContent":"STEP AP214 box_sides AUTOMOTIVE_DESIGN"})"},
      {"featuretype.STEP",
       R"({"partNumber":"featuretype","createdDate":"2014-10-03T02:30:11.000Z",)"
       R"("fullTextContent":"STEP AP214 featuretype AUTOMOTIVE_DESIGN"})"},
      {"linkrods.step",
       R"({"partNumber":"the product name","author":"Author Name","createdDate":"1998-09-10T11:31:03.000Z",)"
       R"("fullTextContent":"a Product shape the product name AUTOMOTIVE_DESIGN_CC1 { 1 2 10303 214 -1 1 3  2}"})"},
      {"screw.step",
       R"({"partNumber":"the product name","author":"Author Name","createdDate":"1998-09-10T11:25:01.000Z",)"
       R"("fullTextContent":"a Product shape the product name AUTOMOTIVE_DESIGN_CC1 { 1 2 10303 214 -1 1 3  2}"})"},
  };
  const std::filesystem::path dir = std::filesystem::path(NUVRA_SHARED_FIXTURES) / "cad/step";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures at " << dir;
  for (const auto& c : cases) {
    std::string bytes = testutil::ReadFile(dir / c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    EXPECT_EQ(Extract(bytes), c.json) << c.file;
  }
}

// A part written by a real CAD kernel: gmsh through Open CASCADE
// (tests/fixtures/extract/make_gmsh_step.sh).
TEST(StepTest, GmshOpenCascadeExport) {
  std::string bytes = testutil::ReadFile(std::filesystem::path(NUVRA_SOURCE_DIR) / "tests/fixtures/extract/gmsh_bracket.step");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(Extract(bytes),
            R"({"partNumber":"Open CASCADE STEP translator 7.6 1","author":"Author","createdDate":"2026-12-14T09:19:34.000Z",)"
            R"("fullTextContent":"Open CASCADE Model Open CASCADE STEP translator 7.6 1 AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }"})");
}

// The assembly of box_sides.STEP has one root among its product definitions.
TEST(StepTest, SharedAssemblyRoot) {
  const auto path = std::filesystem::path(NUVRA_SHARED_FIXTURES) / "cad/step/box_sides.STEP";
  if (!std::filesystem::exists(path)) GTEST_SKIP();
  std::string bytes = testutil::ReadFile(path);
  size_t data = bytes.find("DATA;");
  auto p = FindRootProduct(std::string_view(bytes).substr(data + 5));
  EXPECT_EQ(p.id, "box_sides");
}

}  // namespace
}  // namespace nuvra::extract
