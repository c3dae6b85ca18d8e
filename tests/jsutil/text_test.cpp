#include "jsutil/text.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "jsutil/utf8.h"
#include "node_oracle.h"

namespace nuvra::jsutil {
namespace {

using testing::Hex;
using testing::RunNode;
using testing::Unhex;

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(LenTest, CountsUTF16Units) {
  struct Case {
    std::string text;
    size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {kEmoji, 2},
      {"a" + kEmoji + "b", 4},
      {"\xC3\xA9", 1},               // é
      {"\xE2\x82\xAC", 1},           // €
      {"\xFF", 1},                   // a byte that is never UTF-8
      {"\xE2\x82", 2},               // cut sequence: each byte one unit
      {"\xED\xA0\x80", 3},           // an encoded surrogate is not UTF-8
      {"\xC0\xAF", 2},               // overlong
      {std::string(100, 'x') + kEmoji, 102},
  };
  for (const auto& c : cases) EXPECT_EQ(Len(c.text), c.units) << Hex(c.text);
}

TEST(SliceTest, FollowsStringPrototypeSlice) {
  struct Case {
    std::string text;
    int64_t start, end;
    std::string want;
  };
  const Case cases[] = {
      {"hello", -3, 10, "llo"},
      {"hello", 3, 1, ""},
      {"hello", 0, 5, "hello"},
      {"hello", 1, -1, "ell"},
      {"hello", -100, 2, "he"},
      {"hello", 5, 9, ""},
      {"hello", 9, 12, ""},
      {"", 0, 3, ""},
      {kEmoji, 0, 1, kFFFD},                 // high half alone
      {kEmoji, 1, 2, kFFFD},                 // low half alone
      {kEmoji, 0, 2, kEmoji},
      {"a" + kEmoji + "b", 1, 3, kEmoji},
      {"a" + kEmoji + "b", 2, 4, kFFFD + "b"},
      {"a" + kEmoji + kEmoji, 2, 5, kFFFD + kEmoji},
      {"\xC3\xA9t\xC3\xA9", 1, 3, "t\xC3\xA9"},
      {"a\xFF" "b", 0, 3, "a" + kFFFD + "b"},   // invalid bytes become U+FFFD
      {"a\xE2\x82" "b", 1, 3, kFFFD + kFFFD},
      {"x" + kEmoji, -1, INT64_MAX, kFFFD},
      {"abc", INT64_MIN, INT64_MAX, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Slice(c.text, c.start, c.end)), Hex(c.want))
        << Hex(c.text) << " [" << c.start << ", " << c.end << ")";
  }
}

TEST(TruncateTest, CutsOnlyWhenLongerInBytes) {
  EXPECT_EQ(Truncate("hello", 5), "hello");
  EXPECT_EQ(Truncate("hello", 3), "hel");
  EXPECT_EQ(Truncate("", 0), "");
  // Byte length within n: returned untouched, invalid bytes included.
  EXPECT_EQ(Truncate("a\xFF", 2), "a\xFF");
  // Longer in bytes: the first n units, invalid bytes replaced.
  EXPECT_EQ(Truncate("a\xFF" "bc", 3), "a" + kFFFD + "b");
  // Four bytes but two units: within n=4 bytes, unchanged; n=1 cuts the pair.
  EXPECT_EQ(Truncate(kEmoji, 4), kEmoji);
  EXPECT_EQ(Truncate(kEmoji, 1), kFFFD);
  EXPECT_EQ(Truncate("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(IsJSSpaceTest, ScriptWhiteSpaceSet) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  for (const char32_t c : spaces) EXPECT_TRUE(IsJSSpace(c)) << std::hex << uint32_t(c);
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 'a', 0x85, 0x180E, 0x200B, 0x200C, 0x2027, 0x202A, 0xFFFD};
  for (const char32_t c : others) EXPECT_FALSE(IsJSSpace(c)) << std::hex << uint32_t(c);
}

TEST(TrimJSTest, RemovesScriptWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  hi  ", "hi"},
      {"\t\n\v\f\r hi \r\n", "hi"},
      {"\xC2\xA0hi\xE3\x80\x80", "hi"},                // U+00A0, U+3000
      {"\xEF\xBB\xBFhi\xE2\x80\xA8\xE2\x80\xA9", "hi"},  // U+FEFF, U+2028, U+2029
      {"\xE2\x80\x8Bhi", "\xE2\x80\x8Bhi"},            // U+200B is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // invalid bytes are not white space and stay
      {"\xC2 x", "\xC2 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(TrimJS(c.in)), Hex(c.want)) << Hex(c.in);
}

TEST(ASCIITextTest, TrimsASCIISpaceAndLowersASCIILetters) {
  struct Case {
    std::string in, trimmed, lowered;
  };
  const Case cases[] = {
      {" \t\n\v\f\rHi There\r\n", "Hi There", " \t\n\v\f\rhi there\r\n"},
      {"\xC2\xA0X\xC2\xA0", "\xC2\xA0X\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 is not ASCII space
      {"\xC3\x84" "BC", "\xC3\x84" "BC", "\xC3\x84" "bc"},                      // only A-Z change
      {"   ", "", "   "},
      {"", "", ""},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of the letter ranges
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(TrimASCIISpace(c.in)), Hex(c.trimmed)) << Hex(c.in);
    EXPECT_EQ(Hex(ASCIILower(c.in)), Hex(c.lowered)) << Hex(c.in);
  }
}

TEST(EncodeURIComponentTest, PercentEncodesBytes) {
  EXPECT_EQ(EncodeURIComponent("a b&c/\xC3\xA9"), "a%20b%26c%2F%C3%A9");
  EXPECT_EQ(EncodeURIComponent("AZaz09-_.!~*'()"), "AZaz09-_.!~*'()");
  EXPECT_EQ(EncodeURIComponent("?#[]@$,;=+:"), "%3F%23%5B%5D%40%24%2C%3B%3D%2B%3A");
  EXPECT_EQ(EncodeURIComponent(kEmoji), "%F0%9F%98%80");
  EXPECT_EQ(EncodeURIComponent(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(DecodeUTF8Test, WhatwgReplacement) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\xE2\x82" "b", "a" + kFFFD + "b"},  // one maximal subpart
      {"\xF0\x80", kFFFD + kFFFD},           // F0 80 is no prefix of anything
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF\xFE", kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},  // surrogates are not UTF-8
      {"\xF0\x9F\x98", kFFFD},                  // truncated at the end
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"x\x80y", "x" + kFFFD + "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(DecodeUTF8(c.in)), Hex(c.want)) << Hex(c.in);
}

TEST(DecodeAtTest, StrictTable) {
  struct Case {
    std::string in;
    char32_t value;
    size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},                  // smallest two-byte
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},              // smallest three-byte
      {"\xEF\xBF\xBD", 0xFFFD, 3},             // a real U+FFFD
      {"\xED\x9F\xBF", 0xD7FF, 3},             // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3},             // just above them
      {"\xF0\x90\x80\x80", 0x10000, 4},         // smallest four-byte
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},        // the largest code point
      {"\xC0\x80", 0xFFFD, 1},                 // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1},                 // overlong 7F
      {"\xE0\x9F\xBF", 0xFFFD, 1},             // overlong 7FF
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},         // overlong FFFF
      {"\xED\xA0\x80", 0xFFFD, 1},             // high surrogate D800
      {"\xED\xBF\xBF", 0xFFFD, 1},             // low surrogate DFFF
      {"\xF4\x90\x80\x80", 0xFFFD, 1},         // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},                     // stray continuation byte
      {"\xC3", 0xFFFD, 1},                     // truncated two-byte
      {"\xE2\x82", 0xFFFD, 1},                 // truncated three-byte
      {"\xF0\x9F\x98", 0xFFFD, 1},             // truncated four-byte
      {"\xC3" "a", 0xFFFD, 1},                  // continuation missing
      {"\xE2\x82" "a", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const CodePoint cp = DecodeAt(c.in, 0);
    EXPECT_EQ(static_cast<uint32_t>(cp.value), static_cast<uint32_t>(c.value)) << Hex(c.in);
    EXPECT_EQ(cp.length, c.length) << Hex(c.in);
    EXPECT_EQ(cp.Valid(), c.value != 0xFFFD || c.length == 3) << Hex(c.in);
  }
  // Decoding goes on at the next byte after an invalid one.
  const std::string mixed = "x\xE2\x82\xC3\xA9" + kEmoji;
  std::vector<uint32_t> got;
  for (size_t i = 0; i < mixed.size();) {
    const CodePoint cp = DecodeAt(mixed, i);
    got.push_back(cp.value);
    i += cp.length;
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{'x', 0xFFFD, 0xFFFD, 0xE9, 0x1F600}));
}

TEST(CollapseJSSpaceTest, OneBlankPerRunAndReplacedInvalidBytes) {
  EXPECT_EQ(CollapseJSSpace(" a\t\n b\xC2\xA0\xE3\x80\x80" "c "), " a b c ");
  EXPECT_EQ(Hex(CollapseJSSpace(std::string("x\xff y"))), Hex("x" + kFFFD + " y"));
  EXPECT_EQ(CollapseJSSpace("\x01hit\x02 \xE2\x80\xA6"), "\x01hit\x02 \xE2\x80\xA6");
  EXPECT_EQ(CollapseJSSpace(""), "");
}

TEST(IsValidUTF8Test, Table) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("abc\xC3\xA9\xE2\x82\xAC" + kEmoji));
  EXPECT_TRUE(IsValidUTF8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidUTF8("\xC1\xBF"));
  EXPECT_FALSE(IsValidUTF8("abcdefgh\xE2\x82"));
}

