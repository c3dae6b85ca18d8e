/*
 * Tests enrichment of one storage location. It picks the files not yet enriched, asks the chat
 * model about each one newest first, and writes the longer text and an enrichment mark into
 * metadata. It also writes search documents with vectors and records one ai_enrich job row with
 * its counts. EnrichLocationTest seeds users, locations and files through its base, runs
 * EnrichLocation with stderr captured, and reads the single indexing_jobs row back. Other cases
 * cover Context off or unset, a missing location, a model that is not ready, cancelling, failing
 * chat, search or embedding calls, and the worker and indexing-job paths that reach the same
 * enrichment.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/enrichment/enrichment.h"
#include "core/enrichment/enrichment_fixture.h"
#include "core/indexing/indexing.h"
#include "core/indexing/job/job_seams.h"
#include "core/indexing/passages.h"
#include "core/queue/job_runner.h"
#include "db/helpers.h"

namespace nuvra::core {
namespace {

using enrichment_testing::EnrichmentTest;
using testing::QueryInt;
using testing::QueryText;
using testutil::ModelRoute;

class EnrichLocationTest : public EnrichmentTest {
 protected:
  // A user with Context on, a location and three text files, the newest
  // last, one long enough for the summary.
  void SeedThreeFiles() {
    AddUser("u1", true);
    AddLocation("loc1", "u1");
    AddTextFile("f1", "loc1", "notes.txt", "Meeting notes about the gearbox.", "2026-01-01 10:00:00.000");
    // f2's 250 characters make it the one file that later gets a summary; the two short texts do
    // not.
    AddTextFile("f2", "loc1", "report.txt", std::string(250, 'r'), "2026-01-03 10:00:00.000");
    AddTextFile("f3", "loc1", "todo.txt", "Buy bolts.", "2026-01-02 10:00:00.000");
  }

  // Captures stderr into log_ so a test can look for warnings afterwards, and returns the result
  // unchanged.
  Result<IndexingResult> Run(const std::string& location_id, const JobRunner::ProgressFn& progress = {}) {
    testutil::StderrCapture quiet;
    auto r = enrichment().EnrichLocation(app_->ctx, location_id, progress);
    log_ = quiet.Take();
    return r;
  }

  // Both helpers read indexing_jobs as if it held one row; tests that run twice delete the old row
  // first.
  int64_t JobCount() { return QueryInt(*app_, "SELECT count(*) FROM indexing_jobs"); }
  std::string Job(const std::string& column) {
    return QueryText(*app_, "SELECT " + column + " FROM indexing_jobs");
  }

  std::string log_;
};

TEST_F(EnrichLocationTest, ThreeTextFiles) {
  SeedThreeFiles();
  std::vector<std::pair<int64_t, int64_t>> progress;
  // Progress is called after each file with the count done and the total, 1 of 3 up to 3 of 3.
  auto r = Run("loc1", [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->JobID.empty());
  EXPECT_EQ(r->TotalFiles, 3);
  EXPECT_EQ(r->ProcessedFiles, 3);
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}}));

  // The job row.
  EXPECT_EQ(Job("id"), r->JobID);
  EXPECT_EQ(Job("storage_location_id"), "loc1");
  EXPECT_EQ(Job("job_type"), "ai_enrich");
  EXPECT_EQ(Job("status"), "completed");
  EXPECT_EQ(Job("total_files"), "3");
  EXPECT_EQ(Job("processed_files"), "3");
  EXPECT_EQ(Job("changed_files"), "3");
  EXPECT_EQ(Job("failed_files"), "0");
  for (const char* column : {"started_at", "processing_started_at", "completed_at"}) {
    EXPECT_NE(Job(column), "NULL") << column;
  }

  // Newest first.
  auto chats = model_.Requests(ModelRoute::kNativeChat);
  ASSERT_EQ(chats.size(), 3u);
  std::vector<std::string> order;
  for (const auto& c : chats) {
    // Characters 10 to 17 of the second message's content hold the start of the file name, for
    // example "report.t". The order shows the newest modification first.
    order.push_back(c.json.Find("messages")->items()[1].Find("content")->string_value().substr(10, 8));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"report.t", "todo.txt", "notes.tx"}));

  // Descriptions stored with the metadata, and in the search documents.
  struct Want {
    const char* id;
    std::string text;
  };
  // Each text gains a blank line and an "About <name>." line. f2's text also gains a further
  // paragraph, and only f2 gets a summary.
  for (const Want& w : {Want{"f1", "Meeting notes about the gearbox.\n\nAbout notes.txt."},
                        Want{"f2", std::string(250, 'r') + "\n\nAbout report.txt.\n\nreport.txt term"},
                        Want{"f3", "Buy bolts.\n\nAbout todo.txt."}}) {
    SCOPED_TRACE(w.id);
    jsonobj::Object m = Metadata(w.id);
    EXPECT_EQ(m.String("fullTextContent").first, w.text);
    EXPECT_TRUE(m.Has("aiEnrichedAt"));
    EXPECT_EQ(m.Has("summary"), std::string(w.id) == "f2");
    EXPECT_NE(QueryText(*app_, "SELECT updated_at FROM indexed_files WHERE id = ?", {w.id}), "NULL");

    auto doc = search_.Document(w.id);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->Find("fullTextContent")->string_value(), w.text);
    EXPECT_EQ(doc->Find("userId")->string_value(), "u1");
    const jsonobj::Value* vectors = doc->Find("_vectors")->Find("default");
    ASSERT_TRUE(vectors && vectors->is_array());
    EXPECT_FALSE(vectors->items().empty());
  }

  // Enriched files are not selected again.
  testing::Exec(*app_, "DELETE FROM indexing_jobs");
  auto again = Run("loc1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->TotalFiles, 0);
  EXPECT_EQ(Job("status"), "completed");
  EXPECT_EQ(Job("total_files"), "0");
  EXPECT_EQ(model_.Count(ModelRoute::kNativeChat), 3u);
}

TEST_F(EnrichLocationTest, ContextOffIsRefusedWithoutAJobOrARequest) {
  // Context set to false and Context never set are both refused with a 400, before any job row or
  // model request.
  for (std::optional<bool> setting : {std::optional<bool>(false), std::optional<bool>()}) {
    testing::Exec(*app_, "DELETE FROM users");
    AddUser("u1", setting);
    AddLocation("loc1", "u1");
    AddTextFile("f1", "loc1", "a.txt", "text", "2026-01-01 10:00:00.000");
    auto r = Run("loc1");
    ASSERT_FALSE(r.has_value());
    const apperr::HTTPError* http = r.error().FindHTTP();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 400);
    EXPECT_EQ(http->Text(), "Turn on Context first: reindexing with AI uses the local AI model.");
    EXPECT_EQ(http->name, "Bad Request");
    EXPECT_EQ(JobCount(), 0);
    EXPECT_TRUE(model_.Requests().empty());
  }
}

TEST_F(EnrichLocationTest, MissingLocation) {
  auto r = Run("nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(Could not find any entity of type "StorageLocation" matching: {"id":"nope"})");
  // An unknown location fails as not found and creates no job.
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));
  EXPECT_EQ(JobCount(), 0);
}

TEST_F(EnrichLocationTest, ModelNotReady) {
  SeedThreeFiles();
  // Readiness is checked through the models route before any job is made, so a 503 there leaves no
  // job and sends no chat.
  model_.FailWith(ModelRoute::kModels, 503);
  auto r = Run("loc1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the local AI model isn't ready yet; if Context was just turned on it may still be downloading");
  EXPECT_EQ(JobCount(), 0);
  EXPECT_EQ(model_.Count(ModelRoute::kNativeChat), 0u);
}

TEST_F(EnrichLocationTest, SelectsOnlyFilesNeverEnriched) {
  AddUser("u1", true);
  AddLocation("loc1", "u1");
  AddLocation("loc2", "u1");
  // Rows with aiEnrichedAt or summary set are skipped. Null values, NULL metadata and text that is
  // not JSON all count as never enriched, giving three. The other location's file is left alone.
  AddRow("done", "loc1", "/a", "a.txt", R"({"aiEnrichedAt":"2026-01-01T00:00:00Z"})", "2026-01-01");
  AddRow("summarised", "loc1", "/b", "b.txt", R"({"summary":"s"})", "2026-01-01");
  AddRow("nulls", "loc1", "/c", "c.txt", R"({"aiEnrichedAt":null,"summary":null})", "2026-01-01");
  AddRow("no-metadata", "loc1", "/d", "d.txt", "", "2026-01-01");
  AddRow("array", "loc1", "/e", "e.txt", R"([1,2])", "2026-01-01");
  AddRow("other-location", "loc2", "/f", "f.txt", "{}", "2026-01-01");
  testing::Exec(*app_, "UPDATE indexed_files SET metadata = NULL WHERE id = 'no-metadata'");
  // A metadata text that is not JSON at all (written past the jsonb check).
  testing::Exec(*app_, "UPDATE indexed_files SET metadata = 'not json' WHERE id = 'array'");
  auto r = Run("loc1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->TotalFiles, 3);
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(Metadata("array").String("fullTextContent").first, "About e.txt.");
  // Existing keys keep their place, and fullTextContent is appended after them.
  EXPECT_EQ(Metadata("nulls").keys(), (std::vector<std::string>{"aiEnrichedAt", "summary", "fullTextContent"}));
  EXPECT_FALSE(Metadata("other-location").Has("aiEnrichedAt"));
}

TEST_F(EnrichLocationTest, CancellingMarksTheJobFailed) {
  SeedThreeFiles();
  base::Context ctx = app_->ctx.WithCancel();
  testutil::StderrCapture quiet;
  // Cancelling during the first file's progress stops the run after one chat request. The job is
  // left failed, with one file processed and a completion time.
  auto r = enrichment().EnrichLocation(ctx, "loc1", [&](int64_t done, int64_t) {
    if (done == 1) ctx.Cancel();
  });
  quiet.Take();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
  EXPECT_EQ(Job("status"), "failed");
  EXPECT_EQ(Job("processed_files"), "1");
  EXPECT_NE(Job("completed_at"), "NULL");
  EXPECT_EQ(model_.Count(ModelRoute::kNativeChat), 1u);
}

TEST_F(EnrichLocationTest, ModelFailuresChangeNothingAndFailNothing) {
  SeedThreeFiles();
  // A failing chat still counts each file as processed but changes nothing: no file is failed or
  // changed, none is marked, and no document is written.
  model_.FailWith(ModelRoute::kNativeChat, 500);
  auto r = Run("loc1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ProcessedFiles, 3);
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(Job("changed_files"), "0");
  EXPECT_FALSE(Metadata("f1").Has("aiEnrichedAt"));
  EXPECT_EQ(search_.DocumentCount(), 0u);
}

TEST_F(EnrichLocationTest, RefusedDocumentCountsAsFailedButStaysEnriched) {
  SeedThreeFiles();
  // When the search index refuses documents, each file still counts as changed and keeps its mark.
  // It also counts as failed and is logged as a warning.
  search_.SetAddStatus(500);
  auto r = Run("loc1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ProcessedFiles, 3);
  EXPECT_EQ(r->FailedFiles, 3);
  EXPECT_EQ(Job("failed_files"), "3");
  EXPECT_EQ(Job("changed_files"), "3");
  EXPECT_NE(log_.find("WARN [IndexingService] Reindex with AI: f1: "), std::string::npos) << log_;
  EXPECT_TRUE(Metadata("f1").Has("aiEnrichedAt"));
}

// Vectors belong to the text they were made from. Enrichment changes the
// text, so when the new one cannot be embedded the document goes without
// vectors (the embedding back-fill then embeds it); a metadata edit leaves
// the text alone and keeps them.
TEST_F(EnrichLocationTest, EmbeddingFailureDropsTheOldTextsVectors) {
  AddUser("u1", true);
  AddLocation("loc1", "u1");
  AddTextFile("f1", "loc1", "a.txt", "Some text.", "2026-01-01 10:00:00.000");
  // Vectors stored for f1's document before enrichment runs.
  const auto old_vectors = *jsonobj::ParseValue(R"({"id":"f1","_vectors":{"default":[[0.25,0.5,1]]}})");
  search_.PutDocument("f1", old_vectors);
  search_.SetEmbedStatus(503);
  auto r = Run("loc1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->FailedFiles, 0);
  auto doc = search_.Document("f1");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Find("fullTextContent")->string_value(), "Some text.\n\nAbout a.txt.");
  // With embedding failing, the new text is stored with a null default vector rather than the old
  // ones, and the file does not count as failed.
  EXPECT_EQ(jsonobj::ToJSON(*doc->Find("_vectors")), R"({"default":null})");

  // The same stored vectors survive an edit that does not touch the text.
  search_.PutDocument("f1", old_vectors);
  // The edit is made in SQL and the document rewritten through UpsertSearchIndex directly. The
  // text is untouched, so the stored vectors are kept.
  testing::Exec(*app_, "UPDATE indexed_files SET metadata = json_set(metadata, '$.material', 'Brass') WHERE id = 'f1'");
  auto row = db::ScanIndexedFile(*app_->db.QueryRow(
      app_->ctx, "SELECT " + std::string(db::kIndexedFileColumns) + " FROM indexed_files WHERE id = 'f1'", {}));
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(app_->indexing->UpsertSearchIndex(app_->ctx, *row, "u1").has_value());
  doc = search_.Document("f1");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Find("material")->string_value(), "Brass");
  EXPECT_EQ(jsonobj::ToJSON(*doc->Find("_vectors")->Find("default")), "[[0.25,0.5,1]]");

  // With the embedding server back, enrichment's new text gets vectors of
  // its own: one per passage, made from that text.
  search_.SetEmbedStatus(200);
  // Removing aiEnrichedAt makes f1 selectable again.
  testing::Exec(*app_, "UPDATE indexed_files SET metadata = json_remove(metadata, '$.aiEnrichedAt') WHERE id = 'f1'");
  r = Run("loc1");
  ASSERT_TRUE(r.has_value());
  doc = search_.Document("f1");
  ASSERT_TRUE(doc.has_value());
  const std::vector<std::string> passages = SplitPassages(doc->Find("fullTextContent")->string_value());
  ASSERT_EQ(passages.size(), 1u);
  // The vector's first number is the single passage's length, followed by 1 and 0.5, which ties
  // the vector to the new text.
  EXPECT_EQ(jsonobj::ToJSON(*doc->Find("_vectors")->Find("default")),
            fmt::format("[[{},1,0.5]]", passages[0].size()));
}

// The worker's runner and the indexing job reach the enrichment.
TEST_F(EnrichLocationTest, WorkerRunsAITasksAndJobsEnrich) {
  SeedThreeFiles();
  // The runner's enrich_location reaches the same enrichment and leaves an ai_enrich job row.
  JobRunner runner = DefaultJobRunner(*app_);
  testutil::StderrCapture quiet;
  auto r = runner.enrich_location(app_->ctx, "loc1", nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ProcessedFiles, 3);
  EXPECT_EQ(Job("job_type"), "ai_enrich");

  indexing::JobSeams seams = indexing::DefaultJobSeams(*app_);
  extract::Metadata in;
  in.Set("fullTextContent", "Gear ratios.");
  // With the flag false, enrich returns the metadata unchanged byte for byte. With it true, it
  // appends the About line, making a fourth chat request after the runner's three.
  extract::Metadata off = seams.enrich(app_->ctx, in, "g.txt", "txt", false);
  EXPECT_EQ(off.Bytes(), in.Bytes());
  extract::Metadata on = seams.enrich(app_->ctx, in, "g.txt", "txt", true);
  EXPECT_EQ(on.String("fullTextContent").first, "Gear ratios.\n\nAbout g.txt.");
  EXPECT_EQ(model_.Count(ModelRoute::kNativeChat), 4u);
}

}  // namespace
}  // namespace nuvra::core
