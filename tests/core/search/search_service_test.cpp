/*
 * Tests the search service against a running stack: the search server behind the recording proxy,
 * with or without the embedding server, and a fake language model. Each stack test catalogues
 * three files, two of u1 and one of u2, then checks both the hits and the last request body the
 * proxy saw. The request bodies show the user filter, limits and hybrid settings; other tests
 * cover snippets, model refinement and the experimental hook. The unit tests at the end call
 * MergeUnderstanding, ValidDate and the filter schema directly, without servers.
 */
#include "core/search/search_service.h"

#include <gtest/gtest.h>

#include "apperr/http_error.h"
#include "core/search/search_fixture.h"
#include "jsonobj/writer.h"

namespace nuvra::core::testing {
namespace {

using jsonobj::Value;

// SetUp runs the base set-up with its two locations, starts the servers, indexes three files and
// syncs. HasFatalFailure is checked after each step because a failed ASSERT returns only from the
// helper that hit it, not from SetUp.
class SearchServiceStackTest : public SearchServiceTest {
 protected:
  // KeywordSearchTest overrides this to false, and StartServers then also asserts that the
  // embedding server is not ready.
  virtual bool WithEmbedding() const { return true; }
  void SetUp() override {
    SearchServiceTest::SetUp();
    if (HasFatalFailure()) return;
    StartServers(WithEmbedding());
    if (HasFatalFailure()) return;
    // extra_metadata starts with a comma because Index appends it inside the JSON object after
    // fullTextContent.
    pump_ = Index(loc1_, "u1", "PumpHousingRev2.step", "step",
                  "The impeller clearance of the pump housing is measured at three points.", "2024-03-05 10:00:00.000",
                  R"(,"partNumber":"PH-100","material":"Aluminium 6061","author":"Ada Lovelace","revision":"B")");
    // report_ is u1's older pdf, the only file by Grace Hopper at revision A, and its text never
    // mentions an impeller.
    report_ = Index(loc1_, "u1", "quarterly report.pdf", "pdf", "Revenue grew while the valve supplier changed.",
                    "2023-06-01 08:00:00.000", R"(,"author":"Grace Hopper","revision":"A")");
    // other_ belongs to u2 but shares the impeller text, the file-name pattern and the part number
    // with pump_, so any result that crosses owners shows up.
    other_ = Index(loc2_, "u2", "PumpHousingRev3.step", "step", "The impeller clearance of another user's pump.",
                   "2024-03-05 10:00:00.000", R"(,"partNumber":"PH-100")");
    Sync();
  }
  std::string pump_, report_, other_;
};

// The embedding server is not ready: keyword search only.
class KeywordSearchTest : public SearchServiceStackTest {
 protected:
  bool WithEmbedding() const override { return false; }
};

// The servers are never started here, so a search fails with 503 and the starting-up text without
// sending anything, while Snippets answers with an empty map, not an error.
TEST_F(SearchServiceTest, RefusesUntilTheSearchServerIsReady) {
  auto r = Search("u1", Q("pump"));
  ASSERT_FALSE(r.has_value());
  auto http = apperr::As(r.error());
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->status, 503);
  EXPECT_EQ(http->Text(), kSearchStartingUp);
  EXPECT_EQ(http->name, "Service Unavailable");
  EXPECT_TRUE(SentTo("POST", "/indexes/files/search").empty());

  auto snippets = app_->search->Snippets(ctx(), User("u1"), "pump", {Value::String("abc")});
  ASSERT_TRUE(snippets.has_value());
  EXPECT_TRUE(snippets->empty());
}

TEST_F(SearchServiceStackTest, HybridSearchRanksTheMatchFirstAndStaysWithTheOwner) {
  // Both words are in pump_, and other_ holds them too, so the check is that pump_ ranks first and
  // other_ never appears.
  for (const char* q : {"impeller", "housing"}) {
    SCOPED_TRACE(q);
    auto r = Search("u1", Q(q));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto ids = IDs(*r);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), pump_);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), other_), 0);
  }
}

