// The compressed semantic index against a real nuvra-searchd and database,
// with a clock the tests move.
#include "core/search/semantic_index.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/experimental.h"
#include "core/indexing/search_stack.h"
#include "jsonobj/writer.h"

namespace nuvra::core::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A unit vector of kDims values pointing mostly along axis `axis`, tilted a
// little towards `tilt` so that passages of one file differ.
std::vector<float> Axis(int axis, float tilt = 0, int tilt_axis = 0) {
  std::vector<float> v(kDims, 0.01f);
  v[static_cast<std::size_t>(axis % kDims)] = 1;
  v[static_cast<std::size_t>(tilt_axis % kDims)] += tilt;
  return v;
}

std::string VectorJSON(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fmt::format("{}", v[i]);
  return out + "]";
}

class SemanticIndexTest : public SearchStackTest {
 protected:
  void SetUp() override {
    SearchStackTest::SetUp();
    // The set-up's back-fills run now, over an empty catalogue, so that they
    // never rewrite the documents the tests write with their own vectors.
    ASSERT_TRUE(app_->OnMeiliReady(ctx()).has_value());
    app_->indexing->WaitForTasks();
    ASSERT_TRUE(app_->experimental->Set(ctx(), {{"compressed-vectors", true}}).has_value());
    location_ = AddLocation("u1");
    other_location_ = AddLocation("u2");
    index_ = std::make_unique<SemanticIndex>(app_.get(), [this] { return now_; });
  }

  // A catalogue row with a file type and modification time (ms), and its
  // search document with the passages.
  std::string AddFileWithVectors(const std::vector<std::vector<float>>& passages, const std::string& location = "",
                                 const std::string& type = "document", std::optional<int64_t> modified_ms = 1000) {
    std::string id = AddFile(location.empty() ? location_ : location, "/f/" + std::to_string(++files_), "text");
    Exec(*app_, "UPDATE indexed_files SET file_type = ?, modified_at = ? WHERE id = ?",
         {type, modified_ms ? db::Value(*modified_ms) : db::Value(), id});
    if (!passages.empty()) PutVectors(id, passages);
    return id;
  }

  void PutVectors(const std::string& id, const std::vector<std::vector<float>>& passages) {
    std::string embeddings = "[";
    for (std::size_t i = 0; i < passages.size(); ++i) embeddings += (i ? "," : "") + VectorJSON(passages[i]);
    embeddings += "]";
    auto docs = jsonobj::ParseValue(R"([{"id":")" + id + R"(","_vectors":{"default":{"embeddings":)" + embeddings +
                                    R"(,"regenerate":false}}}])");
    ASSERT_TRUE(docs.has_value());
    auto task = index().AddDocuments(ctx(), *docs);
    ASSERT_TRUE(task.has_value()) << task.error().Text();
    Sync();
  }

  void Touch(const std::string& id) {
    Exec(*app_, "UPDATE indexed_files SET updated_at = ? WHERE id = ?", {"2030-01-0" + std::to_string(++touches_), id});
  }

