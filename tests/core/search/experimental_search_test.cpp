// The experimental search path against a scripted search engine that
// records every request, with stub indexes.
#include "core/search/experimental_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "meili/client.h"
#include "meili/index.h"
#include "server/http/server.h"

namespace nuvra::core::testing {
namespace {

using jsonobj::Value;

// Answers searches on the index "files": a filter with an id list gets the
// stored documents of those ids that pass (in store order), an empty query
// the filler documents, any other query the scripted hits.
class ScriptedEngine {
 public:
  // Starts an HTTP server whose router has only a not-found handler, so every request, whatever
  // its path, lands in Answer. If the start fails, server_ stays null and url() is empty.
  ScriptedEngine() {
    server::http::Router router;
    router.SetNotFound([this](server::http::Request& r) { return Answer(r); });
    auto s = server::http::Server::Start({}, std::move(router));
    if (s) server_ = std::move(*s);
    client_ = std::make_unique<meili::Client>(url(), "key");
    index_ = std::make_unique<meili::Index>(client_.get(), "files");
  }
  // The port is read from the running server, so the address is known only after Start.
  std::string url() const { return server_ ? "http://127.0.0.1:" + std::to_string(server_->port()) : ""; }
  const meili::Index* index() const { return index_.get(); }

  // Answer appends under mu_, so the copy is taken under the same lock.
  std::vector<Value> Bodies() {
    std::lock_guard g(mu_);
    return bodies_;
  }

  // Script fields: a test sets them before Run, and Answer reads them without the lock.
  std::vector<std::string> hits;  // the scripted answer
  std::optional<int64_t> estimate;
  std::vector<std::string> store;     // documents fetched by id
  std::set<std::string> excluded;     // ids the filter rejects
  std::vector<std::string> fillers;   // the answer to an empty query
  bool fail = false;

 private:
  // A body that does not parse gets 400 and is not recorded. Every parsed body is recorded before
  // fail is checked, so a failing engine still shows what was sent.
  server::http::Response Answer(server::http::Request& r) {
    auto body = jsonobj::ParseValue(r.body);
    if (!body) return server::http::Response::Text(400, "bad body");
    {
      std::lock_guard g(mu_);
      bodies_.push_back(*body);
    }
    if (fail) return server::http::Response::Json(500, R"({"message":"engine down","code":"internal"})");
    const std::string q = body->Find("q") ? body->Find("q")->string_value() : "";
    const std::string filter = body->Find("filter") ? body->Find("filter")->string_value() : "";
    std::vector<std::string> out;
    // A fetch by id: only the filter text from the id list on is searched for each stored id in
    // quotes; excluded ids are skipped as if the user filter had rejected them, and hits come in
    // store order, not list order.
    if (auto at = filter.find(" AND id IN ["); at != std::string::npos) {
      const std::string list = filter.substr(at);
      for (const auto& doc : store) {
        // Stored documents are expected to be JSON objects with a string id, as Doc makes them.
        const std::string id = jsonobj::ParseValue(doc)->Find("id")->string_value();
        if (!excluded.contains(id) && list.find("\"" + id + "\"") != std::string::npos) out.push_back(doc);
      }
    } else if (q.empty()) {
      out = fillers;
    } else {
      out = hits;
    }
    std::string json = "{\"hits\":[";
    for (std::size_t i = 0; i < out.size(); ++i) json += (i ? "," : "") + out[i];
    json += "],\"query\":" + jsonobj::QuoteString(q) + ",\"processingTimeMs\":7";
    // The estimate is sent only for a non-empty query, so fill-up answers never carry it.
    if (estimate && !q.empty()) json += ",\"estimatedTotalHits\":" + std::to_string(*estimate);
    return server::http::Response::Json(200, json + "}");
  }

