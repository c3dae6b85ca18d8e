// The client against a real nuvra-searchd started on a loopback port: every
// operation the backend uses, in the order the backend uses them, its
// errors, and the survival of written data across a crash.
#include <gtest/gtest.h>

#include <csignal>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "meili/client.h"
#include "searchd_process.h"
#include "testutil/testutil.h"

namespace nuvra::meili {
namespace {

using jsonobj::Value;
using testing::SearchdProcess;

// The master key given both to the server process and to the client. ErrorsAsMeilisearchGivesThem
// checks how a different key and no key are refused.
constexpr const char* kKey = "contract-test-master-key";

// Unlike a bare dereference, this reports unparsable input as a test failure and returns a default
// Value.
Value J(std::string_view s) {
  auto v = jsonobj::ParseValue(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : Value();
}

// A search document of the backend, with n 4-dimension passage vectors.
Value Doc(std::string id, std::string user, std::string type, std::string text, std::vector<std::vector<double>> vecs) {
  // The filename is the text's first word plus ".pdf": "pump housing drawing..." gives "pump.pdf".
  // Text without a space makes find return npos, and substr then takes the whole text.
  Value d = Value::Object();
  d.Set("id", Value::String(std::move(id)));
  d.Set("userId", Value::String(std::move(user)));
  d.Set("storageLocationId", Value::String("loc-1"));
  d.Set("filename", Value::String(text.substr(0, text.find(' ')) + ".pdf"));
  d.Set("fileType", Value::String(std::move(type)));
  // The same number the search filter below compares with >=, so every document passes that
  // clause.
  d.Set("modifiedAt", Value::Int(1704067200000));
  d.Set("fullTextContent", Value::String(std::move(text)));
  Value v = Value::Object();
  // An empty list gives "default": null, for a document without vectors. Otherwise each inner list
  // becomes one vector.
  if (vecs.empty()) {
    v.Set("default", Value());
  } else {
    Value list = Value::Array();
    for (auto& vec : vecs) {
      Value one = Value::Array();
      for (double x : vec) one.Push(Value::Number(x));
      list.Push(std::move(one));
    }
    v.Set("default", std::move(list));
  }
  d.Set("_vectors", std::move(v));
  return d;
}

// Each test starts its own server with its data under a fresh temporary directory. Start can be
// called again to restart on that same data.
class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start() {
    // The data path is the same on every Start, so a restarted process reads what the killed one
    // wrote.
    proc_ = std::make_unique<SearchdProcess>(dir_.path() / "meili", kKey);
    ASSERT_FALSE(proc_->url().empty()) << proc_->Log();
    client_ = std::make_unique<Client>(proc_->url(), kKey);
  }

  // Waits up to 30 s for an enqueued task and returns its final state. A request or wait error is
  // recorded as a failure and yields a default Task with an empty status, so the callers' status
  // checks fail instead of crashing.
  Task Done(const Result<Task>& t) {
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
    if (!t) return {};
    auto w = client_->WaitTask(ctx_, *t, std::chrono::seconds(30));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Text());
    return w ? *w : Task{};
  }

  // Pass create=false when the index already exists, whether made earlier or by a first document
  // write. The embedder's 4 dimensions match the vectors Doc writes.
  void SetUpFilesIndex(bool create = true) {
    if (create) {
      EXPECT_EQ(Done(client_->CreateIndex(ctx_, "files", "id")).status, "succeeded");
    }
    auto settings = J(R"({"displayedAttributes":["id","filename","fileType","fullTextContent","userId"],
        "filterableAttributes":["id","userId","fileType","modifiedAt","storageLocationId"],
        "searchableAttributes":["filename","fullTextContent"],"sortableAttributes":["filename","modifiedAt"]})");
    EXPECT_EQ(Done(files().UpdateSettings(ctx_, settings)).status, "succeeded");
    EXPECT_EQ(Done(files().UpdateEmbedders(ctx_, J(R"({"default":{"source":"userProvided","dimensions":4}})"))).status,
              "succeeded");
  }

