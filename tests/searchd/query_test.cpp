// Reading the query text (words, the prefix last word, phrases, negative
// terms, the ten-term limit) and the order in which each matching strategy
// drops terms.
#include "searchd/query.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra::searchd {
namespace {

std::string Show(const QueryWord& w) {
  if (w.is_phrase()) return "\"" + w.norm + "\"";
  return w.norm + (w.prefix ? "*" : "");
}

std::string Terms(const std::vector<QueryWord>& ws, std::string_view sign = "") {
  std::string out;
  for (const auto& w : ws) out += (out.empty() ? "" : " ") + std::string(sign) + Show(w);
  return out;
}

TEST(QueryTest, ReadsWordsPhrasesAndNegativeTermsAsMeilisearch) {
  Vocabulary none;
  struct Case {
    std::string q, terms, excluded;
  } cases[] = {
      {"pump housing", "pump housing*", ""},
      {"pump housing ", "pump housing", ""},  // a trailing blank ends the last word
      {"Crème \"BRÛLÉE\"", "creme \"brulee\"", ""},
      {"\"pump housing\" drawing", "\"pump housing\" drawing*", ""},
      {"\"pump housing\"", "\"pump housing\"", ""},  // a phrase is never a prefix
      {"\"pump housing", "\"pump housing\"", ""},   // an open quote runs to the end
      {"drawing \"\" pump", "drawing pump*", ""},   // an empty phrase is nothing
      {"pump -steel", "pump", "-steel"},
      {"-steel", "", "-steel"},
      {"pump -\"steel pump\" x", "pump x*", "-\"steel pump\""},
      {"pump-housing", "pump housing*", ""},  // a dash inside a word separates
      {"pump - housing", "pump housing*", ""},  // a lone dash negates nothing
      {"pump --steel", "pump steel*", ""},
      {"pump \"-steel\"", "pump \"steel\"", ""},  // no operator inside a phrase
      {"pump -", "pump", ""},
      {"a b c d e f g h i j k l", "a b c d e f g h i j", ""},  // ten terms at most
      {"a b c d e f g h i -x j", "a b c d e f g h i j*", "-x"},
      {"a b c d e f g h i j -x", "a b c d e f g h i j", ""},  // nothing is read after the tenth
      {"a \"b c\" d e f g h i j k l", "a \"b c\" d e f g h i j k", ""},  // a phrase is one term
  };
  for (const auto& c : cases) {
    auto q = ReadQuery(c.q, none);
    EXPECT_EQ(Terms(q.terms), c.terms) << c.q;
    EXPECT_EQ(Terms(q.excluded, "-"), c.excluded) << c.q;
  }
}

TEST(QueryTest, LongQueriesAreReadUpToAThousandTokens) {
  Vocabulary none;
  std::string q;
  for (int i = 0; i < 600; ++i) q += "-x ";  // three tokens each
  auto r = ReadQuery(q + "pump", none);
  EXPECT_TRUE(r.terms.empty());
  EXPECT_EQ(r.excluded.size(), 333u);  // the 1000th token is the last "-"
  // A run of blanks is one token, however long.
  r = ReadQuery(std::string(1 << 20, ' ') + "pump", none);
  EXPECT_EQ(Terms(r.terms), "pump*");
  // A phrase cut by the limit still counts.
  std::string words;
  for (int i = 0; i < 700; ++i) words += "w ";
  r = ReadQuery("\"" + words, none);
  ASSERT_EQ(r.terms.size(), 1u);
  EXPECT_EQ(r.terms[0].phrase.size(), 500u);  // the quote, then 999 tokens of words and blanks
  EXPECT_TRUE(r.excluded.empty());
  // Bytes that are not UTF-8 separate like any other character.
  r = ReadQuery("pump\xff\xfe-steel \xe2\x80", none);
  EXPECT_EQ(Terms(r.terms), "pump steel");
}

TEST(QueryTest, PhrasesAndNegativeWordsMatchOnlyKnownWordsExactly) {
  Vocabulary vocab;
  vocab.Merge({"pump", "housing", "steel"});
  auto q = ReadQuery("\"pump housing\" \"pump gasket\" -steel -zebra hou", vocab);
  ASSERT_EQ(q.terms.size(), 3u);
  EXPECT_EQ(q.terms[0].derivations, (std::vector<Derivation>{{"pump housing", false, 0}}));
  EXPECT_TRUE(q.terms[1].derivations.empty());  // "gasket" is in no document
  EXPECT_EQ(q.terms[0].allowed, 0);
  EXPECT_EQ(q.terms[0].span(), 2u);
  EXPECT_EQ(q.terms[2].derivations, (std::vector<Derivation>{{"hou", true, 0}}));
  ASSERT_EQ(q.excluded.size(), 2u);
  EXPECT_EQ(q.excluded[0].derivations, (std::vector<Derivation>{{"steel", false, 0}}));
  EXPECT_TRUE(q.excluded[1].derivations.empty());
}

TEST(QueryTest, RemovalOrderOfEachStrategy) {
  Vocabulary none;
  auto show = [](const std::vector<std::vector<size_t>>& order) {
    std::string out;
    for (const auto& g : order) {
      out += '[';
      for (size_t i = 0; i < g.size(); ++i) out += (i ? "," : "") + std::to_string(g[i]);
      out += ']';
    }
    return out;
  };
  using S = MatchingStrategy;
  struct Case {
    std::string q;
    S strategy;
    std::vector<uint64_t> documents;
    std::string want;
  } cases[] = {
      {"a b c", S::kLast, {}, "[2][1]"},  // from the end; the first term stays
      {"a b c", S::kAll, {}, ""},
      {"a", S::kLast, {}, ""},
      {"\"a b\" c d", S::kLast, {}, "[2][1]"},  // a phrase stays, so every word may go
      {"a \"b c\"", S::kLast, {}, "[0]"},
      {"a b c", S::kFrequency, {5, 0, 9}, "[1][2]"},  // matching nothing counts as the most frequent
      {"a b", S::kFrequency, {5, 5}, ""},              // equal counts go together, and the last group stays
      {"a b c", S::kFrequency, {5, 5, 2}, "[0,1]"},
      {"a \"b c\" d", S::kFrequency, {3, 0, 7}, "[2][0]"},
  };
  for (const auto& c : cases) {
    auto terms = ReadQueryWords(c.q, none);
    EXPECT_EQ(show(RemovalOrder(terms, c.strategy, c.documents)), c.want) << c.q;
  }
}

}  // namespace
}  // namespace nuvra::searchd
