#include "cad/step/step_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra::cad::step {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string File(const std::string& data) {
  return "ISO-10303-21;\nHEADER;\nFILE_NAME('x');\nENDSEC;\nDATA;\n" + data + "\nENDSEC;\nEND-ISO-10303-21;\n";
}

StepFile MustParse(const std::string& data) {
  auto f = ParseStep(Bytes(File(data)));
  EXPECT_TRUE(f.has_value()) << data;
  return f ? *f : StepFile{};
}

TEST(StepParse, SimpleInstance) {
  StepFile f = MustParse("#10=CARTESIAN_POINT('',(0.,1.5E1,-2.));");
  ASSERT_EQ(f.entities.count(10), 1u);
  const StepEntity& e = f.entities.at(10);
  EXPECT_EQ(e.type, "CARTESIAN_POINT");
  ASSERT_TRUE(e.params);
  ASSERT_EQ(e.params->size(), 2u);
  EXPECT_EQ((*e.params)[0].kind, StepValue::Kind::kText);
  EXPECT_EQ((*e.params)[0].text, "");
  const StepValue& coords = (*e.params)[1];
  ASSERT_TRUE(coords.IsList());
  ASSERT_EQ(coords.list.size(), 3u);
  EXPECT_EQ(coords.list[0].number, 0);
  EXPECT_EQ(coords.list[1].number, 15);
  EXPECT_EQ(coords.list[2].number, -2);
}

TEST(StepParse, ComplexInstance) {
  StepFile f = MustParse("#20=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));");
  const StepEntity& e = f.entities.at(20);
  EXPECT_EQ(e.type, "");
  EXPECT_TRUE(e.Has("SI_UNIT"));
  EXPECT_TRUE(e.Has("LENGTH_UNIT"));
  EXPECT_FALSE(e.Has("PLANE_ANGLE_UNIT"));
  ASSERT_TRUE(e.parts.at("LENGTH_UNIT"));
  EXPECT_TRUE(e.parts.at("LENGTH_UNIT")->empty());
  ASSERT_EQ(e.parts.at("NAMED_UNIT")->size(), 1u);
  EXPECT_TRUE((*e.parts.at("NAMED_UNIT"))[0].IsNull());
  const auto& si = *e.parts.at("SI_UNIT");
  ASSERT_EQ(si.size(), 2u);
  EXPECT_EQ(si[0].kind, StepValue::Kind::kEnum);
  EXPECT_EQ(si[0].text, "MILLI");
  EXPECT_EQ(si[1].text, "METRE");
}

TEST(StepParse, ValuesAndNum) {
  StepFile f = MustParse("#1=X(LENGTH_MEASURE(25.4),#7,'t',$,*,.t.,BARE,\"0AF\",+3,1.2.3,1e999,(1 2));");
  const auto& p = *f.entities.at(1).params;
  ASSERT_EQ(p.size(), 12u);
  EXPECT_EQ(p[0].kind, StepValue::Kind::kTyped);
  EXPECT_EQ(p[0].text, "LENGTH_MEASURE");
  EXPECT_DOUBLE_EQ(Num(p[0]), 25.4);
  EXPECT_EQ(p[1].kind, StepValue::Kind::kRef);
  EXPECT_EQ(p[1].ref, 7);
  EXPECT_EQ(Num(p[1]), 0);
  EXPECT_EQ(Num(p[2]), 0);
  EXPECT_TRUE(p[3].IsNull());
  EXPECT_TRUE(p[4].IsNull());
  EXPECT_EQ(Num(p[3]), 0);
  EXPECT_EQ(p[5].kind, StepValue::Kind::kEnum);
  EXPECT_EQ(p[5].text, "T");
  EXPECT_EQ(p[6].kind, StepValue::Kind::kEnum);
  EXPECT_EQ(p[6].text, "BARE");
  EXPECT_EQ(p[7].text, "0AF");
  EXPECT_EQ(p[8].number, 3);
  EXPECT_EQ(p[9].kind, StepValue::Kind::kNumber);
  EXPECT_EQ(p[9].number, 0);
  EXPECT_EQ(p[10].number, 0);
  EXPECT_EQ(p[11].list.size(), 2u);  // commas may be left out
}