  // A new handle without a primary key on each call, so its document writes name no primaryKey.
  Index files() const { return client_->GetIndex("files"); }

  testutil::TempDir dir_;
  std::unique_ptr<SearchdProcess> proc_;
  std::unique_ptr<Client> client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ContractTest, TheBackendsRoad) {
  ASSERT_TRUE(client_->Health(ctx_).has_value());
  // The index-existence test of the set-up: 404 first.
  auto missing = client_->Do(ctx_, "GET", "indexes/files", {}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().code, "index_not_found");
  EXPECT_EQ(missing.error().Text(), "Index `files` not found.");
  auto created = client_->CreateIndex(ctx_, "files", "id");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, "enqueued");
  EXPECT_EQ(created->task_uid, 0);  // the first task is number 0: WaitTask polls by uid
  EXPECT_EQ(Done(created).status, "succeeded");
  EXPECT_TRUE(client_->Do(ctx_, "GET", "indexes/files", {}, nullptr).has_value());
  auto emb = files().GetEmbedders(ctx_);
  ASSERT_TRUE(emb.has_value());
  // Before any embedder is set, the list of embedders is empty.
  EXPECT_TRUE(emb->empty());
  EXPECT_EQ(Done(client_->CreateIndex(ctx_, "files", "id")).status, "failed");  // a task failure, not a request error
  SetUpFilesIndex(/*create=*/false);
  emb = files().GetEmbedders(ctx_);
  ASSERT_TRUE(emb.has_value());
  // The embedder comes back as text with "source" first, although the client sent the keys sorted.
  EXPECT_EQ(emb->at("default"), R"({"source":"userProvided","dimensions":4})");

  Value docs = Value::Array();
  // f1 has two vectors, f2 has none, and f3 belongs to another user.
  docs.Push(Doc("f1", "u1", "pdf", "pump housing drawing for the bracket", {{1, 0, 0, 0}, {0, 1, 0, 0}}));
  docs.Push(Doc("f2", "u1", "step", "valve body with flange", {}));
  docs.Push(Doc("f3", "u2", "pdf", "pump housing of another user", {{1, 0, 0, 0}}));
  EXPECT_EQ(Done(files().AddDocuments(ctx_, docs)).status, "succeeded");
  // The vector stage's partial update, and a re-own.
  Value partial = J(R"([{"id":"f2","_vectors":{"default":[[0,0,1,0]]}}])");
  EXPECT_EQ(Done(files().UpdateDocuments(ctx_, partial)).status, "succeeded");
  // Still three documents: the partial update changed f2 and added nothing.
  EXPECT_EQ(files().GetStats(ctx_)->number_of_documents, 3);

  auto page = files().GetDocuments(ctx_, {"id", "fullTextContent", "_vectors"}, true, 200, 0);
  ASSERT_TRUE(page.has_value());
  const auto& results = page->Find("results")->items();
  ASSERT_EQ(results.size(), 3u);
  // results[1] is f2, now holding the vector from the partial update, with regenerate false.
  EXPECT_EQ(jsonobj::ToJSON(*results[1].Find("_vectors")), R"({"default":{"embeddings":[[0,0,1,0]],"regenerate":false}})");
  EXPECT_EQ(page->Find("total")->number(), 3);
  auto ids_only = files().GetDocuments(ctx_, {"id"}, false, 1000, 0);
  EXPECT_EQ(jsonobj::ToJSON(*ids_only->Find("results")), R"([{"id":"f1"},{"id":"f2"},{"id":"f3"}])");

  // "nope" does not exist, so two of the three ids come back.
  auto fetched = files().FetchDocuments(ctx_, {"f3", "nope", "f1"}, {"id", "_vectors"}, true);
  ASSERT_TRUE(fetched.has_value());
  ASSERT_EQ(fetched->Find("results")->items().size(), 2u);
  auto none = files().FetchDocuments(ctx_, {}, {"id"}, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Find("results")->items().empty());

  // The search of the search service.
  std::map<std::string, Value> params = {
      {"limit", Value::Int(20)},
      {"offset", Value::Int(0)},
      {"filter", Value::String(R"(userId = "U1" AND fileType IN ["pdf", "step"] AND modifiedAt >= 1704067200000)")},
      {"attributesToRetrieve", J(R"(["id","filename","fileType"])")},
      {"vector", J("[1,0,0,0]")},
      {"hybrid", J(R"({"embedder":"default","semanticRatio":0.4})")},
      {"showRankingScore", Value::Bool(true)},
  };
  // The filter says "U1" while the documents hold "u1". The two hits, f1 and f2, show that this
  // comparison ignores case and that f3 of u2 is left out.
  auto found = files().Search(ctx_, "pump housing", params);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_EQ(found->hits.size(), 2u);
  // Documents were sent with sorted keys, and hits keep the stored order.
  EXPECT_TRUE(found->hits[0].starts_with(R"({"fileType":"pdf","filename":"pump.pdf","id":"f1","_rankingScore":)"))
      << found->hits[0];
  EXPECT_EQ(found->query, "pump housing");
  // The response also reports the total, which matches the two hits.
  EXPECT_EQ(found->estimated_total_hits, std::optional<int64_t>(2));

  // The snippets of the search service.
  std::map<std::string, Value> snippet = {
      {"limit", Value::Int(1)},
      {"filter", Value::String(R"(userId = "u1" AND id IN ["f1"])")},
      {"attributesToRetrieve", J(R"(["id"])")},
      {"attributesToCrop", J(R"(["fullTextContent"])")},
      {"cropLength", Value::Int(24)},
      {"attributesToHighlight", J(R"(["fullTextContent"])")},
      {"highlightPreTag", Value::String("\x01")},
      {"highlightPostTag", Value::String("\x02")},
  };
  // The whole six-word text fits within a crop length of 24, so _formatted holds all of it, with
  // the matched word wrapped in the two tags.
  auto snip = files().Search(ctx_, "housing", snippet);
  ASSERT_TRUE(snip.has_value());
  ASSERT_EQ(snip->hits.size(), 1u);
  auto hit = J(snip->hits[0]);
  EXPECT_EQ(hit.Find("_formatted")->Find("fullTextContent")->string_value(),
            "pump \x01housing\x02 drawing for the bracket");

  // Removal.
  EXPECT_EQ(Done(files().DeleteDocument(ctx_, "f1")).status, "succeeded");
  EXPECT_EQ(Done(files().DeleteDocument(ctx_, "a/b c")).status, "succeeded");  // a missing id is no failure
  // f9 does not exist either. f1 and f2 are gone and f3 remains, hence one document.
  EXPECT_EQ(Done(files().DeleteDocuments(ctx_, {"f2", "f9"})).status, "succeeded");
  EXPECT_EQ(files().GetStats(ctx_)->number_of_documents, 1);
}

