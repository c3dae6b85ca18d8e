// Keyword search with Meilisearch's matching strategies over a small index:
// which documents each strategy returns and in which order (documents
// holding more terms first), phrases, negative terms, estimatedTotalHits,
// ranking scores, the hybrid merge, and the parameter's errors.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace nuvra::searchd {
namespace {

using testing::EngineFixture;
using testing::J;
using V = std::vector<std::string>;

class KeywordTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Ok(engine().UpdateSettings("files", J(R"({"searchableAttributes":["title"]})")));
    Ok(engine().AddDocuments("files", R"([
      {"id":"d1","title":"steel pump housing"},
      {"id":"d2","title":"steel pump"},
      {"id":"d3","title":"steel housing"},
      {"id":"d4","title":"steel bracket"},
      {"id":"d5","title":"pump housing drawing"},
      {"id":"d6","title":"old pump housing"},
      {"id":"d7","title":"steel gasket"},
      {"id":"d8","title":"housing for pump"},
      {"id":"d9","title":"steel flange"}
    ])",
                             true, "id"));
  }

  static std::string Body(std::string_view q, std::string_view strategy, std::string_view extra = "") {
    jsonobj::Writer w;
    w.BeginObject().Key("q").String(q);
    if (!strategy.empty()) w.Key("matchingStrategy").String(strategy);
    w.EndObject();
    std::string body = w.str();
    if (!extra.empty()) body = body.substr(0, body.size() - 1) + "," + std::string(extra) + "}";
    return body;
  }
};

TEST_F(KeywordTest, EachStrategyDropsItsTermsAndRanksFullMatchesFirst) {
  // Word frequencies: steel 6, pump 5, housing 5.
  struct Case {
    std::string q, strategy;
    V want;
    size_t total;
  } cases[] = {
      // Every word first, then the documents holding all but the last one.
      {"pump housing", "", {"d5", "d1", "d6", "d8", "d2"}, 5},
      {"pump housing", "last", {"d5", "d1", "d6", "d8", "d2"}, 5},
      {"pump housing", "all", {"d5", "d1", "d6", "d8"}, 4},
      // Equal frequencies are dropped together, and the last group stays.
      {"pump housing", "frequency", {"d5", "d1", "d6", "d8"}, 4},
      // A trailing word in no document.
      {"pump zebra", "last", {"d5", "d1", "d2", "d6", "d8"}, 5},
      {"pump zebra", "all", {}, 0},
      {"pump zebra", "frequency", {"d5", "d1", "d2", "d6", "d8"}, 5},
      // "last" never drops the first word; "frequency" drops the unknown one.
      {"zebra pump", "last", {}, 0},
      {"zebra pump", "frequency", {"d5", "d1", "d2", "d6", "d8"}, 5},
      // The common word goes first with "frequency", the last word with "last".
      {"steel pump", "last", {"d2", "d1", "d3", "d4", "d7", "d9"}, 6},
      {"steel pump", "frequency", {"d2", "d1", "d5", "d6", "d8"}, 5},
      {"steel pump", "all", {"d2", "d1"}, 2},
      {"steel pump zebra", "frequency", {"d2", "d1", "d5", "d6", "d8"}, 5},
      {"housing pump zebra", "last", {"d5", "d8", "d1", "d6", "d3"}, 5},
      // Typos and the prefix last word still apply.
      {"pump housng", "last", {"d5", "d1", "d6", "d8", "d2"}, 5},
      {"pump hous", "last", {"d5", "d1", "d6", "d8", "d2"}, 5},
  };
  for (const auto& c : cases) {
    const std::string label = c.q + " / " + c.strategy;
    auto r = Search("files", Body(c.q, c.strategy));
    V ids;
    for (const auto& h : r.Find("hits")->items()) ids.push_back(h.Find("id")->string_value());
    EXPECT_EQ(ids, c.want) << label;
    EXPECT_EQ(r.Find("estimatedTotalHits")->number(), static_cast<double>(c.total)) << label;
  }
}