TEST(AppendUTF8Test, EncodesAndReplacesNonCharacters) {
  std::string out;
  for (const char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    AppendUTF8(out, c);
  }
  EXPECT_EQ(Hex(out), Hex("a\xC3\xA9\xE2\x82\xAC" + kEmoji + kFFFD + kFFFD));
}

// ---- Differential tests against node ---------------------------------------

// A random text of ASCII, two- and three-byte characters, characters above
// U+FFFF and lone surrogates written as their three bytes (ED A0..BF xx),
// which both sides read as three replacement characters.
std::string RandomText(std::mt19937_64& rng) {
  std::string s;
  const int n = static_cast<int>(rng() % 12);
  for (int k = 0; k < n; ++k) {
    switch (rng() % 6) {
      case 0:
      case 1: s.push_back(static_cast<char>('a' + rng() % 26)); break;
      case 2: AppendUTF8(s, static_cast<char32_t>(0x80 + rng() % 0x780)); break;
      case 3: AppendUTF8(s, static_cast<char32_t>(0x800 + rng() % 0xD000)); break;
      case 4: AppendUTF8(s, static_cast<char32_t>(0x10000 + rng() % 0x100000)); break;
      case 5:
        s.push_back('\xED');
        s.push_back(static_cast<char>(0xA0 + rng() % 0x20));
        s.push_back(static_cast<char>(0x80 + rng() % 0x40));
        break;
    }
  }
  return s;
}