// The indexing worker may write documents before the api process has made
// the index. The engine then makes it from the first write; a search
// document has four fields ending in "id", so it cannot guess the key, and
// without the key named the whole batch is refused while a later partial
// update (the vector stage's) makes an index of bare ids.
TEST_F(ContractTest, DocumentsWrittenBeforeTheIndexExistsAreKept) {
  Value docs = Value::Array();
  docs.Push(Doc("f1", "u1", "pdf", "pump housing drawing", {}));
  docs.Push(Doc("f2", "u1", "step", "valve body with flange", {}));

  Index guessing = client_->GetIndex("files");
  // The batch sent without a primary key fails as a task, and the error's message names the
  // primary key.
  Task refused = Done(guessing.AddDocuments(ctx_, docs));
  EXPECT_EQ(refused.status, "failed");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_NE(refused.error->message.find("primary key"), std::string::npos) << refused.error->message;

  Index keyed = client_->GetIndex("files", "id");
  // The same batch succeeds once the handle names "id"; the partial update that follows only sets
  // f1's vectors.
  EXPECT_EQ(Done(keyed.AddDocuments(ctx_, docs)).status, "succeeded");
  EXPECT_EQ(Done(keyed.UpdateDocuments(ctx_, J(R"([{"id":"f1","_vectors":{"default":null}}])"))).status, "succeeded");
  // The set-up that follows finds the index and keeps what it holds.
  SetUpFilesIndex(/*create=*/false);
  auto page = keyed.GetDocuments(ctx_, {"id", "userId", "fullTextContent"}, false, 10, 0);
  ASSERT_TRUE(page.has_value());
  std::map<std::string, std::string> seen;
  for (const Value& d : page->Find("results")->items()) {
    seen[d.Find("id")->string_value()] = d.Find("userId")->string_value() + " " + d.Find("fullTextContent")->string_value();
  }
  // Both documents keep their user and text after the vector update and the settings that
  // followed.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"f1", "u1 pump housing drawing"},
                                                      {"f2", "u1 valve body with flange"}}));
  // The userId filter works because the settings just applied made userId filterable.
  auto hits = keyed.Search(ctx_, "flange", {{"filter", Value::String("userId = \"u1\"")}});
  ASSERT_TRUE(hits.has_value()) << hits.error().Text();
  EXPECT_EQ(hits->hits.size(), 1u);
}

