// The indexing service's index maintenance against nuvra-searchd and
// nuvra-embedd: back-fills, metadata edits, removals, path rewrites,
// re-owning and the clean-up after a removed location.
#include "core/indexing/indexing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/auth/auth.h"
#include "core/indexing/search_document.h"
#include "core/storage/storage_service.h"
#include "search_stack.h"

namespace nuvra::core {
namespace {

using jsonobj::Value;
using testing::ArrayLength;
using testing::SentRequest;
using testing::TextOfPassages;
using testing::Exec;

class IndexingTest : public testing::SearchStackTest {
 protected:
  void SetUp() override {
    SearchStackTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app_->OnMeiliReady(ctx()).has_value());
    indexing().WaitForTasks();
    // Document reads show only the displayed attributes; the tests look at
    // every stored field.
    auto shown = index().UpdateSettings(ctx(), *jsonobj::ParseValue(R"({"displayedAttributes":["*"]})"));
    ASSERT_TRUE(shown.has_value());
    Sync();
    proxy_.Clear();
  }

  // A stored field of a document as JSON text; "<absent>" when the document
  // or the field is missing.
  std::string FieldOf(const std::string& id, std::string_view field) {
    auto doc = Document(id);
    const Value* v = doc ? doc->Find(field) : nullptr;
    return v ? jsonobj::ToJSON(*v) : "<absent>";
  }

  // The passage vectors stored for a document.
  Value StoredVectors(const std::string& id) {
    auto doc = Document(id);
    EXPECT_TRUE(doc.has_value()) << id;
    if (!doc) return Value();
    const Value* def = doc->Find("_vectors") ? doc->Find("_vectors")->Find("default") : nullptr;
    return def && def->Find("embeddings") ? *def->Find("embeddings") : Value();
  }
};

TEST_F(IndexingTest, BackfillsMissingDocumentsInBatchesThenTheirVectors) {
  std::string loc = AddLocation("u1");
  std::map<std::string, size_t> passages;  // id -> passage count
  ASSERT_TRUE(app_->db.Tx(ctx(), [&](db::Tx& tx) -> Status {
    for (int i = 0; i < 1200; ++i) {
      std::string id = fmt::format("file-{:04}", i);
      std::string text = TextOfPassages(1 + i % 3, "word" + std::to_string(i));
      passages[id] = SplitPassages(text).size();
      auto r = tx.Exec("INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, "
                       "content_hash, metadata) VALUES (?, ?, ?, ?, 'document', 'h', jsonb(?))",
                       {id, loc, "/docs/" + id + ".txt", id + ".txt",
                        "{\"fullTextContent\":" + jsonobj::QuoteString(text) + "}"});
      if (!r) return Fail(r.error());
    }
    return {};
  }).has_value());
  for (const auto& [id, n] : passages) ASSERT_EQ(n, 1 + std::stoul(id.substr(5)) % 3);

  testutil::StderrCapture log;
  ASSERT_TRUE(app_->OnMeiliReady(ctx()).has_value());
  indexing().WaitForTasks();
  std::string logged = log.Take();
  EXPECT_NE(logged.find("MeiliSearch has 0/1200 files indexed - backfilling the rest"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Backfilled 1200 file(s) into MeiliSearch"), std::string::npos);
  EXPECT_NE(logged.find("Backfilled 1200 missing embedding(s)"), std::string::npos);

  // Whole documents in batches of 500, 500 and 200.
  std::vector<size_t> batches;
  for (const SentRequest& r : SentTo("POST", "/indexes/files/documents")) batches.push_back(ArrayLength(r.body));
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 200}));
  // The embedding back-fill began only after the engine had applied the last
  // batch (its task was waited for), so it read the replaced documents.
  auto sent = proxy_.Sent();
  size_t last_batch = 0, first_walk = 0, waited = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].method == "POST" && sent[i].target == "/indexes/files/documents") last_batch = i;
    if (!first_walk && sent[i].target.starts_with("/indexes/files/documents?") &&
        sent[i].target.find("fullTextContent") != std::string::npos) {
      first_walk = i;
    }
  }
  for (size_t i = last_batch; i < first_walk; ++i) waited += sent[i].target.starts_with("/tasks/") ? 1 : 0;
  EXPECT_GT(first_walk, last_batch);
  EXPECT_GE(waited, 1u);

  // Every document carries one vector of the embedder's size per passage.
  Sync();
  auto docs = Documents({"id", "fullTextContent", "_vectors"});
  ASSERT_EQ(docs.size(), 1200u);
  for (const Value& doc : docs) {
    std::string id = doc.Find("id")->string_value();
    ASSERT_EQ(StoredVectorCount(doc), passages[id]) << id;
    const Value& first = doc.Find("_vectors")->Find("default")->Find("embeddings")->items()[0];
    ASSERT_EQ(first.items().size(), static_cast<size_t>(testing::kDims)) << id;
  }

  // A complete index is left alone.
  proxy_.Clear();
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  EXPECT_TRUE(SentTo("POST", "/indexes/files/documents").empty());
  // And nothing is embedded again.
  ASSERT_TRUE(indexing().BackfillMissingEmbeddings(ctx()).has_value());
  EXPECT_TRUE(SentTo("PUT", "/indexes/files/documents").empty());
}

