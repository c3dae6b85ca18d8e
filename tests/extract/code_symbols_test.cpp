#include "extract/code_symbols.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace nuvra::extract {
namespace {

using ::testing::ElementsAre;

struct Case {
  std::string ext;
  std::string source;
  std::vector<std::string> types;
  std::vector<std::string> functions;
};

TEST(CodeSymbolsTest, LanguagesTable) {
  const std::vector<Case> cases = {
      {".py", "class A(B):\n    def __init__(self):\n        pass\nasync def fetch(url):\n", {"A"}, {"__init__", "fetch"}},
      {".rb", "module Util\n  class Parser\n    def parse!(x)\n    def self.build\n", {"Util", "Parser"},
       {"parse!", "self.build"}},
      {".js", "function add(a, b) {}\nclass Calc {}\nconst f = function () {}\n", {"Calc"}, {"add"}},
      {".ts", "interface Shape {}\nenum Color { Red }\nexport function area(s: Shape) {}\n", {"Shape", "Color"},
       {"area"}},
      {".tsx", "function App() { return <div/>; }\n", {}, {"App"}},
      {".dart", "class Widget {}\n", {"Widget"}, {}},
      {".php", "<?php\ntrait Greets {}\nfunction hello($x) {}\n", {"Greets"}, {"hello"}},
      {".go",
       "type Server struct {\n}\ntype Handler interface {\n}\ntype ID int\nfunc (s *Server) Serve(c int) error {\n}\n"
       "func main() {\n}\n",
       {"Server", "Handler"}, {"Serve", "main"}},
      {".rs", "pub struct Point { x: i32 }\nimpl Point {\n    fn new() -> Self {}\n}\ntrait Draw {}\n",
       {"Point", "Draw"}, {"new"}},
      {".swift", "protocol Drawable {}\nstruct Box {}\nfunc draw(in ctx: Context) {}\n", {"Drawable", "Box"},
       {"draw"}},
      {".kt", "object Registry\ndata class User(val id: Int)\nfun main(args: Array<String>) {}\n", {"Registry", "User"},
       {"main"}},
      {".scala", "object Main {\n  def run(x: Int): Unit = {}\n}\ntrait T\n", {"Main", "T"}, {"run"}},
      {".c",
       "struct point { int x; };\nunion u { int a; };\nstatic int add(int a, int b) {\n  return a + b;\n}\n"
       "int declared(void);\nchar *dup(const char *s)\n{\n}\n",
       {"point", "u"}, {"add", "dup"}},
      {".h", "enum color { RED };\n", {"color"}, {}},
      {".cpp",
       "namespace n {\nclass Widget {\n public:\n  int size() const { return 1; }\n};\n"
       "std::vector<int> make_list(int n) {\n}\n}\n",
       {"Widget"}, {"size", "make_list"}},
      {".java", "public class Main {\n  public static void main(String[] args) {\n  }\n}\n", {"Main"}, {"main"}},
      {".cs", "interface IRepo {}\npublic async Task<int> Count(int x) {\n}\n", {"IRepo"}, {"Count"}},
      {".r", "my.mean <- function(x) {}\nsq = function (y) y^2\n", {}, {"my.mean", "sq"}},
      {".m", "function [a, b] = stats(x)\nfunction plot_it(y)\n", {}, {"stats", "plot_it"}},
      {".sh", "setup() {\n}\nfunction deploy() {\n}\n", {}, {"setup", "deploy"}},
      {".sql", "CREATE OR REPLACE VIEW sales.v_top AS SELECT 1;\ncreate procedure do_it()\n", {"sales.v_top", "do_it"},
       {}},
      {".pl", "sub handler {\n}\n", {}, {"handler"}},
      {".lua", "function M.init(x)\nfunction obj:method()\n", {}, {"M.init", "obj:method"}},
  };
  for (const auto& c : cases) {
    auto got = ExtractCodeSymbols(c.source, c.ext);
    ASSERT_TRUE(got.has_value()) << c.ext;
    EXPECT_EQ(got->types, c.types) << c.ext;
    EXPECT_EQ(got->functions, c.functions) << c.ext;
  }
}

TEST(CodeSymbolsTest, ExtensionTableHas26Entries) {
  int with_patterns = 0;
  for (auto ext : {".py", ".rb", ".js", ".jsx", ".ts", ".tsx", ".dart", ".php", ".go", ".rs", ".swift", ".kt", ".scala",
                   ".c", ".h", ".cpp", ".cc", ".hpp", ".java", ".cs", ".r", ".m", ".sh", ".sql", ".pl", ".lua"}) {
    with_patterns += ExtractCodeSymbols("", ext).has_value();
  }
  EXPECT_EQ(with_patterns, 26);
  EXPECT_FALSE(ExtractCodeSymbols("def f():", ".txt").has_value());
  EXPECT_FALSE(ExtractCodeSymbols("def f():", "").has_value());
  EXPECT_TRUE(ExtractCodeSymbols("def f():", ".PY").has_value());
}

TEST(CodeSymbolsTest, ListsStopAt200) {
  std::string src;
  for (int i = 0; i < 300; ++i) src += "class C" + std::to_string(i) + ":\n";
  auto got = ExtractCodeSymbols(src, ".py");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->types.size(), 200u);
  EXPECT_EQ(got->types.front(), "C0");
  EXPECT_EQ(got->types.back(), "C199");
}

