#include "extract/simhash.h"

#include <gtest/gtest.h>

#include <utf8proc.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "extract/text_view.h"
#include "hashing/digest.h"
#include "jsutil/text.h"
#include "testutil/testutil.h"

namespace nuvra::extract {
namespace {

const std::string kText =
    "The quick brown fox jumps over the lazy dog while the farmer watches from the porch "
    "and the sun sets behind the hills of the quiet valley far away from the city";

int Distance(const std::string& a, const std::string& b) { return SimHashDistance(a, b).value_or(-1); }

TEST(SimHashTest, NormalisationTable) {
  EXPECT_EQ(NormalizeForSimhash("  Hello\t\tWORLD \n\u00A0 again\u3000 "), "hello world again");
  EXPECT_EQ(NormalizeForSimhash("\xC3\x89T\xC3\x89 \xCE\xA3\xCE\x9F\xCE\xA6"), "\xC3\xA9t\xC3\xA9 \xCF\x83\xCE\xBF\xCF\x86");
  EXPECT_EQ(NormalizeForSimhash(""), "");
  EXPECT_EQ(NormalizeForSimhash(" \t "), "");
}

TEST(SimHashTest, ShortTextsHaveNoFingerprint) {
  // 39 and 40 UTF-16 units after normalisation.
  EXPECT_FALSE(TextSimHash(std::string(39, 'a')).has_value());
  EXPECT_TRUE(TextSimHash(std::string(40, 'a')).has_value());
  // Blanks at the ends and doubled blanks do not count.
  EXPECT_FALSE(TextSimHash("   " + std::string(19, 'a') + "    " + std::string(19, 'b') + "   ").has_value());
  EXPECT_TRUE(TextSimHash(std::string(19, 'a') + "  " + std::string(20, 'b')).has_value());
  // A character above U+FFFF counts two units: 20 emoji are 40 units.
  std::string emoji;
  for (int i = 0; i < 19; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(TextSimHash(emoji + "a").has_value());
  EXPECT_TRUE(TextSimHash(emoji + "\xF0\x9F\x98\x80").has_value());
  EXPECT_FALSE(TextSimHash("").has_value());
}

TEST(SimHashTest, FingerprintForm) {
  auto fp = TextSimHash(kText);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SimHashTest, CaseAndWhiteSpaceDoNotMatter) {
  std::string upper = kText;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string spaced;
  for (char c : kText) spaced += c == ' ' ? std::string(" \t\n ") : std::string(1, c);
  EXPECT_EQ(TextSimHash(upper), TextSimHash(kText));
  EXPECT_EQ(TextSimHash("\n  " + spaced + "  \r\n"), TextSimHash(kText));
}

// A page of words that do not repeat in a pattern.
std::string Page(unsigned seed, int words) {
  static const char* kWords[] = {"river", "stone", "market", "engine", "silver", "garden", "window", "paper",
                                 "signal", "forest", "bridge", "candle", "motor", "harbor", "pencil", "valley",
                                 "copper", "meadow", "ladder", "rocket", "saddle", "tunnel", "violet", "walnut"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i) out += ' ';
    out += kWords[(seed >> 16) % 24];
  }
  return out;
}

TEST(SimHashTest, NearTextsCloseUnrelatedFar) {
  const std::string page = Page(7, 400);
  std::string near = page;
  near.replace(near.find(' ', 1000), 1, " extra ");  // one word inserted
  near.replace(near.rfind(' '), 1, " last ");        // and one changed near the end
  const std::string other = Page(99, 400);
  int d_near = Distance(*TextSimHash(page), *TextSimHash(near));
  int d_far = Distance(*TextSimHash(page), *TextSimHash(other));
  EXPECT_GT(d_near, 0);
  EXPECT_LE(d_near, 40);  // the storage suggestions call texts within 40 bits similar
  EXPECT_GT(d_far, 80);
}

TEST(SimHashTest, ShortTextsDifferWidely) {
  std::string near = kText;
  near.replace(near.find("lazy"), 4, "sleepy");
  const std::string unrelated =
      "Quarterly revenue grew by twelve percent as the company expanded its cloud storage business "
      "into three new markets and hired two hundred engineers across Europe and Asia";
  // One word of thirty changes five of twenty-six shingles: still nearer
  // than an unrelated text.
  int d_near = Distance(*TextSimHash(kText), *TextSimHash(near));
  int d_far = Distance(*TextSimHash(kText), *TextSimHash(unrelated));
  EXPECT_GT(d_near, 0);
  EXPECT_LT(d_near, d_far);
}

// Exactly five tokens make one shingle of all of them; six make two, so the
// fingerprint of five words is the bits of one digest.
TEST(SimHashTest, ShingleCounts) {
  const std::string five = "alphabetical bookkeeping crystallised dermatology encyclopaedic";
  const std::string six = five + " fundamentals";
  auto f5 = TextSimHash(five);
  auto f6 = TextSimHash(six);
  ASSERT_TRUE(f5 && f6);
  EXPECT_NE(*f5, *f6);
  // One shingle: each bit is that digest's bit, so about half the bits are set.
  int ones = 0;
  for (char c : *f5) ones += __builtin_popcount(static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16)));
  EXPECT_GT(ones, 64);
  EXPECT_LT(ones, 192);
}