TEST_F(IndexingTest, DocumentBackfillSkipsFilesWithoutAKnownOwnerOrReadableRow) {
  std::string loc = AddLocation("u2");
  std::string good = AddFile(loc, "/a/good.txt", "good text");
  // Unreadable: a time column that does not parse.
  std::string bad = AddFile(loc, "/a/bad.txt", "bad text");
  Exec(*app_, "UPDATE indexed_files SET modified_at = 'yesterday' WHERE id = ?", {bad});
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  auto batches = SentTo("POST", "/indexes/files/documents");
  ASSERT_EQ(batches.size(), 1u);
  Value docs = *jsonobj::ParseValue(batches[0].body);
  ASSERT_EQ(docs.items().size(), 1u);
  EXPECT_EQ(docs.items()[0].Find("id")->string_value(), good);
  EXPECT_EQ(docs.items()[0].Find("userId")->string_value(), "u2");
}

// As many documents as rows, but not the same files: the repair goes by
// ids, sending the missing file's document and deleting the one of a file
// that is gone; the files already indexed keep their documents untouched.
TEST_F(IndexingTest, DocumentBackfillComparesIdsNotCounts) {
  std::string loc = AddLocation("u1");
  const std::string kept = AddFile(loc, "/c/kept.txt", TextOfPassages(1));
  const std::string missing = AddFile(loc, "/c/missing.txt", TextOfPassages(1));
  std::vector<Value> docs = {BuildSearchDocument(ReadRow(kept), "u1", {Vector(testing::kDims, 0.5)}),
                             BuildSearchDocument(ReadRow(missing), "u1")};
  docs[1].Set("id", Value::String("gone-file"));
  ASSERT_TRUE(index().AddDocuments(ctx(), Value::Array(docs)).has_value());
  Sync();
  proxy_.Clear();

  testutil::StderrCapture log;
  auto sent = indexing().BackfillMissingSearchDocuments(ctx());
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(*sent, 1);
  const std::string logged = log.Take();
  EXPECT_NE(logged.find("MeiliSearch has 1/2 files indexed - backfilling the rest"), std::string::npos) << logged;
  auto batches = SentTo("POST", "/indexes/files/documents");
  ASSERT_EQ(batches.size(), 1u);
  Value batch = *jsonobj::ParseValue(batches[0].body);
  ASSERT_EQ(batch.items().size(), 1u);
  EXPECT_EQ(batch.items()[0].Find("id")->string_value(), missing);
  Sync();
  std::set<std::string> ids;
  for (const Value& d : Documents({"id"})) ids.insert(d.Find("id")->string_value());
  EXPECT_EQ(ids, (std::set<std::string>{kept, missing}));
  EXPECT_EQ(StoredVectors(kept).items().size(), 1u);
}

