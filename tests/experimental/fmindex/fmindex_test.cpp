/*
 * Tests the FM index over lower-cased documents. Index::Build lays the documents out as one text,
 * each followed by byte 1 and the whole ended by byte 0, then answers Count, Find (hits as
 * document and offset) and Docs; HuffmanCode and Stats expose the wavelet tree's codes and sizes.
 * Bitvec, Wavelet, the lower-casing helpers and SuffixArray are also tested directly, and a
 * randomized test checks every query against libdivsufsort and a scan of the laid-out text.
 */
#include "experimental/fmindex/fmindex.h"

#include <divsufsort.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "experimental/fmindex/lower.h"
#include "experimental/fmindex/suffix_array.h"

using namespace std::string_literals;

namespace nuvra::fmindex {
namespace {

using Docs = std::vector<std::string_view>;

// Takes views of the strings for Build; a failed build is reported with its error message.
Index MustBuild(const std::vector<std::string>& texts, int rate = 32) {
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  auto ix = Index::Build(docs, rate);
  EXPECT_TRUE(ix.has_value()) << (ix ? "" : ix.error().message());
  return std::move(*ix);
}

TEST(FMIndex, BananaAndAna) {
  const Index ix = MustBuild({"Banana", "ANA"});
  // Size counts each document plus its separator and one final byte: 6 + 1 + 3 + 1 + 1 = 12, with
  // the second document starting at 7.
  EXPECT_EQ(ix.Size(), 12);
  EXPECT_EQ(ix.DocStarts(), (std::vector<int32_t>{0, 7}));
  // Matching ignores case: "ana" occurs at offsets 1 and 3 of Banana and once in ANA, 3 in all.
  EXPECT_EQ(ix.Count("ana"), 3);
  EXPECT_EQ(ix.Count("nA"), 3);
  EXPECT_EQ(ix.Count("banana"), 1);
  EXPECT_EQ(ix.Count("anaa"), 0);  // would span the two documents
  // A limit of 0 returns every hit, ordered by document, then by offset.
  EXPECT_EQ(ix.Find("ANA", 0), (std::vector<Hit>{{0, 1}, {0, 3}, {1, 0}}));
  // The two smallest suffixes are "ana\1\0" (doc 1) and "ana\1ana..." (doc 0 at 3).
  EXPECT_EQ(ix.Find("ana", 2), (std::vector<Hit>{{0, 3}, {1, 0}}));
  EXPECT_EQ(ix.Docs("ana", 0), (std::vector<int64_t>{0, 1}));
  // Docs with a limit of 1 keeps only the first document.
  EXPECT_EQ(ix.Docs("ana", 1), (std::vector<int64_t>{0}));
  EXPECT_EQ(ix.Docs("b", 0), (std::vector<int64_t>{0}));

  struct Code {
    uint8_t byte;
    int len;
    uint64_t code;
  };
  // Each pair is (code length, code) for a byte of the transformed text; a byte that never occurs,
  // like 'z', has length 0.
  for (const Code& c : {Code{'a', 1, 0}, Code{'n', 2, 1}, Code{1, 3, 7}, Code{0, 4, 3}, Code{'b', 4, 11}}) {
    EXPECT_EQ(ix.HuffmanCode(c.byte), std::make_pair(c.len, c.code)) << int(c.byte);
  }
  EXPECT_EQ(ix.HuffmanCode('z').first, 0);

  const IndexStats s = ix.Stats();
  EXPECT_EQ(s.text_bytes, 12);
  EXPECT_EQ(s.total_bytes, s.wavelet_bytes + s.sample_bytes + 2056);
}

TEST(FMIndex, PatternsThatCannotOccur) {
  // Inner bytes 0 and 1 are indexed as spaces.
  const Index ix = MustBuild({"a\0b"s, "x\1y"s, "Tail"});
  struct Case {
    std::string pattern;
    int64_t count;
  };
  // Patterns with byte 0 or 1 never match, nor does the empty pattern, one that crosses a document
  // boundary such as "bx", or one longer than the text; Find must return as many hits as Count.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"\0"s, 0},
                                         {"\1"s, 0},
                                         {"a\0b"s, 0},
                                         {"a b", 1},
                                         {"x y", 1},
                                         {"b\1x"s, 0},
                                         {"bx", 0},
                                         {"tail", 1},
                                         {"TAIL and more than the whole text", 0}}) {
    EXPECT_EQ(ix.Count(c.pattern), c.count) << c.pattern;
    EXPECT_EQ(static_cast<int64_t>(ix.Find(c.pattern, 0).size()), c.count) << c.pattern;
  }
  EXPECT_EQ(ix.Find("a b", 0), (std::vector<Hit>{{0, 0}}));
}