TEST_F(KeywordSearchTest, FindsByContentTypoAndFileNamePartOnlyForTheOwner) {
  proxy_.Clear();
  // "impellar" is a one-letter typo and "Housing clearance" mixes case; each must find exactly
  // pump_ and report that the parser read the query.
  const char* queries[] = {"impeller", "impellar", "housing", "Housing clearance"};
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    auto r = Search("u1", Q(q));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(IDs(*r), std::vector<std::string>{pump_});
    EXPECT_EQ(r->interpreted_by, "parser");
  }
  EXPECT_EQ(LastSearchBody().Find("hybrid"), nullptr);
  EXPECT_EQ(LastSearchBody().Find("vector"), nullptr);
  auto theirs = Search("u2", Q("impeller"));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(IDs(*theirs), std::vector<std::string>{other_});
  auto none = Search("u3", Q("impeller"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->hits.empty());
  // Both sides are parsed and written again so key order does not matter; processingTimeMs is
  // copied from the result because it varies from run to run.
  EXPECT_EQ(jsonobj::ToJSON(*jsonobj::ParseValue([&] {
              jsonobj::Writer w;
              none->WriteJSON(w);
              return w.Take();
            }())),
            jsonobj::ToJSON(*jsonobj::ParseValue(
                R"({"hits":[],"totalCount":0,"processingTimeMs":)" + std::to_string(none->processing_time_ms) +
                R"(,"query":"impeller","interpreted":[],"interpretedBy":"parser","message":"No matches found"})")));
}

TEST_F(SearchServiceStackTest, SendsTheHybridRequestWithTheUserFilter) {
  proxy_.Clear();
  // The parser takes the word "pdf" out of the text and makes it a fileType filter; the unreadable
  // limit "15x" becomes 15 and the empty offset 0.
  SearchParams p = Q("pump housing pdf");
  p.limit = "15x";
  p.offset = "";
  auto r = Search("u1", p);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Value body = LastSearchBody();
  EXPECT_EQ(body.Find("q")->string_value(), "pump housing");
  EXPECT_EQ(body.Find("limit")->number_text(), "15");
  EXPECT_EQ(body.Find("offset")->number_text(), "0");
  EXPECT_EQ(body.Find("filter")->string_value(), R"(userId = "u1" AND fileType IN ["pdf"])");
  ASSERT_TRUE(body.Find("attributesToRetrieve"));
  EXPECT_EQ(body.Find("attributesToRetrieve")->items().size(), 14u);
  EXPECT_EQ(body.Find("attributesToRetrieve")->items()[13].string_value(), "notes");
  ASSERT_TRUE(body.Find("hybrid"));
  // The hybrid block asks for a 0.4 semantic ratio, and the vector has kDims values.
  EXPECT_EQ(jsonobj::ToJSON(*body.Find("hybrid")), R"({"embedder":"default","semanticRatio":0.4})");
  ASSERT_TRUE(body.Find("vector"));
  EXPECT_EQ(body.Find("vector")->items().size(), static_cast<size_t>(kDims));
  EXPECT_EQ(r->query, "pump housing");
  EXPECT_EQ(r->interpreted, std::vector<std::string>{"pdf files"});
}

TEST_F(SearchServiceStackTest, FilterOnlyQueriesAskForAHundredWithoutAVector) {
  proxy_.Clear();
  // Only filter words remain, so the text sent is empty, no vector is made and 100 documents are
  // asked for although the caller asked for 5. 100000 years appear as 36500000 days, 365 to a
  // year.
  SearchParams p = Q("step files from last 100000 years");
  p.limit = "5";
  auto r = Search("u1", p);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(IDs(*r), std::vector<std::string>{pump_});
  Value body = LastSearchBody();
  EXPECT_EQ(body.Find("q")->string_value(), "");
  EXPECT_EQ(body.Find("limit")->number_text(), "100");
  EXPECT_EQ(body.Find("vector"), nullptr);
  EXPECT_EQ(body.Find("hybrid"), nullptr);
  EXPECT_EQ(r->interpreted, (std::vector<std::string>{"step files", "modified in the last 36500000 days"}));

  // No words and no filters: every document of the user, 20 at most.
  auto all = Search("u1", SearchParams{});
  // With neither words nor filters the limit is the default 20, and both of u1's files come back.
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->hits.size(), 2u);
  EXPECT_EQ(LastSearchBody().Find("limit")->number_text(), "20");
}