TEST_F(ContractTest, ErrorsAsMeilisearchGivesThem) {
  SetUpFilesIndex();
  Client wrong(proc_->url(), "not-the-key");
  auto r = wrong.Health(ctx_);
  EXPECT_TRUE(r.has_value());  // health needs no key
  auto s = wrong.GetIndex("files").GetStats(ctx_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().status, 403);
  EXPECT_EQ(s.error().code, "invalid_api_key");
  EXPECT_EQ(s.error().Text(), "The provided API key is invalid.");
  // No key at all gives 401 missing_authorization_header, where a wrong key gave 403.
  auto no_key = Client(proc_->url(), "").GetIndex("files").GetStats(ctx_);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().status, 401);
  EXPECT_EQ(no_key.error().code, "missing_authorization_header");

  auto unknown = client_->GetIndex("nope").Search(ctx_, "x", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().code, "index_not_found");
  // LIKE is not a filter operator, so the search is refused with 400.
  auto bad_filter = files().Search(ctx_, "", {{"filter", Value::String("userId LIKE 3")}});
  ASSERT_FALSE(bad_filter.has_value());
  EXPECT_EQ(bad_filter.error().status, 400);
  EXPECT_EQ(bad_filter.error().code, "invalid_search_filter");
  // A 2-dimension query vector against the 4-dimension embedder is refused in the request itself,
  // with this exact text.
  auto bad_dims = files().Search(ctx_, "x", {{"vector", J("[1,2]")}, {"hybrid", J(R"({"embedder":"default"})")}});
  ASSERT_FALSE(bad_dims.has_value());
  EXPECT_EQ(bad_dims.error().code, "invalid_vector_dimensions");
  EXPECT_EQ(bad_dims.error().Text(), "Invalid vector dimensions: expected: `4`, found: `2`.");
  // A failed task is an answer, not an error of WaitTask.
  auto failed = Done(files().AddDocuments(ctx_, J(R"([{"id":"x","_vectors":{"default":[1,2]}}])")));
  EXPECT_EQ(failed.status, "failed");
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_NE(failed.error->message.find("Invalid vector dimensions"), std::string::npos);
  // The server still answers after all of these errors.
  EXPECT_TRUE(client_->Health(ctx_).has_value());
}