TEST_F(KeywordTest, PhrasesAreAlwaysRequiredAndNegativeTermsExclude) {
  struct Case {
    std::string q, strategy;
    V want;
    size_t total;
  } cases[] = {
      {"\"pump housing\"", "", {"d5", "d1", "d6"}, 3},  // d8 holds both words, apart
      {"\"housing pump\"", "", {}, 0},
      {"\"pump housing", "", {"d5", "d1", "d6"}, 3},
      // With "last" the words around a phrase may go, never the phrase.
      {"\"pump housing\" drawing", "last", {"d5", "d1", "d6"}, 3},
      {"\"pump housing\" drawing", "all", {"d5"}, 1},
      {"zebra \"pump housing\"", "last", {"d5", "d1", "d6"}, 3},
      {"\"pump gasket\" steel", "last", {}, 0},
      {"pump -steel", "", {"d5", "d6", "d8"}, 3},
      {"pump -\"steel pump\"", "", {"d5", "d6", "d8"}, 3},
      {"pump -\"pump steel\"", "", {"d5", "d1", "d2", "d6", "d8"}, 5},
      {"pump-housing", "", {"d5", "d1", "d6", "d8", "d2"}, 5},  // not a negative operator
      {"steel pump -housing", "last", {"d2", "d4", "d7", "d9"}, 4},
      {"-steel", "", {"d5", "d6", "d8"}, 3},  // only negative terms: every other document
      {"-zebra", "", {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}, 9},
  };
  for (const auto& c : cases) {
    const std::string label = c.q + " / " + c.strategy;
    auto r = Search("files", Body(c.q, c.strategy));
    V ids;
    for (const auto& h : r.Find("hits")->items()) ids.push_back(h.Find("id")->string_value());
    EXPECT_EQ(ids, c.want) << label;
    EXPECT_EQ(r.Find("estimatedTotalHits")->number(), static_cast<double>(c.total)) << label;
  }
  // A negative term also narrows a filtered search.
  Ok(engine().UpdateSettings("files", J(R"({"filterableAttributes":["id"]})")));
  EXPECT_EQ(Ids("files", Body("pump -steel", "", R"("filter":"id IN [d1, d5, d8]")")), (V{"d5", "d8"}));
  EXPECT_EQ(Ids("files", Body("-steel", "", R"("filter":"id IN [d1, d5, d8]")")), (V{"d5", "d8"}));
}

TEST_F(KeywordTest, FewerMatchedWordsScoreLower) {
  auto r = Search("files", Body("pump housing zebra", "last", R"("showRankingScore":true)"));
  const auto& hits = r.Find("hits")->items();
  ASSERT_EQ(hits.size(), 5u);
  std::vector<double> scores;
  for (const auto& h : hits) scores.push_back(h.Find("_rankingScore")->number());
  EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
  // The words rule comes first: two of three words keep a score within
  // (1/3, 2/3], one of three within (0, 1/3].
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GT(scores[i], 1.0 / 3) << i;
    EXPECT_LE(scores[i], 2.0 / 3) << i;
  }
  EXPECT_EQ(hits[4].Find("id")->string_value(), "d2");
  EXPECT_GT(scores[4], 0.0);
  EXPECT_LE(scores[4], 1.0 / 3);

  // The same document scores lower when the query holds a word it lacks.
  auto score_of = [&](std::string_view q, std::string_view strategy) {
    auto res = Search("files", Body(q, strategy, R"("showRankingScore":true,"limit":1)"));
    EXPECT_EQ(res.Find("hits")->items().at(0).Find("id")->string_value(), "d5") << q;
    return res.Find("hits")->items().at(0).Find("_rankingScore")->number();
  };
  EXPECT_GT(score_of("pump housing", "last"), score_of("pump housing zebra", "last"));
  // With "all" there is no words rule: the score is that of the rules after
  // it, which "last" puts in the upper half for two words out of two.
  const double all = score_of("pump housing", "all");
  EXPECT_LT(all, 1.0);
  EXPECT_DOUBLE_EQ(score_of("pump housing", "last"), 0.5 + all / 2);
  EXPECT_DOUBLE_EQ(score_of("pump housing drawing", "all"), 1.0);
  EXPECT_DOUBLE_EQ(score_of("pump housing drawing", "last"), 1.0);
}