  std::unique_ptr<server::http::Server> server_;
  std::unique_ptr<meili::Client> client_;
  std::unique_ptr<meili::Index> index_;
  std::mutex mu_;
  std::vector<Value> bodies_;
};

// A minimal hit with id and filename; _rankingScore is added only when a score is given.
std::string Doc(const std::string& id, std::optional<double> score = {}) {
  std::string out = "{\"id\":\"" + id + "\",\"filename\":\"" + id + ".txt\"";
  if (score) out += ",\"_rankingScore\":" + fmt::format("{}", *score);
  return out + "}";
}

std::string IdOfHit(const std::string& hit) { return IDOf(hit).first.value_or("<none>"); }

std::vector<std::string> Ids(const std::vector<std::string>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(IdOfHit(h));
  return out;
}

class ExperimentalSearchTest : public ::testing::Test {
 protected:
  // Fresh sources whose callbacks read the fixture fields at call time and record what they were
  // asked. "compressed-vectors" answers with the semantic switch and every other flag with the
  // exact one; u1 owns L1, L2 and L3, and any other user fails.
  ExperimentalSources Sources() {
    ExperimentalSources s;
    s.flag_on = [this](std::string_view f) { return f == "compressed-vectors" ? semantic_on_ : exact_on_; };
    s.semantic_ready = [] { return true; };
    s.candidates = [this](std::span<const float>, const std::set<std::string>& locations,
                          const std::set<std::string>& types, std::optional<int64_t>, std::optional<int64_t>, int k) {
      asked_k_ = k;
      asked_locations_ = locations;
      asked_types_ = types;
      return candidates_;
    };
    s.exact_similarity = [this](const base::Context&, const std::vector<std::string>& ids, std::span<const float>)
        -> Result<std::map<std::string, float>> {
      similarity_ids_ = ids;
      return similarity_;
    };
    s.exact_ready = [] { return true; };
    s.matches = [this](std::string_view text, const std::vector<std::string>& locations) {
      match_text_ = std::string(text);
      match_locations_ = locations;
      return matches_;
    };
    s.owned_locations = [](const std::string& user) -> Result<std::vector<std::string>> {
      if (user != "u1") return Fail(std::string("no such user"));
      return std::vector<std::string>{"L1", "L2", "L3"};
    };
    s.index = engine_.index();
    return s;
  }

  ExperimentalSearchRequest Request(std::string text = "pump housing", int64_t offset = 0, int64_t limit = 20) {
    ExperimentalSearchRequest r;
    r.user_id = "u1";
    r.text = std::move(text);
    r.filter = "userId = \"u1\"";
    r.offset = offset;
    r.limit = limit;
    r.filter_params.user_id = "u1";
    r.attributes = {"id", "filename"};
    r.vector = std::vector<double>{0.5, 0.25};
    return r;
  }

  // A new ExperimentalSearch is built on each call, so fixture fields changed between calls take
  // effect.
  Result<std::optional<SearchResult>> Run(const ExperimentalSearchRequest& r) {
    return ExperimentalSearch(Sources())(base::Context::Background(), r);
  }

  ScriptedEngine engine_;
  bool semantic_on_ = true, exact_on_ = false;
  std::vector<std::string> candidates_;
  std::map<std::string, float> similarity_;
  std::pair<std::vector<std::string>, bool> matches_{{}, true};
  int asked_k_ = 0;
  std::set<std::string> asked_locations_, asked_types_;
  std::vector<std::string> similarity_ids_, match_locations_;
  std::string match_text_;
};

// A decline is a successful result holding an empty optional, not an error, and no case may send
// anything to the engine. For example, offset 190 plus limit 20 ends at 210, past 200; kMax - 5
// plus 20 would overflow int64_t; the blank text includes U+3000, an ideographic space; "ab" in
// quotes is still two code points.
TEST_F(ExperimentalSearchTest, Declines) {
  struct Case {
    std::string name;
    std::string text;
    int64_t offset, limit;
    bool semantic, exact, vector;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {"blank", " \t\u3000 ", 0, 20, true, true, true},
      {"ends past 200", "pump", 190, 20, true, true, true},
      {"two code points, exact only", "ab", 0, 20, false, true, true},
      {"two letters in quotes, exact only", "\"ab\"", 0, 20, false, true, true},
      {"filter only", "", 0, 100, true, true, true},
      {"offset at the 64-bit maximum", "pump", kMax, 20, true, true, true},
      {"offset that would wrap", "pump", kMax - 5, 20, true, true, true},
      {"no part on", "pump", 0, 20, false, false, true},
      {"semantic without a vector", "pump", 0, 20, true, false, false},
  };
  for (const Case& c : cases) {
    semantic_on_ = c.semantic;
    exact_on_ = c.exact;
    auto r = Request(c.text, c.offset, c.limit);
    if (!c.vector) r.vector.reset();
    auto answer = Run(r);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_FALSE(answer->has_value()) << c.name;
  }
  EXPECT_TRUE(engine_.Bodies().empty());
  // Three code points between quotes are searched, without the quotes.
  semantic_on_ = false;
  exact_on_ = true;
  // Three code points inside double quotes go ahead, and matches receives the text without the
  // quotes.
  auto answer = Run(Request("\"abc\""));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
  EXPECT_EQ(match_text_, "abc");
}

TEST_F(ExperimentalSearchTest, SemanticScoresStableTiesAndFillingUp) {
  // The third hit has a numeric id and so counts as having none.
  engine_.hits = {Doc("h1", 1.0), Doc("h2"), "{\"id\":5,\"_rankingScore\":1.0}"};
  engine_.estimate = 3;
  candidates_ = {"c1", "h1", "c2", "c3", "c4"};
  engine_.store = {Doc("c1"), Doc("c2"), Doc("c3"), Doc("c4")};
  // c2 has the highest similarity, 0.99, but the fetch by id drops it, so it never appears.
  engine_.excluded = {"c2"};  // a candidate the filter (say, by material) rejects
  similarity_ = {{"h1", 0.5f}, {"h2", 0.5f}, {"c1", 0.9f}, {"c2", 0.99f}, {"c3", 0.5f}, {"c4", -0.7f}};
  // The first filler is h1, already in the list, so fill-up adds f1 to f14 to bring the six scored
  // hits up to the limit of 20.
  for (int i = 0; i < 30; ++i) engine_.fillers.push_back(Doc(i == 0 ? "h1" : "f" + std::to_string(i)));

  auto r = Request();
  // Items are trimmed and blanks dropped; Lx is not one of u1's locations, so candidates are asked
  // for L1 and L3 only, and the types become pdf and cad.
  r.filter_params.storage_location_id = " L3 ,Lx, L1";
  r.filter_params.file_type = "pdf, ,cad";
  auto answer = Run(r);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->has_value());
  const SearchResult& res = **answer;