TEST(TextNodeDiffTest, LenAndSliceAgreeWithNode) {
  NUVRA_REQUIRE_NODE(node);
  std::mt19937_64 rng(20240305);
  struct Case {
    std::string text;
    int64_t start, end;
  };
  std::vector<Case> cases;
  std::ostringstream input;
  for (int i = 0; i < 3000; ++i) {
    Case c{RandomText(rng), static_cast<int64_t>(rng() % 30) - 15, static_cast<int64_t>(rng() % 30) - 15};
    input << Hex(c.text) << ' ' << c.start << ' ' << c.end << '\n';
    cases.push_back(std::move(c));
  }
  const auto lines = RunNode(node, R"JS(
    const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(Boolean);
    const out = lines.map(l => {
      const [hex, a, b] = l.split(' ');
      const s = Buffer.from(hex, 'hex').toString('utf8');
      return s.length + ' ' + Buffer.from(s.slice(Number(a), Number(b)), 'utf8').toString('hex');
    });
    process.stdout.write(out.join('\n') + '\n');
  )JS", input.str());
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string ours = std::to_string(Len(c.text)) + ' ' + Hex(Slice(c.text, c.start, c.end));
    EXPECT_EQ(ours, lines[i]) << Hex(c.text) << " [" << c.start << ", " << c.end << ")";
  }
}

TEST(TextNodeDiffTest, DecodeTrimAndEncodeAgreeWithNode) {
  NUVRA_REQUIRE_NODE(node);
  std::mt19937_64 rng(77);
  const char32_t spaces[] = {0x20, 0x09, 0x0A, 0xA0, 0x1680, 0x2003, 0x2028, 0x202F, 0x3000, 0xFEFF, 0x200B};
  std::vector<std::string> raw, texts;
  std::ostringstream input;
  for (int i = 0; i < 2000; ++i) {
    // Random bytes, weighted towards the lead and continuation bytes.
    std::string bytes;
    const int n = static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) {
      const uint64_t r = rng() % 4;
      bytes.push_back(static_cast<char>(r == 0 ? 'a' + rng() % 3 : r == 1 ? 0x80 + rng() % 0x40 : 0xC0 + rng() % 0x40));
    }
    // Valid text with script white space around it.
    std::string text;
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) AppendUTF8(text, spaces[rng() % std::size(spaces)]);
    text += RandomText(rng);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) AppendUTF8(text, spaces[rng() % std::size(spaces)]);
    text = DecodeUTF8(text);  // the lone surrogates of RandomText become U+FFFD
    input << (bytes.empty() ? "-" : Hex(bytes)) << ' ' << Hex(text) << '\n';
    raw.push_back(bytes);
    texts.push_back(text);
  }
  const auto lines = RunNode(node, R"JS(
    const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(Boolean);
    const dec = new TextDecoder();
    const hex = s => Buffer.from(s, 'utf8').toString('hex');
    const out = lines.map(l => {
      const [b, t] = l.split(' ');
      const bytes = b === '-' ? Buffer.alloc(0) : Buffer.from(b, 'hex');
      const text = Buffer.from(t, 'hex').toString('utf8');
      return hex(dec.decode(bytes)) + ' ' + hex(text.trim()) + ' ' + encodeURIComponent(text);
    });
    process.stdout.write(out.join('\n') + '\n');
  )JS", input.str());
  ASSERT_EQ(lines.size(), raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string ours = Hex(DecodeUTF8(raw[i])) + ' ' + Hex(TrimJS(texts[i])) + ' ' + EncodeURIComponent(texts[i]);
    EXPECT_EQ(ours, lines[i]) << "bytes " << Hex(raw[i]) << " text " << Hex(texts[i]);
  }
}

}  // namespace
}  // namespace nuvra::jsutil