TEST_F(ContractTest, NothingThatSucceededIsLostInACrash) {
  SetUpFilesIndex();
  Value docs = Value::Array();
  for (int i = 0; i < 50; ++i) {
    docs.Push(Doc("d" + std::to_string(i), "u1", "pdf", "gasket number " + std::to_string(i), {{1, 0, 0, 0}}));
  }
  // 50 documents succeed, then a task with a 1-dimension vector fails, and one more write is
  // accepted without waiting for it.
  EXPECT_EQ(Done(files().AddDocuments(ctx_, docs)).status, "succeeded");
  EXPECT_EQ(Done(files().AddDocuments(ctx_, J(R"([{"id":"bad","_vectors":{"default":[1]}}])"))).status, "failed");
  // Accepted but maybe not yet processed when the crash comes.
  auto accepted = files().AddDocuments(ctx_, Value::Array({Doc("late", "u1", "pdf", "late flange", {})}));
  ASSERT_TRUE(accepted.has_value());
  proc_->Kill();
  // The killed process is replaced by one started on the same data directory.
  Start();
  EXPECT_EQ(Done(accepted).status, "succeeded");
  // 50 + the accepted "late" document = 51; the failed "bad" document is not among them.
  EXPECT_EQ(files().GetStats(ctx_)->number_of_documents, 51);
  auto emb = files().GetEmbedders(ctx_);
  EXPECT_EQ(emb->at("default"), R"({"source":"userProvided","dimensions":4})");
  // "gaskt" is misspelt yet finds all 50 gasket documents, and "late flange" does not match. The
  // unquoted u1 filters as well as a quoted one. A limit of 100 lets all 50 come back.
  auto r = files().Search(ctx_, "gaskt", {{"filter", Value::String("userId = u1")}, {"limit", Value::Int(100)}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->hits.size(), 50u);
  auto bad = files().FetchDocuments(ctx_, {"bad"}, {}, false);
  EXPECT_TRUE(bad->Find("results")->items().empty());
  // A stop exit code of 0 after the restart.
  EXPECT_EQ(proc_->Stop(), 0);
}

TEST_F(ContractTest, WaitTaskTimesOutWhileTheServerWorks) {
  SetUpFilesIndex();
  // A batch large enough that the server cannot finish it within the
  // deadline; the task itself goes on and succeeds.
  Value docs = Value::Array();
  // 20000 documents with two vectors each, a batch that must outlast the 1 ms wait below.
  for (int i = 0; i < 20000; ++i) {
    docs.Push(Doc("t" + std::to_string(i), "u1", "pdf", "washer bolt nut thread pitch " + std::to_string(i),
                  {{1, 2, 3, 4}, {4, 3, 2, 1}}));
  }
  auto task = files().AddDocuments(ctx_, docs);
  ASSERT_TRUE(task.has_value()) << task.error().Text();
  // The 1 ms limit runs out first, and the timeout text names the task by ID().
  auto quick = client_->WaitTask(ctx_, *task, std::chrono::milliseconds(1));
  ASSERT_FALSE(quick.has_value());
  EXPECT_EQ(quick.error().Text(), "timeout waiting for task " + std::to_string(task->ID()));
  // The same task can be waited on again after a timeout; it goes on and succeeds.
  auto done = client_->WaitTask(ctx_, *task, std::chrono::minutes(2));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(files().GetStats(ctx_)->number_of_documents, 20000);
}

TEST(SearchdCommandLine, RefusesUnknownFlagsAndWeakProductionKeys) {
  auto bin = (testutil::BinDir() / "nuvra-searchd").string();
  // Each run must exit with 1. An unknown flag and a short production key are named in stderr; for
  // the unparsable memory size only the exit code is checked.
  auto r = testutil::RunProcess({bin, "--no-such-flag"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unexpected argument '--no-such-flag'"), std::string::npos) << r.err;
  r = testutil::RunProcess({bin, "--env", "production", "--master-key", "short"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("at least 16 bytes"), std::string::npos) << r.err;
  r = testutil::RunProcess({bin, "--max-indexing-memory", "lots"});
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace nuvra::meili
