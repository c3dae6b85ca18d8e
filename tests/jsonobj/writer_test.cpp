#include "jsonobj/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "jsonobj/parse.h"

namespace nuvra::jsonobj {
namespace {

TEST(WriterTest, InsertsCommasAndColons) {
  Writer w;
  w.BeginObject()
      .Key("a").Int(-3)
      .Key("b").BeginArray().Uint(18446744073709551615u).Number(0.5).Bool(true).Null().String("x").EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").Raw(R"({"raw": [1, 2]})")
      .Key("e").BeginArray().BeginArray().EndArray().BeginObject().EndObject().EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":-3,"b":[18446744073709551615,0.5,true,null,"x"],"c":{},"d":{"raw": [1, 2]},"e":[[],{}]})");
  EXPECT_TRUE(Validate(w.str()));
}

TEST(WriterTest, NumbersAreWrittenTheScriptWay) {
  Writer w;
  w.BeginArray().Number(1e21).Number(1.5e20).Number(1e-7).Number(-0.0).Number(100).Number(0.1 + 0.2);
  w.Number(std::nan("")).Number(std::numeric_limits<double>::infinity()).EndArray();
  EXPECT_EQ(w.str(), "[1e+21,150000000000000000000,1e-7,0,100,0.30000000000000004,null,null]");
}

TEST(QuoteStringTest, EscapesOnlyWhatJSONNeeds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<b>&</b>", R"("<b>&</b>")"},  // no HTML escaping
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7F\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays; the line protocol escapes it
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                       // invalid byte -> U+FFFD
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // each stray byte
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"/", R"("/")"},
      {"", R"("")"},
      {"0123456789abcdef\"0123456789", R"("0123456789abcdef\"0123456789")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want);
    EXPECT_TRUE(Validate(QuoteString(c.in)));
  }
}

TEST(QuoteStringTest, RoundTripsThroughTheParser) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const auto v = ParseValue(QuoteString(all));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string_value(), all);
}

TEST(EscapeForLineProtocolTest, EscapesHTMLCharactersAndLineSeparators) {
  std::string line = ToJSON(Value::Object({{"k<", Value::String("<b>&</b>\xE2\x80\xA8x\xE2\x80\xA9\xE2\x82\xAC")}}));
  EscapeForLineProtocol(line);
  EXPECT_EQ(line, R"({"k\u003c":"\u003cb\u003e\u0026\u003c/b\u003e\u2028x\u2029)" "\xE2\x82\xAC\"}");
  const auto back = ParseValue(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Find("k<")->string_value(), "<b>&</b>\xE2\x80\xA8x\xE2\x80\xA9\xE2\x82\xAC");

  std::string plain = R"({"a":"no specials \u00e9"})";
  const std::string before = plain;
  EscapeForLineProtocol(plain);
  EXPECT_EQ(plain, before);
}

// Long replies are searched eight bytes at a time: each special must be
// found wherever it falls in or across those words, and its neighbours in
// byte value ('=', '%', 0xE1, 0xE3...) left alone.
TEST(EscapeForLineProtocolTest, FindsEverySpecialAtEveryOffset) {
  const std::string filler = "a=b%c\xE1\x80\xA8" "d\xE3\x80\xA9" "e;f'g(h)i*jklmnopqrstuvwxyz0123456";
  const struct {
    std::string raw;
    std::string escaped;
  } kSpecials[] = {{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"\xE2\x80\xA8", "\\u2028"},
                   {"\xE2\x80\xA9", "\\u2029"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"}};
  for (const auto& special : kSpecials) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      std::string line = filler.substr(0, at) + special.raw + filler.substr(at);
      EscapeForLineProtocol(line);
      EXPECT_EQ(line, filler.substr(0, at) + special.escaped + filler.substr(at)) << at;
    }
  }
  std::string untouched = filler + filler;
  EscapeForLineProtocol(untouched);
  EXPECT_EQ(untouched, filler + filler);
}

TEST(ToJSONTest, WritesAValueTree) {
  Value v = Value::Object();
  v.Set("z", Value::Int(1));
  v.Set("a", Value::Array({Value::String("s"), Value::Number(2.5), Value::NumberText("1.0e5"), Value()}));
  v.Set("z", Value::Bool(false));  // replaced in place
  EXPECT_EQ(ToJSON(v), R"({"z":false,"a":["s",2.5,1.0e5,null]})");
}

}  // namespace
}  // namespace nuvra::jsonobj