TEST_F(KeywordTest, BadStrategyIsRefusedWithMeilisearchsError) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"q":"pump","matchingStrategy":"doggo"})",
       "Unknown value `doggo` at `.matchingStrategy`: expected one of `last`, `all`, `frequency`"},
      {R"({"q":"pump","matchingStrategy":"LAST"})",
       "Unknown value `LAST` at `.matchingStrategy`: expected one of `last`, `all`, `frequency`"},
      {R"({"q":"pump","matchingStrategy":{"doggo":"doggo"}})",
       "Invalid value type at `.matchingStrategy`: expected a string, but found an object: `{\"doggo\":\"doggo\"}`"},
      {R"({"q":"pump","matchingStrategy":1})",
       "Invalid value type at `.matchingStrategy`: expected a string, but found an integer: `1`"},
  };
  for (const auto& c : cases) {
    auto r = engine().Search("files", J(c.body));
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().code, "invalid_search_matching_strategy") << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
    EXPECT_EQ(r.error().status, 400) << c.body;
  }
}

class KeywordHybridTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Ok(engine().UpdateEmbedders("files", J(R"({"default":{"source":"userProvided","dimensions":2}})")));
    Ok(engine().AddDocuments("files", R"([
      {"title":"Shazam!","desc":"a Captain Marvel ersatz","id":"1","_vectors":{"default":[1.0,3.0]}},
      {"title":"Captain Planet","desc":"He's not part of the Marvel Cinematic Universe","id":"2","_vectors":{"default":[1.0,2.0]}},
      {"title":"Captain Marvel","desc":"a Shazam ersatz","id":"3","_vectors":{"default":[2.0,3.0]}}
    ])",
                             true, "id"));
  }

  jsonobj::Value Hybrid(double ratio, std::string_view q, std::string_view strategy) {
    jsonobj::Writer w;
    w.BeginObject().Key("q").String(q).Key("vector").BeginArray().Number(1).Number(1).EndArray();
    w.Key("hybrid").BeginObject().Key("embedder").String("default").Key("semanticRatio").Number(ratio).EndObject();
    w.Key("matchingStrategy").String(strategy).Key("showRankingScore").Bool(true).EndObject();
    return Search("files", w.str());
  }

  static V HitIds(const jsonobj::Value& r) {
    V ids;
    for (const auto& h : r.Find("hits")->items()) ids.push_back(h.Find("id")->string_value());
    return ids;
  }
};

TEST_F(KeywordHybridTest, KeywordHitsMissingWordsGiveWayToSemanticOnes) {
  // Every document holds "captain": the keyword side wins at 0.4.
  auto full = Hybrid(0.4, "captain", "last");
  EXPECT_EQ(HitIds(full), (V{"2", "3", "1"}));
  EXPECT_EQ(full.Find("semanticHitCount")->number(), 0);
  // With "zebra" as well, "last" still finds them by "captain", but their
  // keyword scores are below one half, so the semantic ones rank first.
  auto relaxed = Hybrid(0.4, "captain zebra", "last");
  EXPECT_EQ(HitIds(relaxed), (V{"3", "2", "1"}));
  EXPECT_EQ(relaxed.Find("semanticHitCount")->number(), 3);
  // With only the keyword side weighed, the relaxed keyword hits lead.
  auto keyword_only = Hybrid(0.0, "captain zebra", "last");
  EXPECT_EQ(HitIds(keyword_only), (V{"2", "3", "1"}));
  EXPECT_EQ(keyword_only.Find("semanticHitCount")->number(), 0);
  // "all" finds nothing by keyword: every hit is semantic.
  auto strict = Hybrid(0.0, "captain zebra", "all");
  EXPECT_EQ(HitIds(strict), (V{"3", "2", "1"}));
  EXPECT_EQ(strict.Find("semanticHitCount")->number(), 3);
}

}  // namespace
}  // namespace nuvra::searchd
