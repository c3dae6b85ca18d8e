// Robustness of the pipeline on hostile input: deterministic mutations of
// real and generated files run under every type, and inputs built to exhaust
// time, stack or memory. A failure here is a crash, a sanitizer report or an
// invariant abort from RunChecked.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "extract/pipeline.h"
#include "pipeline_fuzz.h"
#include "solidworks_builder.h"
#include "testutil/testutil.h"

namespace nuvra::extract {
namespace {

using testing::RunChecked;

const std::vector<std::string_view> kTypes = {"step",     "iges",  "solidworks", "kicad",    "altium",
                                              "code",     "plaintext", "notebook", "statistical_data", "unknown"};

struct Seed {
  std::string name;
  std::string bytes;
};

std::string SharedFixture(const std::string& rel) {
  auto p = std::filesystem::path(NUVRA_SHARED_FIXTURES) / rel;
  return std::filesystem::exists(p) ? testutil::ReadFile(p) : std::string();
}

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds = {
      {"part_rev2.step",
       "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('d'),'2;1');\nFILE_NAME('f','2021-01-01T00:00:00',('A','B'),"
       "('O'),'','','');\nFILE_SCHEMA(('S'));\nENDSEC;\nDATA;\n#1=PRODUCT('P\\X2\\00E9\\X0\\','N','',(#5));\n"
       "#2=PRODUCT_DEFINITION_FORMATION_WITH_SPECIFIED_SOURCE('','',#1,.NOT_KNOWN.);\n"
       "#3=PRODUCT_DEFINITION('d','',#2,#6);\n#4=NEXT_ASSEMBLY_USAGE_OCCURRENCE('N','','',#3,#13,$);\n"
       "#13=PRODUCT_DEFINITION('d','',#2,#6);\nENDSEC;\nEND-ISO-10303-21;\n"},
      {"nb.ipynb",
       R"({"cells":[{"source":["a\n","b"]},{"source":"c"}],"metadata":{"kernelspec":{"display_name":"P","language":"python"}}})"},
      {"m.py", "class A:\n  def f(self):\n    pass\ndef g(x):\n  return x\n"},
      {"q.sql", "CREATE TABLE t (id int);\ncreate or replace function f() returns int;\n"},
      {"main.c", "struct s { int a; };\nstatic int f(int x) {\n  return x;\n}\n"},
      {"board.kicad_sch", "(kicad_sch (version 20230121) (generator eeschema))\n"},
      {"model.sldprt",
       testing::SolidWorksFile(
           {{"PreviewPNG", "\x89PNG"},
            {"docProps/core.xml", "<x><dc:lastModifiedBy>J</dc:lastModifiedBy><dcterms:created>2020-01-01</dcterms:created></x>"},
            {"docProps/custom.xml", R"(<r><property name="PartNo"><vt:lpwstr>P&#49;</vt:lpwstr></property></r>)"},
            {"swXmlContents/KeyWords", R"(<Keywords Name="M"><Configuration Name="A" Material="S"/><Feature Name="F"/></Keywords>)"}})},
  };
  std::string global = "1H,,1H;,4HPN-1,8Hpart.igs,3HCAD,3Hv 1,32,38,6,308,15,4Hpart,1.,2,2HMM,1,0.01,"
                       "13H991231.235959,1E-05,500.,3HAnn,4HACME,11,6,15H20230115.120000;";
  std::string iges;
  for (size_t i = 0; i < global.size(); i += 72) {
    std::string line = global.substr(i, 72);
    line.resize(72, ' ');
    iges += line + "G0000001\n";
  }
  seeds.push_back({"part.igs", iges});
  for (const char* rel : {"cad/step/screw.step", "cad/iges/hammer.iges"}) {
    std::string bytes = SharedFixture(rel);
    if (!bytes.empty()) seeds.push_back({std::filesystem::path(rel).filename().string(), bytes.substr(0, 200'000)});
  }
  return seeds;
}

// Byte flips, insertions of tokens that matter to the readers, cuts and
// splices.
std::string Mutate(std::string s, std::mt19937_64& rng) {
  static const std::vector<std::string> kTokens = {
      "'",         "''",       "(",          ")",        ",",         ";",          "#",          "=",
      "\\X2\\",    "\\X0\\",   "\\X4\\",     "\\X\\",    "HEADER;",   "DATA;",      "ENDSEC;",    "$",
      "PRODUCT(",  "NEXT_ASSEMBLY_USAGE_OCCURRENCE(", "PRODUCT_DEFINITION(", "99999999999H", "H", "G",
      "\n",        "\r",       "\r\n",       "\xff",     "\xe3\x80\x80", "\xf0\x9f\x98", "{",   "}",
      "[",         "]",        "\"",         "null",     "\\u00",     "<",          ">",          "&#",
      "&amp;",     "<property name=\"", "<vt:x>", std::string("\x14\x00\x06\x00\x08\x00", 6), "rev-"};
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < steps; ++k) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, kTokens[rng() % kTokens.size()]);
        break;
      case 2:
        s.resize(at);
        break;
      case 3:
        if (!s.empty()) s.erase(at, rng() % 64);
        break;
      case 4: {
        // Repeat a slice, which nests and lengthens structures.
        size_t len = std::min<size_t>(rng() % 512, s.size() - std::min(at, s.size()));
        std::string slice = s.substr(at, len);
        for (int r = static_cast<int>(rng() % 8); r > 0; --r) s.insert(at, slice);
        break;
      }
      default:
        if (s.size() > 8) std::swap(s[rng() % s.size()], s[rng() % s.size()]);
        break;
    }
  }
  return s;
}