  // 0.8, 0.36, 0.2, 0.2 (engine hit first), 0 (no id), 0 (negative similarity)
  std::vector<std::string> want = {"h1", "c1", "h2", "c3", "<none>", "c4"};
  for (int i = 1; i <= 14; ++i) want.push_back("f" + std::to_string(i));
  EXPECT_EQ(Ids(res.hits), want);
  for (const auto& h : res.hits) EXPECT_EQ(h.find("_rankingScore"), std::string::npos) << h;
  // The total is the length of the merged list, 6 + 14 = 20, not the engine estimate of 3.
  EXPECT_EQ(res.total_count, 20);
  EXPECT_EQ(res.query, "pump housing");

  // Limit 20 at offset 0 asks the vector source for 40 candidates.
  EXPECT_EQ(asked_k_, 40);
  EXPECT_EQ(asked_locations_, (std::set<std::string>{"L1", "L3"}));
  EXPECT_EQ(asked_types_, (std::set<std::string>{"pdf", "cad"}));
  // Similarity is asked for the engine hits with string ids, then for the candidates not already
  // among them, so h1 appears once and the numeric-id hit not at all.
  EXPECT_EQ(similarity_ids_, (std::vector<std::string>{"h1", "h2", "c1", "c2", "c3", "c4"}));

  const auto bodies = engine_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);  // the search, one fetch, one fill-up
  EXPECT_EQ(jsonobj::ToJSON(bodies[0]),
            R"({"attributesToRetrieve":["id","filename"],"filter":"userId = \"u1\"","limit":20,"offset":0,)"
            R"("q":"pump housing","showRankingScore":true})");
  // Only candidates that were not engine hits are fetched, with a limit equal to their count, 4.
  EXPECT_EQ(bodies[1].Find("filter")->string_value(), R"(userId = "u1" AND id IN ["c1", "c2", "c3", "c4"])");
  EXPECT_EQ(bodies[1].Find("limit")->number(), 4);
  EXPECT_EQ(bodies[2].Find("q")->string_value(), "");
  // The fill-up request has an empty q and no offset, which is what sends it to the fillers.
  EXPECT_EQ(bodies[2].Find("offset"), nullptr);
}