TEST_F(IndexingTest, EmbeddingBackfillRefillsOnlyDocumentsShortOfVectors) {
  std::string text = TextOfPassages(3);
  ASSERT_EQ(SplitPassages(text).size(), 3u);
  auto vectors = [](size_t n) {
    std::vector<std::vector<float>> v(n, std::vector<float>(testing::kDims, 0.125f));
    return jsonobj::ToJSON(VectorsValue(std::span<const std::vector<float>>(v)));
  };
  std::string docs = "[" +
                     fmt::format(R"({{"id":"full","fullTextContent":{0},"_vectors":{{"default":{1}}}}},)",
                                 jsonobj::QuoteString(text), vectors(3)) +
                     fmt::format(R"({{"id":"short","fullTextContent":{0},"_vectors":{{"default":{1}}}}},)",
                                 jsonobj::QuoteString(text), vectors(2)) +
                     fmt::format(R"({{"id":"none","fullTextContent":{0},"_vectors":{{"default":null}}}},)",
                                 jsonobj::QuoteString(text)) +
                     R"({"id":"empty","fullTextContent":"","_vectors":{"default":null}},)" +
                     R"({"id":"notext","_vectors":{"default":null}}])";
  ASSERT_TRUE(index().AddDocuments(ctx(), *jsonobj::ParseValue(docs)).has_value());
  Sync();
  proxy_.Clear();

  ASSERT_TRUE(indexing().BackfillMissingEmbeddings(ctx()).has_value());
  std::vector<std::string> refilled;
  for (const SentRequest& r : SentTo("PUT", "/indexes/files/documents")) {
    Value body = *jsonobj::ParseValue(r.body);
    ASSERT_EQ(body.items().size(), 1u);  // one document per write
    refilled.push_back(body.items()[0].Find("id")->string_value());
  }
  EXPECT_EQ(refilled, (std::vector<std::string>{"short", "none"}));
  Sync();
  EXPECT_EQ(StoredVectors("short").items().size(), 3u);
  EXPECT_EQ(StoredVectors("none").items().size(), 3u);
  EXPECT_EQ(StoredVectors("full").items()[0].items()[0].number(), 0.125);  // untouched
}