TEST(StepParse, Strings) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"'it''s'", "it's"},
      {"'\\X2\\00E9\\X0\\'", "\xC3\xA9"},
      {"'\\X\\E9'", "\xC3\xA9"},
      {"'\\X2\\00E9'", ""},
      {"'a\\\\b'", "a\\b"},
      {"'\\X2\\D800\\X0\\'", "\xEF\xBF\xBD"},
      {"'\\X\\G1'", "\\X\\G1"},
      {"'\\S\\a'", "\\S\\a"},
  };
  for (const Case& c : cases) {
    StepFile f = MustParse("#1=T(" + c.raw + ");");
    ASSERT_EQ(f.entities.count(1), 1u) << c.raw;
    EXPECT_EQ((*f.entities.at(1).params)[0].text, c.want) << c.raw;
  }
}

TEST(StepParse, RecoveryAndDuplicates) {
  StepFile f = MustParse("#1=A(1);\n#2=B(1,,2);\n#3=C(%);\n#5=D(1);\n#5=E(2);\nendsec;");
  EXPECT_EQ(f.entities.count(1), 1u);
  EXPECT_EQ(f.entities.count(2), 0u);
  EXPECT_EQ(f.entities.count(3), 0u);
  EXPECT_EQ(f.entities.at(5).type, "E");
  EXPECT_EQ(f.order, (std::vector<int64_t>{1, 5, 5}));
}

TEST(StepParse, UnterminatedStringLosesTheRest) {
  std::string data = "ISO-10303-21;\nDATA;\n#1=A(1);\n#2=B('open);\n#3=C(2);\n";
  auto f = ParseStep(Bytes(data));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->order, (std::vector<int64_t>{1}));
}

TEST(StepParse, DataWordInsideHeader) {
  std::string data =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('DATA model'),'2;1');\nENDSEC;\nDATA;\n#4=P(1);\nENDSEC;\n";
  auto f = ParseStep(Bytes(data));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->order, (std::vector<int64_t>{4}));
}

TEST(StepParse, TwoDataSectionsAndSectionParameters) {
  std::string data = "ISO-10303-21;\nDATA(('a'),#1);\n#1=P(1);\nENDSEC;\nDATA;\n#2=Q(2);\nENDSEC;\n";
  auto f = ParseStep(Bytes(data));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->order, (std::vector<int64_t>{1, 2}));
}

TEST(StepParse, Refusals) {
  const std::string cases[] = {
      "",
      "not a step file at all",
      "/* a long comment that pushes the marker beyond its place */ ISO-10303-21;\nDATA;\n#1=P(1);\nENDSEC;",
      "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;",
      "ISO-10303-21;\nDATA((;\n#1=P(1);\nENDSEC;",
      "ISO-10303-21;\nDATA;\n#99999999999999999999=P(1);\nENDSEC;",
  };
  for (const std::string& c : cases) {
    auto f = ParseStep(Bytes(c));
    ASSERT_FALSE(f) << c;
    EXPECT_EQ(f.error().message(), "not a readable STEP file");
  }
}

TEST(StepParse, DeepNestingIsBounded) {
  std::string deep = "#1=A(" + std::string(100000, '(') + std::string(100000, ')') + ");\n#2=B(" +
                     std::string(kMaxStepNesting - 1, '(') + "1" + std::string(kMaxStepNesting - 1, ')') + ");";
  StepFile f = MustParse(deep);
  EXPECT_EQ(f.entities.count(1), 0u);
  ASSERT_EQ(f.entities.count(2), 1u);
  std::string typed = "#3=A(" + std::string(0, ' ');
  for (int i = 0; i < 100000; ++i) typed += "T(";
  StepFile g = MustParse(typed + ";\n#4=B(1);");
  EXPECT_EQ(g.entities.count(3), 0u);
  EXPECT_EQ(g.entities.count(4), 1u);
}

}  // namespace
}  // namespace nuvra::cad::step