// Three hits plus nine fillers make a list of 12, and that count is the total. With twelve fillers
// the list is 15 long: offset 20 gives an empty page that still totals 15, and offset 10 skips h1,
// h2, h3 and f1 to f7, giving f8 to f12.
TEST_F(ExperimentalSearchTest, TotalsAndPages) {
  engine_.hits = {Doc("h1", 0.9), Doc("h2", 0.8), Doc("h3", 0.7)};
  engine_.estimate = 3;
  for (int i = 1; i <= 9; ++i) engine_.fillers.push_back(Doc("f" + std::to_string(i)));
  auto answer = Run(Request());
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->hits.size(), 12u);
  EXPECT_EQ((*answer)->total_count, 12);  // the list, not the estimate of 3

  // Offset 20 of a list of 15: an empty page, the total still given.
  engine_.fillers.clear();
  for (int i = 1; i <= 12; ++i) engine_.fillers.push_back(Doc("f" + std::to_string(i)));
  answer = Run(Request("pump housing", 20, 20));
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_TRUE((*answer)->hits.empty());
  EXPECT_EQ((*answer)->total_count, 15);

  // A page inside the list.
  answer = Run(Request("pump housing", 10, 20));
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(Ids((*answer)->hits), (std::vector<std::string>{"f8", "f9", "f10", "f11", "f12"}));
}

// Only the exact part is on here. m1 is already an engine hit, m2 must be fetched and m3 is
// rejected by the fetch. The matches go ahead of the other engine hits, and the total keeps the
// engine estimate of 40.
TEST_F(ExperimentalSearchTest, ExactMatchesGoFirst) {
  semantic_on_ = false;
  exact_on_ = true;
  engine_.hits = {Doc("a"), Doc("b"), Doc("m1")};
  engine_.estimate = 40;
  engine_.store = {Doc("m2"), Doc("m3")};
  engine_.excluded = {"m3"};
  matches_ = {{"m2", "m1", "m3"}, true};

  // Surrounding spaces and the single quotes are stripped, so the index is asked for "Pump
  // Housing" in the one location named.
  auto r = Request("  'Pump Housing'  ");
  r.filter_params.storage_location_id = "L2";
  auto answer = Run(r);
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(Ids((*answer)->hits), (std::vector<std::string>{"m1", "m2", "a", "b"}));
  EXPECT_EQ((*answer)->total_count, 40);
  EXPECT_EQ(match_text_, "Pump Housing");
  EXPECT_EQ(match_locations_, std::vector<std::string>{"L2"});
  const auto bodies = engine_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // With only the exact part the search stays hybrid, as the ordinary one.
  EXPECT_NE(bodies[0].Find("vector"), nullptr);
  EXPECT_EQ(bodies[0].Find("hybrid")->Find("semanticRatio")->number(), 0.4);
  EXPECT_EQ(bodies[0].Find("showRankingScore"), nullptr);
  // Only the matches that were not engine hits, m2 and m3, are fetched.
  EXPECT_EQ(bodies[1].Find("filter")->string_value(), R"(userId = "u1" AND id IN ["m2", "m3"])");

  // A declined or empty answer leaves the engine's order.
  for (auto m : {std::pair{std::vector<std::string>{"m1"}, false}, std::pair{std::vector<std::string>{}, true}}) {
    matches_ = m;
    answer = Run(r);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(Ids((*answer)->hits), (std::vector<std::string>{"a", "b", "m1"}));
  }
}

// An engine answering 500 fails the request, and so does the unknown user u9, whose
// owned_locations lookup fails.
TEST_F(ExperimentalSearchTest, FailuresFailTheRequest) {
  engine_.fail = true;
  EXPECT_FALSE(Run(Request()).has_value());
  engine_.fail = false;
  auto r = Request();
  r.user_id = "u9";
  EXPECT_FALSE(Run(r).has_value());
}

// IDOf gives no id for a numeric id or text that is not JSON. When WithoutRankingScore removes the
// key, the object is written again with keys sorted at every level and "<&>" kept as it was; an
// object without the key, or text that does not parse, comes back exactly as given.
TEST(ExperimentalSearchHits, IdsAndRankingScores) {
  EXPECT_EQ(IDOf(R"({"id":"a","_rankingScore":0.5})"), (std::pair{std::optional<std::string>("a"), std::optional<double>(0.5)}));
  EXPECT_EQ(IDOf(R"({"id":7})").first, std::nullopt);
  EXPECT_EQ(IDOf("not json").first, std::nullopt);
  EXPECT_EQ(WithoutRankingScore(R"({"z":1,"_rankingScore":0.5,"a":"<&>","n":{"y":2,"b":[1]}})"),
            R"({"a":"<&>","n":{"b":[1],"y":2},"z":1})");
  EXPECT_EQ(WithoutRankingScore(R"({"z":1,"a":2})"), R"({"z":1,"a":2})");
  EXPECT_EQ(WithoutRankingScore("[1"), "[1");
}

}  // namespace
}  // namespace nuvra::core::testing