// Each case sets one SearchParams member through a member pointer. A location of u2 gives u1
// nothing. The "file types" and unreadable-date cases expect both of u1's files in no fixed order,
// so they are compared sorted.
TEST_F(SearchServiceStackTest, EveryFilterNarrowsTheHits) {
  struct Case {
    const char* name;
    std::optional<std::string> SearchParams::* field;
    std::string value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"file type", &SearchParams::file_type, "step", {pump_}},
      {"file types", &SearchParams::file_type, "pdf, step", {}},  // both, order checked below
      {"material", &SearchParams::material, "Aluminium 6061", {pump_}},
      {"part number", &SearchParams::part_number, "PH-100", {pump_}},
      {"author", &SearchParams::author, "Grace Hopper", {report_}},
      {"revision", &SearchParams::revision, "A", {report_}},
      {"location", &SearchParams::storage_location_id, loc2_, {}},
      {"modified after", &SearchParams::modified_after, "2024-01-01", {pump_}},
      {"modified before", &SearchParams::modified_before, "2024-01-01", {report_}},
      {"unreadable date left out", &SearchParams::modified_before, "not a date", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchParams p;
    p.*c.field = c.value;
    auto r = Search("u1", p);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto ids = IDs(*r);
    if (std::string(c.name) == "file types" || std::string(c.name) == "unreadable date left out") {
      std::sort(ids.begin(), ids.end());
      std::vector<std::string> both = {pump_, report_};
      std::sort(both.begin(), both.end());
      EXPECT_EQ(ids, both);
    } else {
      EXPECT_EQ(ids, c.want);
    }
  }
  // A given but empty type list removes the understood type filter; the note stays.
  SearchParams p = Q("pdf");
  // "pdf" is still noted as understood, but the given empty type list replaces its filter, so only
  // the user filter is sent and both files match.
  p.file_type = "";
  auto r = Search("u1", p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->hits.size(), 2u);
  EXPECT_EQ(r->interpreted, std::vector<std::string>{"pdf files"});
  EXPECT_EQ(LastSearchBody().Find("filter")->string_value(), R"(userId = "u1")");
}

TEST_F(SearchServiceStackTest, SnippetsAreHighlightedCropsOfTheUsersHits) {
  proxy_.Clear();
  // Only string ids are kept; 42 and "bad id" are dropped, leaving three ids, which also sets the
  // limit to 3. The user filter removes other_, and report_ has no "impeller", so one snippet is
  // left, its match wrapped in the \x01 and \x02 tags.
  std::vector<Value> ids = {Value::String(pump_), Value::Int(42), Value::String("bad id"), Value::String(report_),
                            Value::String(other_)};
  auto r = app_->search->Snippets(ctx(), User("u1"), "impeller", ids);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);  // the report has no match; the other user's file is filtered out
  const std::string& s = r->at(pump_);
  EXPECT_NE(s.find("\x01"), std::string::npos) << s;
  EXPECT_NE(s.find("\x02"), std::string::npos) << s;
  Value body = LastSearchBody();
  EXPECT_EQ(body.Find("filter")->string_value(),
            "userId = \"u1\" AND id IN [\"" + pump_ + "\", \"" + report_ + "\", \"" + other_ + "\"]");
  EXPECT_EQ(body.Find("limit")->number_text(), "3");
  EXPECT_EQ(body.Find("cropLength")->number_text(), "24");
  EXPECT_EQ(body.Find("highlightPreTag")->string_value(), "\x01");

  // Blank query or no usable id: nothing asked.
  proxy_.Clear();
  // A blank query, or a list with no usable id, returns empty without asking the engine.
  EXPECT_TRUE(app_->search->Snippets(ctx(), User("u1"), " \t", ids)->empty());
  EXPECT_TRUE(app_->search->Snippets(ctx(), User("u1"), "impeller", {Value::Int(1)})->empty());
  EXPECT_TRUE(SentTo("POST", "/indexes/files/search").empty());
}