TEST(FMIndex, NoDocuments) {
  const Index ix = MustBuild({});
  // The laid-out text of no documents is just the final byte.
  EXPECT_EQ(ix.Size(), 1);
  EXPECT_TRUE(ix.DocStarts().empty());
  EXPECT_EQ(ix.Count("a"), 0);
  EXPECT_TRUE(ix.Find("a", 0).empty());
  EXPECT_TRUE(ix.Docs("a", 0).empty());
  // One byte value in the transform: the tree still has one inner node,
  // whose count-0 partner is popped first and so goes left.
  EXPECT_EQ(ix.HuffmanCode(0), std::make_pair(1, uint64_t{1}));
  EXPECT_GT(ix.Stats().wavelet_bytes, 0);
}

TEST(FMIndex, OneSymbolWavelet) {
  const std::vector<uint8_t> seq(1000, 'x');
  const Wavelet w(seq);
  EXPECT_EQ(w.Code('x').first, 1);
  EXPECT_EQ(w.Code('y').first, 0);  // the count-0 partner leaf
  EXPECT_EQ(w.Rank('x', 1000), 1000);
  EXPECT_EQ(w.Rank('y', 1000), 0);
  // Access gives the byte and, here, 999, the count of 'x' before that position.
  EXPECT_EQ(w.Access(999), std::make_pair(uint8_t{'x'}, int64_t{999}));
}

TEST(FMIndex, BitvecDirectoryAtMultiplesOf512) {
  for (int64_t len : {1, 63, 64, 511, 512, 513, 1024, 1536, 2047}) {
    Bitvec bv(len);
    // Every third bit is set and Finish is called before any Rank1; Rank1(i) counts ones before
    // position i and is checked for every i up to len, with lengths on both sides of 64 and 512.
    for (int64_t j = 0; j < len; j += 3) bv.Set(j);
    bv.Finish();
    int64_t ones = 0;
    for (int64_t i = 0; i <= len; ++i) {
      ASSERT_EQ(bv.Rank1(i), ones) << len << " " << i;
      if (i < len && bv.Get(i)) ++ones;
    }
  }
}

TEST(FMIndex, TextLengthsAtMultiplesOf512) {
  std::mt19937 rng(7);
  for (int64_t n : {512, 1024, 4096}) {
    // One document of n - 2 bytes gives a text of n bytes.
    std::string doc;
    for (int64_t i = 0; i < n - 2; ++i) doc.push_back("ab"[rng() % 2]);
    const Index ix = MustBuild({doc});
    ASSERT_EQ(ix.Size(), n);
    for (const std::string p : {"a", "b", "ab", "ba", "aab", "bbb"}) {
      int64_t naive = 0;
      // Overlapping occurrences count, as the naive scan restarts one byte after each match.
      for (std::size_t at = doc.find(p); at != std::string::npos; at = doc.find(p, at + 1)) ++naive;
      EXPECT_EQ(ix.Count(p), naive) << n << " " << p;
    }
  }
}

TEST(FMIndex, SizeLimitCountsTheLaidOutText) {
  // Limit 10: 1 + (3 + 1) + (4 + 1) = 10 fits; one byte more does not.
  const Docs fits = {"abc", "defg"};
  // kTooLarge is the error once the laid-out text exceeds the limit.
  EXPECT_TRUE(Index::Build(fits, 32, 10).has_value());
  const Docs over = {"abc", "defgh"};
  auto failed = Index::Build(over, 32, 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kTooLarge);
  // Three invalid bytes are three bytes raw but nine once each is U+FFFD.
  const Docs grows = {"\xff\xfe\xfd"};
  EXPECT_FALSE(Index::Build(grows, 32, 10).has_value());
  // The limit applies after each invalid byte grows to three, so 1 + 9 + 1 = 11 is needed.
  EXPECT_TRUE(Index::Build(grows, 32, 11).has_value());
}

TEST(FMIndex, LowerCasing) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"ÄÖÜ", "äöü"},
                                         {"İ", "i"},
                                         {"ΣΑΣ", "σασ"},
                                         {"\xff" "A", "\xef\xbf\xbd" "a"},
                                         {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
                                         {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}) {
    // Invalid input becomes one replacement character per bad byte, as the two- and three-byte
    // cases show, and LoweredLength must equal the byte length of LowerText's result.
    EXPECT_EQ(LowerText(c.in), c.out);
    EXPECT_EQ(LoweredLength(c.in), static_cast<int64_t>(c.out.size()));
  }
  EXPECT_EQ(CodePoints("aÄ"), 2);
  // CodePoints counts each invalid byte as one.
  EXPECT_EQ(CodePoints("a\xff\xfe"), 3);
}