const char* const kAllExtensions[] = {".py", ".rb",  ".js",  ".jsx", ".ts", ".tsx", ".dart", ".php", ".go",
                                      ".rs", ".swift", ".kt", ".scala", ".c", ".h",   ".cpp",  ".cc",  ".hpp",
                                      ".java", ".cs", ".r",  ".m",   ".sh",  ".sql", ".pl",   ".lua"};

void ExpectSameAsWholeScan(const std::string& text, const std::string& ext, const std::string& label) {
  auto fast = ExtractCodeSymbols(text, ext);
  auto whole = ExtractCodeSymbols(text, ext, SymbolScan::kWholeText);
  ASSERT_TRUE(fast && whole) << ext;
  EXPECT_EQ(fast->functions, whole->functions) << ext << " " << label;
  EXPECT_EQ(fast->types, whole->types) << ext << " " << label;
}

// Running the patterns only where a match can be finds exactly what a scan
// of the whole text finds: random texts made of the patterns' own words and
// punctuation, for every extension.
TEST(CodeSymbolsTest, ShortcutsFindWhatAWholeScanFinds) {
  const char* pieces[] = {"def",    "class", "struct", "enum",   "union",  "function", "fn",    "func",  "fun",
                          "trait",  "impl",  "module", "object", "protocol", "interface", "const", "type", "sub",
                          "xdef",   "structs", "_id",  "Foo",    "bar9",   "\xC3\xA9t\xC3\xA9", "7",  "(",   ")",
                          "()",     "{",     "}",      ";",      "<",      ">",      "*",     "&",     ",",
                          "=",      ".",     ":",      "<-",     "CREATE", "TABLE",  "[a, b]"};
  const char* blanks[] = {" ", " ", "", "\n", "\t", "\v", "\f", "\r\n", "  "};
  std::mt19937 rng(4);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      text += pieces[rng() % std::size(pieces)];
      text += blanks[rng() % std::size(blanks)];
    }
    for (const char* ext : kAllExtensions) ExpectSameAsWholeScan(text, ext, "round " + std::to_string(round));
  }
}

TEST(CodeSymbolsTest, ShortcutsFindWhatAWholeScanFindsInHeaders) {
  int checked = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && checked < 300; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".h") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    for (const char* ext : {".h", ".cpp", ".go", ".rs"}) ExpectSameAsWholeScan(bytes.str(), ext, it->path().string());
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no headers under /usr/include";
}

TEST(CodeSymbolsTest, SummaryLines) {
  EXPECT_THAT(SummarizeCodeSymbols({{"f", "g"}, {"T"}}), ElementsAre("Types: T", "Functions: f, g"));
  EXPECT_THAT(SummarizeCodeSymbols({{"f"}, {}}), ElementsAre("Functions: f"));
  EXPECT_THAT(SummarizeCodeSymbols({{}, {"A", "B"}}), ElementsAre("Types: A, B"));
  EXPECT_TRUE(SummarizeCodeSymbols({}).empty());
}

// Hostile text stays linear: RE2 never backtracks.
TEST(CodeSymbolsTest, PathologicalTextFinishes) {
  std::string src(300'000, ' ');
  src += "int f(";
  src += std::string(300'000, '(');
  auto got = ExtractCodeSymbols(src, ".c");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->functions.empty());
}

}  // namespace
}  // namespace nuvra::extract