// The fingerprint computed the plain way: the normalised text built one
// character at a time, every shingle joined into a string of its own and
// hashed by OpenSSL. The fast path must give the same bytes.
std::string PlainNormalize(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    const char32_t c = DecodeCharAt(text, i, len);
    i += len;
    if (jsutil::IsJSSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    jsutil::AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

std::optional<std::string> PlainSimHash(std::string_view text) {
  const std::string cut = text.size() > 50'000 ? jsutil::Slice(text, 0, 50'000) : std::string(text);
  const std::string norm = PlainNormalize(cut);
  size_t units = 0;
  for (unsigned char c : norm) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  if (units < 40) return std::nullopt;
  std::vector<std::string> tokens;
  std::istringstream in(norm);
  for (std::string t; std::getline(in, t, ' ');) {
    if (!t.empty()) tokens.push_back(t);
  }
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += (i > from ? " " : "") + tokens[i];
    return s;
  };
  std::vector<std::string> shingles;
  if (tokens.size() <= 5) {
    shingles.push_back(join(0, tokens.size()));
  } else {
    for (size_t i = 0; i + 5 <= tokens.size(); ++i) shingles.push_back(join(i, i + 5));
  }
  int counts[256] = {};
  for (const auto& sh : shingles) {
    const std::string hex = hashing::SHA256(sh);
    for (int k = 0; k < 32; ++k) {
      const int byte = std::stoi(hex.substr(2 * static_cast<size_t>(k), 2), nullptr, 16);
      for (int j = 0; j < 8; ++j) counts[8 * k + j] += ((byte >> j) & 1) ? 1 : -1;
    }
  }
  std::string out;
  for (int i = 0; i < 64; ++i) {
    int v = 0;
    for (int b = 0; b < 4; ++b) v = (v << 1) | (counts[4 * i + b] > 0 ? 1 : 0);
    out += "0123456789abcdef"[v];
  }
  return out;
}

void ExpectSameAsPlain(const std::string& text, const std::string& label) {
  EXPECT_EQ(NormalizeForSimhash(text), PlainNormalize(text)) << label;
  EXPECT_EQ(TextSimHash(text), PlainSimHash(text)) << label;
}

TEST(SimHashTest, MatchesPlainComputationOnTable) {
  using namespace std::string_literals;
  std::string grows;  // lower-case forms longer than their capitals
  for (int i = 0; i < 3000; ++i) grows += i % 7 ? "\xC8\xBA" : " ";
  std::string invalid;  // each byte becomes U+FFFD, three bytes
  for (int i = 0; i < 3000; ++i) invalid += i % 5 ? "\xFF" : "\t";
  const std::string cases[] = {
      kText,
      "  leading and trailing blanks around a text of enough units to count  ",
      "ALL CAPITALS WITH\tTABS\r\nAND LINE ENDS\fFORM FEEDS\vAND VERTICAL TABS TOO",
      "Ünïcödé Straße ΣΟΦΙΑ Мир 世界 \xF0\x9F\x98\x80 emoji and İstanbul Ⅻ ǅ words in mixed scripts",
      "no\u00A0break\u2028line\u2029para\u3000ideographic\uFEFFbom\u1680ogham\u202Fnarrow\u205Fmath words",
      "nul\0bytes\0inside\0a\0text\0long\0enough\0for\0a\0fingerprint"s,  // the literal's own length
      "bad \xC0\xAF overlong \xED\xA0\x80 surrogate \xF4\x90\x80\x80 too high \xE2\x82 cut \x80 lone tail bytes",
      "a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2 3 4 5 6 7 8 9",
      "exactly five tokens here, lengthy enough for forty units",
      std::string(300, 'x') + " " + std::string(70, 'y') + " short words after a very long one " + std::string(56, 'z'),
      grows,
      invalid,
      std::string(39, 'a'),
      std::string(40, 'a'),
  };
  for (size_t i = 0; i < std::size(cases); ++i) ExpectSameAsPlain(cases[i], "case " + std::to_string(i));
}