// Random document sets against libdivsufsort and a scan of the text.
TEST(FMIndex, MatchesSuffixSortingAndAScan) {
  // Rounds cycle through the alphabets, some with multi-byte or case-changing characters or bytes
  // 0 and 1; every tenth round uses documents up to 599 entries long instead of 39.
  std::mt19937 rng(20260);
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "b"},
      {"a", "b", "c", "A"},
      {"a", "\0"s, "\1"s, " "},
      {"ä", "Ä", "a", "x"},
      {"İ", "i", "I", "ı"},
      {"Σ", "σ", "ς", "s"},
      {"\xff", "\xc3", "a", "\x80"},
  };
  for (int round = 0; round < 300; ++round) {
    const auto& alphabet = alphabets[static_cast<std::size_t>(round) % alphabets.size()];
    std::vector<std::string> texts(rng() % 6);
    for (auto& t : texts) {
      const auto len = rng() % (round % 10 == 0 ? 600 : 40);
      for (unsigned i = 0; i < len; ++i) t += alphabet[rng() % alphabet.size()];
    }
    const int rate = static_cast<int>(rng() % 40);  // 0 means the default
    std::vector<std::string_view> docs(texts.begin(), texts.end());
    std::vector<int32_t> starts;
    auto laid = LayOut(docs, &starts);
    ASSERT_TRUE(laid.has_value());
    const std::string& text = *laid;
    const auto n = static_cast<int32_t>(text.size());

    std::vector<saidx_t> oracle(static_cast<std::size_t>(n));
    ASSERT_EQ(divsufsort(reinterpret_cast<const sauchar_t*>(text.data()), oracle.data(), n), 0);
    std::vector<int32_t> s(text.begin(), text.end());
    // Masking undoes sign extension from char so each value lies in 0..255 for the 256-symbol
    // alphabet.
    for (int32_t& v : s) v &= 0xFF;
    ASSERT_EQ(SuffixArray(s, 256), std::vector<int32_t>(oracle.begin(), oracle.end())) << "round " << round;

    auto built = Index::Build(docs, rate);
    ASSERT_TRUE(built.has_value());
    const Index& ix = *built;
    ASSERT_EQ(ix.DocStarts(), starts);

    // The empty pattern and byte 1 can never match; the rest are random alphabet strings and
    // substrings of up to 12 bytes cut from the documents.
    std::vector<std::string> patterns = {"", "\1"s};
    for (int k = 0; k < 12; ++k) {
      std::string p;
      const auto len = 1 + rng() % 4;
      for (unsigned i = 0; i < len; ++i) p += alphabet[rng() % alphabet.size()];
      patterns.push_back(p);
    }
    for (int k = 0; k < 6 && !texts.empty(); ++k) {
      const std::string& t = texts[rng() % texts.size()];
      if (t.empty()) continue;
      const auto at = rng() % t.size();
      patterns.push_back(t.substr(at, 1 + rng() % 12));
    }
    for (const std::string& p : patterns) {
      const std::string lp = LowerText(p);
      // Patterns that lower to nothing or contain byte 0 or 1 must have no hits.
      const bool searchable = !lp.empty() && lp.find('\0') == std::string::npos && lp.find('\1') == std::string::npos;
      // Every occurrence in suffix order, from the oracle's array.
      std::vector<Hit> by_suffix;
      if (searchable) {
        for (int32_t pos : oracle) {
          if (text.compare(static_cast<std::size_t>(pos), lp.size(), lp) != 0) continue;
          // The document is the last start not after pos, found by upper_bound minus one.
          const auto doc = std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1;
          by_suffix.push_back({doc, pos - starts[static_cast<std::size_t>(doc)]});
        }
      }
      auto sorted = [](std::vector<Hit> h) {
        std::sort(h.begin(), h.end(), [](const Hit& a, const Hit& b) {
          return a.doc != b.doc ? a.doc < b.doc : a.offset < b.offset;
        });
        return h;
      };
      const std::vector<Hit> all = sorted(by_suffix);
      ASSERT_EQ(ix.Count(p), static_cast<int64_t>(all.size())) << "round " << round << " pattern " << p;
      ASSERT_EQ(ix.Find(p, 0), all) << "round " << round;
      const int64_t max = 1 + rng() % 3;
      // Find with a limit keeps the first hits in suffix order, then returns them sorted by
      // document and offset.
      const std::vector<Hit> first(by_suffix.begin(),
                                   by_suffix.begin() + std::min<std::ptrdiff_t>(max, static_cast<std::ptrdiff_t>(by_suffix.size())));
      ASSERT_EQ(ix.Find(p, max), sorted(first)) << "round " << round;
      std::vector<int64_t> docs_seen;
      for (const Hit& h : all) {
        // Hits sorted by document give each document once, in ascending order, which is what Docs
        // must return.
        if (docs_seen.empty() || docs_seen.back() != h.doc) docs_seen.push_back(h.doc);
      }
      ASSERT_EQ(ix.Docs(p, 0), docs_seen);
      if (docs_seen.size() > 1) {
        ASSERT_EQ(ix.Docs(p, 1), std::vector<int64_t>{docs_seen.front()});
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::fmindex