  void SyncOK() {
    auto st = index_->Sync(ctx(), nullptr);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // The ids the index asked the engine for by id since the last Clear.
  std::vector<std::string> FetchedIDs() {
    std::vector<std::string> out;
    for (const auto& r : SentTo("POST", "/indexes/files/documents/fetch")) {
      auto body = jsonobj::ParseValue(r.body);
      for (const auto& id : body->Find("ids")->items()) out.push_back(id.string_value());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> Near(const std::vector<float>& q, int n, std::set<std::string> types = {},
                                std::optional<int64_t> after = {}, std::optional<int64_t> before = {},
                                std::set<std::string> locations = {}) {
    if (locations.empty()) locations = {location_};
    return index_->Candidates(q, locations, types, after, before, n);
  }

  testutil::ScopedEnv experimental_{"TOVK_EXPERIMENTAL_FEATURES", "1"};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(hours(500000));
  std::unique_ptr<SemanticIndex> index_;
  std::string location_, other_location_;
  int files_ = 0, touches_ = 0;
};

TEST_F(SemanticIndexTest, FlagOffHoldsNothingAndAServerNotReadyIsLeftAlone) {
  AddFileWithVectors({Axis(1)});
  SyncOK();
  ASSERT_TRUE(index_->Ready());
  // The container's search server was never started here: not ready, so a
  // tick neither syncs nor resets.
  proxy_.Clear();
  index_->Tick(ctx(), nullptr);
  EXPECT_TRUE(index_->Ready());
  EXPECT_TRUE(proxy_.Sent().empty());
  // Flag off: the tick empties the index.
  ASSERT_TRUE(app_->experimental->Set(ctx(), {{"compressed-vectors", false}}).has_value());
  index_->Tick(ctx(), nullptr);
  EXPECT_FALSE(index_->Ready());
  EXPECT_EQ(index_->Stats(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(Near(Axis(1), 5).empty());
  EXPECT_TRUE(proxy_.Sent().empty());
}

TEST_F(SemanticIndexTest, NoDocumentsIsReadyWithoutAQuantiser) {
  const std::string id = AddFile(location_, "/f/bare", "text");
  SyncOK();
  EXPECT_TRUE(index_->Ready());
  EXPECT_EQ(index_->Stats(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(Near(Axis(1), 5).empty());
  // The row without vectors is asked for again by the next due sync, and
  // the first vectors train the quantiser.
  PutVectors(id, {Axis(3)});
  now_ += seconds(15);
  proxy_.Clear();
  SyncOK();
  EXPECT_EQ(FetchedIDs(), std::vector<std::string>{id});
  EXPECT_EQ(index_->Stats(), (std::pair<int64_t, int64_t>{1, 24 + 8}));
  EXPECT_EQ(Near(Axis(3), 1), std::vector<std::string>{id});
}

TEST_F(SemanticIndexTest, CandidatesFilterAndNameEachFileOnce) {
  // The many-passage file holds the best slots for axis 1.
  const std::string many = AddFileWithVectors({Axis(1), Axis(1, 0.05f, 2), Axis(1, 0.1f, 3), Axis(1, 0.1f, 4)});
  const std::string near = AddFileWithVectors({Axis(1, 0.6f, 5)}, "", "image", 2000);
  const std::string far = AddFileWithVectors({Axis(20)}, "", "document", 3000);
  const std::string undated = AddFileWithVectors({Axis(1, 0.3f, 6)}, "", "document", std::nullopt);
  const std::string elsewhere = AddFileWithVectors({Axis(1)}, other_location_);
  SyncOK();
  EXPECT_EQ(index_->Stats().first, 8);
  EXPECT_EQ(index_->Stats().second, 8 * 32);

  struct Case {
    const char* name;
    int n;
    std::set<std::string> types;
    std::optional<int64_t> after, before;
    std::set<std::string> locations;
    std::vector<std::string> want;
  } cases[] = {
      {"nearest first, each file once", 3, {}, {}, {}, {}, {many, undated, near}},
      {"n = 1 is the single best", 1, {}, {}, {}, {}, {many}},
      {"n = 0", 0, {}, {}, {}, {}, {}},
      {"n < 0", -1, {}, {}, {}, {}, {}},
      {"type set", 5, {"image"}, {}, {}, {}, {near}},
      {"inclusive bounds; no time fails a bound", 5, {}, 1000, 2000, {}, {many, near}},
      {"after only", 5, {}, 2000, {}, {}, {near, far}},
      {"before only", 5, {}, {}, 1000, {}, {many}},
      {"another user's location", 5, {}, {}, {}, {"x-no-such"}, {}},
      {"both locations", 2, {}, {}, {}, {location_, other_location_}, {many, elsewhere}},
  };
  for (const Case& c : cases) {
    auto got = Near(Axis(1), c.n, c.types, c.after, c.before, c.locations);
    if (std::string(c.name) == "both locations") {
      std::sort(got.begin(), got.end());
      auto want = c.want;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  EXPECT_TRUE(index_->Candidates(std::vector<float>(kDims + 1, 1.0f), {location_}, {}, {}, {}, 5).empty());
}

TEST_F(SemanticIndexTest, UpdateFetchesOnlyNewChangedRemovedAndDue) {
  const std::string same = AddFileWithVectors({Axis(1)});
  const std::string changed = AddFileWithVectors({Axis(2)});
  const std::string removed = AddFileWithVectors({Axis(3)});
  SyncOK();
  // Unchanged key: nothing at all is read.
  proxy_.Clear();
  SyncOK();
  EXPECT_TRUE(proxy_.Sent().empty());

  const std::string added = AddFileWithVectors({Axis(4)});
  Touch(changed);
  PutVectors(changed, {Axis(5)});
  Exec(*app_, "DELETE FROM indexed_files WHERE id = ?", {removed});
  proxy_.Clear();
  SyncOK();
  std::vector<std::string> want = {added, changed};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FetchedIDs(), want);
  EXPECT_EQ(index_->Stats().first, 3);
  EXPECT_EQ(Near(Axis(5), 1), std::vector<std::string>{changed});
  EXPECT_EQ(Near(Axis(3), 3).size(), 3u);  // the removed file is not among them
  for (const auto& id : Near(Axis(3), 3)) EXPECT_NE(id, removed);
}

// A full build whose pages overlap (the engine's order moved between two
// reads) holds a file met on two pages once.
TEST_F(SemanticIndexTest, AFileOnTwoPagesIsHeldOnce) {
  const std::string a = AddFileWithVectors({Axis(1), Axis(1, 0.2f, 2)});
  const std::string b = AddFileWithVectors({Axis(3)});
  // Page one is made full by repeating its documents, so a second page is
  // read; it answers page one's documents again.
  std::vector<std::string> page_one;
  proxy_.SetRewrite([&](const SentRequest& r, std::string body) {
    if (r.method != "GET" || !r.target.starts_with("/indexes/files/documents?")) return body;
    auto v = jsonobj::ParseValue(body);
    if (!v || !v->Find("results")) return body;
    std::vector<std::string> out;
    if (r.target.find("offset=0") != std::string::npos) {
      page_one.clear();
      for (const auto& item : v->Find("results")->items()) page_one.push_back(jsonobj::ToJSON(item));
      if (page_one.empty()) return body;
      for (std::size_t i = 0; i < 500; ++i) out.push_back(page_one[i % page_one.size()]);
    } else {
      out = page_one;
    }
    std::string results;
    for (const auto& item : out) results += (results.empty() ? "" : ",") + item;
    return R"({"results":[)" + results + R"(],"offset":0,"limit":500,"total":502})";
  });
  proxy_.Clear();
  SyncOK();
  proxy_.SetRewrite(nullptr);
  EXPECT_EQ(SentTo("GET", "/indexes/files/documents").size(), 2u);  // both pages were read
  EXPECT_EQ(index_->Stats().first, 3);
  EXPECT_EQ(Near(Axis(1), 5), (std::vector<std::string>{a, b}));
}

TEST_F(SemanticIndexTest, EmptyRowsAreRetriedAtGrowingIntervalsForThreeHours) {
  AddFileWithVectors({Axis(1)});
  SyncOK();
  const std::string empty = AddFile(location_, "/f/later", "text");
  SyncOK();  // found empty now (by an update)
  auto fetched_after = [&](seconds wait) {
    now_ += wait;
    proxy_.Clear();
    SyncOK();
    return !FetchedIDs().empty();
  };
  EXPECT_FALSE(fetched_after(seconds(14)));
  EXPECT_TRUE(fetched_after(seconds(1)));    // 15 s after it was found
  EXPECT_FALSE(fetched_after(seconds(29)));
  EXPECT_TRUE(fetched_after(seconds(1)));    // 30 s after the first retry
  EXPECT_FALSE(fetched_after(seconds(59)));
  EXPECT_TRUE(fetched_after(seconds(1)));    // then 60 s
  // Past three hours since it was found: no more.
  now_ += hours(3);
  EXPECT_FALSE(fetched_after(hours(1)));
  // A changed row starts the window again.
  Touch(empty);
  EXPECT_TRUE(fetched_after(seconds(0)));
}

TEST_F(SemanticIndexTest, CompactsPastAThirdAndAThousandDeadSlots) {
  // 29 files of 100 passages and 100 of one: 3,000 slots.
  std::vector<std::string> big, small;
  for (int i = 0; i < 29; ++i) {
    std::vector<std::vector<float>> passages;
    for (int p = 0; p < 100; ++p) passages.push_back(Axis(i, 0.01f * p, p));
    big.push_back(AddFileWithVectors(passages));
  }
  for (int i = 0; i < 100; ++i) small.push_back(AddFileWithVectors({Axis(i, 0.2f, i + 1)}));
  SyncOK();
  ASSERT_EQ(index_->Stats().first, 3000);
  for (int i = 0; i < 10; ++i) Exec(*app_, "DELETE FROM indexed_files WHERE id = ?", {big[static_cast<std::size_t>(i)]});
  SyncOK();
  EXPECT_EQ(index_->EntriesAndDeadSlots(), (std::pair<std::size_t, std::size_t>{129, 1000}));
  Exec(*app_, "DELETE FROM indexed_files WHERE id = ?", {small[0]});
  SyncOK();
  EXPECT_EQ(index_->EntriesAndDeadSlots(), (std::pair<std::size_t, std::size_t>{118, 0}));
  EXPECT_EQ(index_->Stats().first, 1999);
  EXPECT_EQ(Near(Axis(15), 1), std::vector<std::string>{big[15]});
}

TEST_F(SemanticIndexTest, RebuildsAfterSixHours) {
  const std::string a = AddFileWithVectors({Axis(1)});
  SyncOK();
  proxy_.Clear();
  now_ += hours(6);
  SyncOK();
  EXPECT_FALSE(SentTo("GET", "/indexes/files/documents").empty());  // a full build reads every page
  EXPECT_EQ(Near(Axis(1), 1), std::vector<std::string>{a});
}

TEST_F(SemanticIndexTest, ExactSimilarityIsTheBestPassageCosine) {
  const std::string a = AddFileWithVectors({Axis(1), Axis(2)});
  const std::string bare = AddFile(location_, "/f/bare", "text");
  auto sims = index_->ExactSimilarity(ctx(), {a, bare, "no-such-id"}, Axis(2));
  ASSERT_TRUE(sims.has_value()) << sims.error().message();
  ASSERT_EQ(sims->size(), 1u);
  EXPECT_NEAR(sims->at(a), 1.0f, 1e-5);
  auto zero = index_->ExactSimilarity(ctx(), {a}, std::vector<float>(kDims, 0.0f));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->at(a), 0.0f);
}

}  // namespace
}  // namespace nuvra::core::testing