// Words of random lengths from pieces of several scripts, with random runs
// of white space, so shingles of every length from a few bytes to several
// blocks occur.
TEST(SimHashTest, MatchesPlainComputationOnRandomTexts) {
  const char* pieces[] = {"a", "B", "zz", "Q", "\xC3\xA9", "\xC3\x89", "\xCE\xA3", "\xD0\x96", "\xE4\xB8\x96",
                          "\xF0\x9F\x98\x80", "\xFF", "\xC8\xBA", "7", "_", "(", "{", "\xE2\x80\xA8"};
  const char* spaces[] = {" ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80"};
  std::mt19937 rng(19);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int words = static_cast<int>(rng() % 400);
    for (int w = 0; w < words; ++w) {
      const int len = rng() % 10 == 0 ? static_cast<int>(rng() % 80) : static_cast<int>(rng() % 8) + 1;
      for (int k = 0; k < len; ++k) text += pieces[rng() % std::size(pieces)];
      text += spaces[rng() % std::size(spaces)];
    }
    ExpectSameAsPlain(text, "round " + std::to_string(round));
  }
}

// Real source text: the C headers of this machine.
TEST(SimHashTest, MatchesPlainComputationOnHeaders) {
  int checked = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && checked < 150; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".h") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    ExpectSameAsPlain(bytes.str(), it->path().string());
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no headers under /usr/include";
}

TEST(SimHashTest, DistanceOfMalformedIsNone) {
  EXPECT_FALSE(SimHashDistance("ab", "abc").has_value());
  EXPECT_FALSE(SimHashDistance("zz", "00").has_value());
  EXPECT_EQ(SimHashDistance("0f", "f0"), 8);
}

// An independent implementation in the script language checks the bit and
// digit order, the shingles, the 50,000-unit cut and the lower-casing.
TEST(SimHashTest, MatchesScriptReference) {
  const char* script = R"JS(
const crypto = require('crypto');
const fs = require('fs');
function simhash(text) {
  if (Buffer.byteLength(text) > 50000) text = text.slice(0, 50000);
  const ws = /[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+/g;
  const norm = text.toLowerCase().replace(ws, ' ').trim();
  if (norm.length < 40) return '';
  const tokens = norm.split(' ').filter(t => t.length > 0);
  const shingles = [];
  if (tokens.length > 5) { for (let i = 0; i + 5 <= tokens.length; i++) shingles.push(tokens.slice(i, i + 5).join(' ')); }
  else shingles.push(tokens.join(' '));
  const counts = new Array(256).fill(0);
  for (const s of shingles) {
    const d = crypto.createHash('sha256').update(Buffer.from(s, 'utf8')).digest();
    for (let k = 0; k < 32; k++) for (let j = 0; j < 8; j++) counts[8 * k + j] += ((d[k] >> j) & 1) ? 1 : -1;
  }
  let hex = '';
  for (let i = 0; i < 64; i++) {
    let v = 0;
    for (let b = 0; b < 4; b++) v = (v << 1) | (counts[4 * i + b] > 0 ? 1 : 0);
    hex += v.toString(16);
  }
  return hex;
}
const texts = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
process.stdout.write(texts.map(simhash).join('\n'));
)JS";
  std::vector<std::string> texts = {
      kText,
      "one two three four five six seven eight nine ten eleven twelve",
      "exactly five tokens here, lengthy enough for forty units",
      "Ünïcödé Straße ΣΟΦΙΑ Мир 世界 with emoji \xF0\x9F\x98\x80 and more words to make it long enough",
      "tabs\tand\nnewlines\u2028and\u00A0nbsp   spread   across   a   longer   text   than   forty",
  };
  // Over 50,000 bytes: the cut is in UTF-16 units, through a multi-byte text.
  std::string long_text;
  for (int i = 0; long_text.size() < 120'000; ++i) long_text += "w\xC3\xB6rd" + std::to_string(i % 97) + " ";
  texts.push_back(long_text);
  std::string emoji_text;
  for (int i = 0; emoji_text.size() < 80'000; ++i) emoji_text += "\xF0\x9F\x98\x80" + std::to_string(i % 13) + " ";
  texts.push_back(emoji_text);

  testutil::TempDir dir;
  std::string json = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) json += ",";
    json += "\"";
    for (unsigned char c : texts[i]) {
      if (c == '"' || c == '\\') {
        json += '\\';
        json += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        json += buf;
      } else {
        json += static_cast<char>(c);
      }
    }
    json += "\"";
  }
  json += "]";
  auto input = dir.Write("texts.json", json);
  std::string node;
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (std::filesystem::exists(p)) {
      node = p;
      break;
    }
  }
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  auto res = testutil::RunProcess({node, "-e", script, input.string()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::vector<std::string> want;
  size_t start = 0;
  for (size_t nl; (nl = res.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    want.push_back(res.out.substr(start, nl - start));
  }
  want.push_back(res.out.substr(start));
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(TextSimHash(texts[i]).value_or(""), want[i]) << "text " << i;
  }
}

}  // namespace
}  // namespace nuvra::extract