TEST_F(IndexingTest, EmbeddingBackfillRunsOncePerProcessAtATime) {
  std::string loc = AddLocation("u1");
  for (int i = 0; i < 4; ++i) AddFile(loc, "/d/" + std::to_string(i), TextOfPassages(1));
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  proxy_.Clear();
  // The first pass is held at its first document until a second call has
  // joined it; the second call then waits for it instead of walking the
  // index again.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, joined = false;
  std::atomic<int> waits{0};
  indexing().SetBudgetWait([&](const base::Context&) {
    ++waits;
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return joined; });  // bounds a regression
  });
  indexing().SetOnJoinedBackfill([&] {
    std::lock_guard<std::mutex> lock(mu);
    joined = true;
    cv.notify_all();
  });
  std::thread first([&] { EXPECT_TRUE(indexing().BackfillMissingEmbeddings(ctx()).has_value()); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  ASSERT_TRUE(indexing().BackfillMissingEmbeddings(ctx()).has_value());
  int walks = 0;
  for (const SentRequest& r : SentTo("GET", "/indexes/files/documents")) walks += r.target.find("offset=0") != std::string::npos;
  EXPECT_EQ(walks, 1);
  EXPECT_EQ(SentTo("PUT", "/indexes/files/documents").size(), 4u);  // the second call returned after the first
  first.join();
  EXPECT_EQ(waits, 4);
}

TEST_F(IndexingTest, DocumentsSentAgainDuringARunningPassGetTheirVectorsBack) {
  // The index lags: A-D hold their vectors, E has none, F is missing.
  std::string loc = AddLocation("u1");
  std::vector<std::string> ids;
  for (char c = 'A'; c <= 'F'; ++c) ids.push_back(AddFile(loc, std::string("/r/") + c, TextOfPassages(1)));
  std::vector<Value> docs;
  for (int i = 0; i < 4; ++i) docs.push_back(BuildSearchDocument(ReadRow(ids[i]), "u1", {Vector(testing::kDims, 0.5)}));
  docs.push_back(BuildSearchDocument(ReadRow(ids[4]), "u1"));
  ASSERT_TRUE(index().AddDocuments(ctx(), Value::Array(docs)).has_value());
  Sync();

  // The embedding server's pass is held inside its first document (E).
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  indexing().SetBudgetWait([&](const base::Context&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread early([&] { EXPECT_TRUE(indexing().BackfillMissingEmbeddings(ctx()).has_value()); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // Meanwhile the set-up sends the missing document, without vectors, and
  // asks for its own pass.
  auto sent = indexing().BackfillMissingSearchDocuments(ctx());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1);
  // The held pass is released once the set-up's call has joined it.
  indexing().SetOnJoinedBackfill([&] {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  });
  std::thread setup([&] { EXPECT_TRUE(indexing().BackfillMissingEmbeddings(ctx(), true).has_value()); });
  early.join();
  setup.join();
  Sync();
  for (const std::string& id : ids) EXPECT_EQ(StoredVectors(id).items().size(), 1u) << id;
}

TEST_F(IndexingTest, MetadataEditKeepsTheFilesVectors) {
  std::string loc = AddLocation("u1");
  std::string id = AddFile(loc, "/d/pump.txt", TextOfPassages(2), R"(,"material":"Iron")");
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  ASSERT_TRUE(indexing().BackfillMissingEmbeddings(ctx()).has_value());
  Sync();
  Value before = StoredVectors(id);
  ASSERT_EQ(before.items().size(), 2u);

  Exec(*app_, "UPDATE indexed_files SET metadata = jsonb(?) WHERE id = ?",
       {"{\"fullTextContent\":" + jsonobj::QuoteString(TextOfPassages(2)) + ",\"material\":\"Brass\",\"tags\":[\"x\"]}", id});
  ASSERT_TRUE(indexing().UpsertSearchIndex(ctx(), ReadRow(id), "u1").has_value());
  Sync();
  auto doc = Document(id);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(FieldOf(id, "material"), R"("Brass")");
  EXPECT_EQ(FieldOf(id, "tags"), R"(["x"])");
  EXPECT_EQ(StoredVectors(id), before);

  // A file the index does not hold yet is written without vectors.
  std::string fresh = AddFile(loc, "/d/new.txt", "new text");
  ASSERT_TRUE(indexing().UpsertSearchIndex(ctx(), ReadRow(fresh), "u1").has_value());
  Sync();
  ASSERT_TRUE(Document(fresh).has_value());
  EXPECT_TRUE(StoredVectors(fresh).items().empty());
}

TEST_F(IndexingTest, RemoveIndexedFileRemovesVersionsRowAndDocument) {
  std::string loc = AddLocation("u1");
  std::string id = AddFile(loc, "/d/gone.txt", "text");
  std::string kept = AddFile(loc, "/d/kept.txt", "text");
  Exec(*app_,
       "INSERT INTO file_versions(id, file_id, storage_file_id, filename, content_hash, modified_at) "
       "VALUES ('v1', ?, '/d/gone.txt', 'gone.txt', 'h', '2024-01-01 00:00:00.000')",
       {id});
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  ASSERT_TRUE(indexing().RemoveIndexedFile(ctx(), id).has_value());
  Sync();
  EXPECT_EQ(testing::QueryInt(*app_, "SELECT COUNT(*) FROM file_versions WHERE id = 'v1'"), 0);
  EXPECT_EQ(testing::QueryInt(*app_, "SELECT COUNT(*) FROM indexed_files WHERE id = ?", {id}), 0);
  EXPECT_FALSE(Document(id).has_value());
  EXPECT_TRUE(Document(kept).has_value());
}

TEST_F(IndexingTest, PathRewriteMovesOnlyFilesUnderTheOldPrefix) {
  std::string loc = AddLocation("u1");
  std::string a = AddFile(loc, "/Volumes/Disk/a.txt", "a");
  std::string b = AddFile(loc, "/Volumes/Disk2/b.txt", "b");
  std::string pct = AddFile(loc, "/Volumes/Disk/%_x.txt", "c");
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  auto n = indexing().RewriteLocationPathPrefix(ctx(), loc, "/Volumes/Disk/", "/Volumes/Disk 1/");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  Sync();
  EXPECT_EQ(ReadRow(a).storage_file_id, "/Volumes/Disk 1/a.txt");
  EXPECT_EQ(ReadRow(b).storage_file_id, "/Volumes/Disk2/b.txt");
  EXPECT_EQ(ReadRow(pct).storage_file_id, "/Volumes/Disk 1/%_x.txt");
  EXPECT_EQ(FieldOf(a, "storageFileId"), R"("/Volumes/Disk 1/a.txt")");
  EXPECT_EQ(FieldOf(b, "storageFileId"), R"("/Volumes/Disk2/b.txt")");
  auto writes = SentTo("PUT", "/indexes/files/documents");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(ArrayLength(writes[0].body), 2u);

  // With the engine gone the rows still move; the failure is only logged.
  searchd_->Stop();
  testutil::StderrCapture log;
  n = indexing().RewriteLocationPathPrefix(ctx(), loc, "/Volumes/Disk 1/", "/Volumes/Disk/");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  EXPECT_NE(log.Take().find("Failed to update search paths for location " + loc + ": "), std::string::npos);
  EXPECT_EQ(ReadRow(a).storage_file_id, "/Volumes/Disk/a.txt");
}

TEST_F(IndexingTest, ReownMovesTheUsersDocumentsOnly) {
  std::string mine = AddLocation("u1");
  std::string theirs = AddLocation("u2");
  std::vector<std::string> my_files, their_files;
  for (int i = 0; i < 3; ++i) my_files.push_back(AddFile(mine, "/m/" + std::to_string(i), "m"));
  their_files.push_back(AddFile(theirs, "/t/0", "t"));
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  // The rows already moved to the merged account; the documents follow.
  Exec(*app_, "INSERT INTO users(id, email) VALUES ('merged', 'm@x')");
  Exec(*app_, "UPDATE storage_locations SET user_id = 'merged' WHERE id = ?", {mine});
  ASSERT_TRUE(indexing().ReownSearchDocuments(ctx(), "merged").has_value());
  Sync();
  for (const auto& id : my_files) EXPECT_EQ(FieldOf(id, "userId"), R"("merged")");
  EXPECT_EQ(FieldOf(their_files[0], "userId"), R"("u2")");
}

TEST_F(IndexingTest, RemovingALocationRemovesItsDocuments) {
  std::string gone = AddLocation("u1");
  std::string stays = AddLocation("u1");
  std::vector<std::string> gone_files;
  for (int i = 0; i < 250; ++i) gone_files.push_back(AddFile(gone, "/g/" + std::to_string(i), "g"));
  std::string kept = AddFile(stays, "/s/0", "s");
  ASSERT_TRUE(indexing().BackfillMissingSearchDocuments(ctx()).has_value());
  ASSERT_EQ(Documents({"id"}).size(), 251u);

  auth::AuthenticatedUser user{"u1", "a@x"};
  ASSERT_TRUE(app_->storage->Remove(ctx(), user, gone).has_value());
  app_->storage->WaitForTasks();
  Sync();
  auto left = Documents({"id"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Find("id")->string_value(), kept);
  // Deleted in groups of 200.
  std::vector<size_t> groups;
  for (const SentRequest& r : SentTo("POST", "/indexes/files/documents/delete-batch")) groups.push_back(ArrayLength(r.body));
  EXPECT_EQ(groups, (std::vector<size_t>{200, 50}));
}

TEST_F(IndexingTest, CleanupGoesOnPastEngineFailures) {
  std::string loc = AddLocation("u1");
  std::string id = AddFile(loc, "/c/0", "c");
  Exec(*app_,
       "INSERT INTO file_versions(id, file_id, storage_file_id, filename, content_hash, modified_at) "
       "VALUES ('v9', ?, '/c/0', '0', 'h', '2024-01-01 00:00:00.000')",
       {id});
  std::vector<std::string> ids(250, "x");
  ids[0] = id;
  searchd_->Stop();
  testutil::StderrCapture log;
  ASSERT_TRUE(indexing().CleanupOrphanedFileRecords(ctx(), ids).has_value());
  std::string logged = log.Take();
  EXPECT_NE(logged.find("Failed to remove 200 documents from MeiliSearch during background cleanup: "),
            std::string::npos) << logged;
  EXPECT_NE(logged.find("Failed to remove 50 documents from MeiliSearch during background cleanup: "),
            std::string::npos);
  EXPECT_EQ(testing::QueryInt(*app_, "SELECT COUNT(*) FROM file_versions WHERE id = 'v9'"), 0);
}

}  // namespace
}  // namespace nuvra::core