TEST_F(SearchServiceStackTest, TheModelRefinesTheQueryWhenContextIsOn) {
  SetContext("u1", true);
  // pdf and PDF collapse to one pdf filter, "spreadsheets" becomes a note, "  revenue  " is
  // trimmed, and modifiedAfter becomes a modifiedAt bound in the filter.
  model_.SetReply(
      R"({"fileTypes":["pdf","PDF","spreadsheets"],"modifiedAfter":"2023-01-01","modifiedBefore":null,"text":"  revenue  "})");
  auto r = Search("u1", Q("what did we say about money"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->interpreted_by, "model");
  EXPECT_EQ(r->query, "revenue");
  EXPECT_EQ(IDs(*r), std::vector<std::string>{report_});
  EXPECT_EQ(r->interpreted,
            (std::vector<std::string>{"formats inferred from your phrasing", "modified after 2023-01-01"}));
  EXPECT_EQ(LastSearchBody().Find("filter")->string_value(),
            R"(userId = "u1" AND fileType IN ["pdf"] AND modifiedAt >= 1672531200000)");
  auto calls = model_.Requests(testutil::ModelRoute::kChatCompletions);
  ASSERT_FALSE(calls.empty());
  const Value& req = calls.back().json;
  EXPECT_EQ(req.Find("messages")->items()[1].Find("content")->string_value(), "what did we say about money");
  std::string system = req.Find("messages")->items()[0].Find("content")->string_value();
  // The system prompt opens with a fixed 66-character sentence that ends just before today's date.
  EXPECT_EQ(system.substr(0, 66), "You convert a person's file-search request into filters. Today is ");

  // A failing or garbled model falls back to the parser.
  for (int failure = 0; failure < 2; ++failure) {
    // First the model answers 500; then it sends a reply whose fields have the wrong types. Both
    // times the parser's reading is used: "impeller" as text and a pdf filter.
    if (failure == 0) model_.FailWith(testutil::ModelRoute::kChatCompletions, 500);
    if (failure == 1) {
      model_.FailWith(testutil::ModelRoute::kChatCompletions, 0);
      model_.SetReply(R"({"fileTypes":"pdf","text":7})");
    }
    auto fallback = Search("u1", Q("impeller pdf"));
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->interpreted_by, "parser");
    EXPECT_EQ(fallback->query, "impeller");
    EXPECT_EQ(fallback->interpreted, std::vector<std::string>{"pdf files"});
  }

  // A query of only filter words never reaches the model.
  model_.FailWith(testutil::ModelRoute::kChatCompletions, 0);
  // "pdf files" holds only filter words, so the count of model calls must not grow.
  size_t before = model_.Count(testutil::ModelRoute::kChatCompletions);
  auto filters = Search("u1", Q("pdf files"));
  ASSERT_TRUE(filters.has_value());
  EXPECT_EQ(model_.Count(testutil::ModelRoute::kChatCompletions), before);
  EXPECT_EQ(filters->interpreted_by, "parser");
}

TEST_F(SearchServiceStackTest, ContextOffNeverCallsTheModel) {
  SetContext("u1", false);
  auto r = Search("u1", Q("impeller"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->interpreted_by, "parser");
  EXPECT_EQ(model_.Count(testutil::ModelRoute::kChatCompletions), 0u);
}

TEST_F(SearchServiceStackTest, AnExperimentalAnswerReplacesTheEngineAndItsErrorFails) {
  // The hook answers "mine" itself, using the filter it was given as the query, so nothing reaches
  // the engine; "boom" returns an error that fails the search; any other text gets an empty
  // optional and the engine search runs.
  app_->search->SetExperimentalSearch([](const base::Context&, const ExperimentalSearchRequest& req)
                                          -> Result<std::optional<SearchResult>> {
    if (req.text == "boom") return Fail(apperr::Internal("experimental failed"));
    if (req.text != "mine") return std::optional<SearchResult>();
    SearchResult out;
    out.hits = {R"({"id":"x"})"};
    out.query = req.filter;
    return std::optional<SearchResult>(out);
  });
  proxy_.Clear();
  auto mine = Search("u1", Q("mine"));
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->query, R"(userId = "u1")");
  EXPECT_TRUE(SentTo("POST", "/indexes/files/search").empty());
  EXPECT_FALSE(Search("u1", Q("boom")).has_value());
  auto declined = Search("u1", Q("impeller"));
  ASSERT_TRUE(declined.has_value());
  EXPECT_EQ(IDs(*declined).front(), pump_);
  app_->search->SetExperimentalSearch(nullptr);
}