TEST(RobustnessTest, MutatedFilesUnderEveryType) {
  std::mt19937_64 rng(20240611);
  for (const auto& seed : Seeds()) {
    const int rounds = seed.bytes.size() > 50'000 ? 12 : 150;
    for (int i = 0; i < rounds; ++i) {
      std::string bytes = Mutate(seed.bytes, rng);
      std::string name = (rng() % 4 == 0) ? Mutate(seed.name, rng) : seed.name;
      for (auto type : kTypes) RunChecked(bytes, name, type);
    }
  }
}

TEST(RobustnessTest, RandomNamesAndBytes) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 3000; ++i) {
    std::string input(rng() % 300, '\0');
    for (char& c : input) c = static_cast<char>(rng() % 4 == 0 ? "\n'(),;#H"[rng() % 8] : rng());
    testing::FuzzPipelineRun(input);
  }
}

// The fuzzer's seed inputs, and mutations of them, through the fuzz step.
TEST(RobustnessTest, FuzzSeeds) {
  const auto dir = std::filesystem::path(NUVRA_SOURCE_DIR) / "tests/fixtures/extract/fuzz_seeds";
  std::mt19937_64 rng(5);
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string input = testutil::ReadFile(entry.path());
    testing::FuzzPipelineRun(input);
    for (int i = 0; i < 100; ++i) testing::FuzzPipelineRun(Mutate(input, rng));
    ++seeds;
  }
  EXPECT_GE(seeds, 7);
}

// Inputs shaped to make a careless reader recurse, loop or allocate without
// bound. Each must simply finish.
TEST(RobustnessTest, HostileShapesFinish) {
  const std::string nest(200'000, '(');
  const std::string unnest(200'000, ')');
  std::vector<std::pair<std::string, std::string>> cases = {
      {"deep.step", "HEADER;FILE_NAME('f','d'," + nest + "'a'" + unnest + ",'');ENDSEC;DATA;#1=PRODUCT(" + nest +
                        ");ENDSEC;"},
      {"quotes.step", "HEADER;ENDSEC;DATA;" + std::string(300'000, '\'') + "ENDSEC;"},
      {"many.step", [] {
         std::string d = "DATA;";
         for (int i = 0; i < 60'000; ++i) d += "#" + std::to_string(i) + "=NEXT_ASSEMBLY_USAGE_OCCURRENCE('','','',#1,#" +
                                              std::to_string(i + 1) + ");";
         for (int i = 0; i < 60'000; ++i) d += "#" + std::to_string(i) + "=PRODUCT_DEFINITION('','',#1,#2);";
         return d + "ENDSEC;";
       }()},
      {"escapes.step", "DATA;#1=PRODUCT('" + [] {
         std::string s;
         for (int i = 0; i < 50'000; ++i) s += "\\X2\\D800\\X0\\\\X4\\FFFFFFFF\\X0\\\\X\\";
         return s;
       }() + "','x');ENDSEC;"},
      {"h.igs", [] {
         std::string g;
         for (int i = 0; i < 20'000; ++i) g += std::string(72, i % 2 ? ',' : '9') + "G\n";
         return g;
       }()},
      {"marks.sldprt", [] {
         std::string f;
         for (int i = 0; i < 100'000; ++i) f += std::string("\x14\x00\x06\x00\x08\x00", 6);
         return f;
       }()},
      {"nested.ipynb", std::string(100'000, '[') + std::string(100'000, ']')},
      {"cells.ipynb", "{\"cells\":[" + [] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "{\"source\":[\" \"]},";
         return s;
       }() + "{}]}"},
      {"long.c", "int f(" + std::string(1'000'000, 'a') + ") {"},
      {"many.py", [] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "def f" + std::to_string(i % 300) + "(): pass\n";
         return s;
       }()},
      {std::string(10'000, 'r') + "rev" + std::string(10'000, '-') + ".step", "x"},
  };
  for (const auto& [name, bytes] : cases) {
    for (auto type : kTypes) RunChecked(bytes, name, type);
  }
  SUCCEED();
}

}  // namespace
}  // namespace nuvra::extract