// Parser types come first, then model types not yet present compared without case, giving
// "step,pdf,excel"; "spreadsheets" adds only the note. The parser's after date beats the model's,
// the unreadable before date becomes empty, and the blank model text keeps the parser's "pump".
TEST(SearchServiceUnitTest, MergeUnderstanding) {
  search::ParsedQuery parsed;
  parsed.text = "pump";
  parsed.terms = {"pump"};
  parsed.file_types = "step";
  parsed.after = "2024-01-01T00:00:00.000Z";
  parsed.interpreted = {"step files"};
  auto m = MergeUnderstanding({"pdf", "PDF", "step", "spreadsheets", "excel"}, std::string("2020-01-01"),
                              std::string("bad date"), std::string(" "), parsed);
  EXPECT_EQ(m.file_types, "step,pdf,excel");
  EXPECT_EQ(m.after, parsed.after);  // the parser's date wins
  EXPECT_EQ(m.before, "");
  EXPECT_EQ(m.text, "pump");
  EXPECT_EQ(m.terms, parsed.terms);
  EXPECT_EQ(m.interpreted, (std::vector<std::string>{"step files", "formats inferred from your phrasing"}));
  EXPECT_EQ(m.interpreted_by, "model");
  EXPECT_FALSE(m.filter_only);

  search::ParsedQuery words;
  words.text = "last quarter numbers";
  // With no parser filters the model's before date is taken, written as ISO text at midnight, and
  // noted; the empty model text keeps the parser's words.
  auto only = MergeUnderstanding({}, std::nullopt, std::string("2024-03-01"), std::string(""), words);
  EXPECT_EQ(only.before, "2024-03-01T00:00:00.000Z");
  EXPECT_EQ(only.interpreted, std::vector<std::string>{"modified before 2024-03-01"});
  EXPECT_EQ(only.text, "last quarter numbers");
}

TEST(SearchServiceUnitTest, ValidDate) {
  // Missing, empty or unreadable dates give an empty string; a plain date gives ISO text at
  // midnight with a Z suffix.
  EXPECT_EQ(ValidDate(std::nullopt), "");
  EXPECT_EQ(ValidDate(std::string("")), "");
  EXPECT_EQ(ValidDate(std::string("2024-03-01")), "2024-03-01T00:00:00.000Z");
  EXPECT_EQ(ValidDate(std::string("soon")), "");
}

TEST(SearchServiceUnitTest, SchemaOffersTheThirtyNineTypes) {
  // The schema lists 39 file types, requires fileTypes and text, and lets modifiedAfter be null;
  // the prompt names the date of the time it is given.
  Value s = SearchFiltersSchema();
  const Value* items = s.Find("properties")->Find("fileTypes")->Find("items");
  EXPECT_EQ(items->Find("enum")->items().size(), 39u);
  EXPECT_EQ(jsonobj::ToJSON(*s.Find("required")), R"(["fileTypes","text"])");
  EXPECT_EQ(jsonobj::ToJSON(*s.Find("properties")->Find("modifiedAfter")), R"({"type":["string","null"]})");
  jsutil::Time now = *jsutil::DateParse("2024-03-12T23:30:00Z");
  EXPECT_NE(QueryUnderstandingPrompt(now).find(" Today is 2024-03-12. "), std::string::npos);
}

}  // namespace
}  // namespace nuvra::core::testing
