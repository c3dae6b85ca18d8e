#include "core/indexing/job/index_jobs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "core/indexing/job/job_fixture.h"
#include "filetype/file_type.h"
#include "hashing/digest.h"
#include "server/http/server.h"
#include "storage/js_time.h"

namespace nuvra::core::indexing::job_testing {
namespace {

TEST_F(JobTest, FullScanCataloguesEveryFileAndCompletesTheJob) {
  Write("a.txt", "the quick zebrafish swims");
  Write("sub/b.md", "# notes about spectrometers");
  Write("sub/deeper/c.csv", "x,y\n1,2\n");
  auto r = Run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->TotalFiles, 3);
  EXPECT_EQ(r->ProcessedFiles, 3);
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(Files(), 3);
  EXPECT_EQ(Versions(), 3);
  EXPECT_EQ(DocumentCount(), 3u);
  EXPECT_NE(AllText().find("zebrafish"), std::string::npos);
  EXPECT_EQ(JobColumn(r->JobID, "status"), "completed");
  EXPECT_EQ(JobColumn(r->JobID, "job_type"), "full_index");
  EXPECT_EQ(JobColumn(r->JobID, "changed_files"), "3");
  EXPECT_EQ(JobColumn(r->JobID, "error_log"), "NULL");
  EXPECT_NE(JobColumn(r->JobID, "processing_started_at"), "NULL");
  EXPECT_EQ(QueryText(*app_, "SELECT status FROM storage_locations WHERE id = 'loc'"), "active");
  EXPECT_NE(QueryText(*app_, "SELECT last_indexed_at FROM storage_locations WHERE id = 'loc'"), "NULL");
  // Versions carry no text; rows do.
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM file_versions WHERE json_extract(metadata, '$.fullTextContent') "
                            "IS NOT NULL"),
            0);
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM indexed_files WHERE filename = 'a.txt'"),
            hashing::MD5("the quick zebrafish swims"));
}

TEST_F(JobTest, UnchangedRescanReadsNothingAndChangesNothing) {
  Write("a.txt", "alpha");
  Write("b.txt", "beta");
  ASSERT_TRUE(Run());
  const std::string before = QueryText(*app_, "SELECT group_concat(updated_at || indexed_at) FROM indexed_files");
  provider_.reads = 0;
  const size_t docs = DocumentCount();
  auto r = Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(provider_.reads.load(), 0);
  EXPECT_EQ(r->ProcessedFiles, 2);
  EXPECT_EQ(JobColumn(r->JobID, "changed_files"), "0");
  EXPECT_EQ(JobColumn(r->JobID, "error_log"), "NULL");
  EXPECT_EQ(DocumentCount(), docs);
  EXPECT_EQ(Versions(), 2);
  EXPECT_EQ(QueryText(*app_, "SELECT group_concat(updated_at || indexed_at) FROM indexed_files"), before);
}

TEST_F(JobTest, EditAddDeleteThenIncrementalGivesExactlyThoseChanges) {
  Write("keep.txt", "unchanged");
  auto edit = Write("edit.txt", "first words");
  auto gone = Write("gone.txt", "to be deleted");
  ASSERT_TRUE(Run());
  const std::string kept_row = QueryText(*app_, "SELECT updated_at || id FROM indexed_files WHERE filename='keep.txt'");
  const std::string first_indexed = QueryText(*app_, "SELECT indexed_at FROM indexed_files WHERE filename='edit.txt'");
  std::ofstream(edit) << "second words entirely";
  auto added = Write("added.txt", "brand new");
  std::filesystem::remove(gone);
  auto r = Run("incremental", {edit.string(), added.string(), gone.string()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(JobColumn(r->JobID, "job_type"), "incremental");
  EXPECT_EQ(r->TotalFiles, 2);  // the deleted one is no candidate
  EXPECT_EQ(JobColumn(r->JobID, "changed_files"), "2");
  EXPECT_EQ(Files(), 3);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexed_files WHERE filename='gone.txt'"), 0);
  EXPECT_EQ(Versions(), 4);  // keep, edit x2, added; gone's versions removed
  EXPECT_EQ(QueryText(*app_, "SELECT updated_at || id FROM indexed_files WHERE filename='keep.txt'"), kept_row);
  EXPECT_EQ(QueryText(*app_, "SELECT indexed_at FROM indexed_files WHERE filename='edit.txt'"), first_indexed);
  EXPECT_EQ(QueryText(*app_, "SELECT content_hash FROM indexed_files WHERE filename='edit.txt'"),
            hashing::MD5("second words entirely"));

  // A forced full scan processes everything again, with no new versions.
  auto forced = Run("full", {}, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->ProcessedFiles, 3);
  EXPECT_EQ(JobColumn(forced->JobID, "changed_files"), "3");
  EXPECT_EQ(Versions(), 4);
}

TEST_F(JobTest, DisabledCategoryIsRemovedAndHiddenFilesNeverAppear) {
  Write("notes.txt", "text file");
  Write("model.step", "ISO-10303-21;\nEND-ISO-10303-21;\n");
  Write(".DS_Store", "junk");
  Write("sub/._notes.txt", "resource fork");
  auto first = Run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TotalFiles, 2);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexed_files WHERE filename LIKE '%DS_Store' OR filename LIKE "
                            "'._%'"),
            0);
  const std::string text_category(filetype::Category(filetype::Detect("notes.txt", "")));
  Exec(*app_, "UPDATE users SET enabled_categories = jsonb(?) WHERE id = 'u1'",
       {"[\"" + text_category + "\"]"});
  auto second = Run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TotalFiles, 1);
  EXPECT_EQ(JobColumn(second->JobID, "changed_files"), "1");  // the removal
  EXPECT_EQ(removed_.size(), 1u);
  EXPECT_EQ(QueryText(*app_, "SELECT group_concat(filename) FROM indexed_files"), "notes.txt");
}

TEST_F(JobTest, EmptyCategoryChoiceKeepsNothingAndADamagedOneKeepsEveryFile) {
  Write("notes.txt", "text file");
  Write("model.step", "ISO-10303-21;\nEND-ISO-10303-21;\n");
  ASSERT_TRUE(Run());
  struct Case {
    const char* stored;
    const char* sql;  // how it is written
    int64_t kept;
  } cases[] = {
      {"[]", "jsonb(?)", 0},  // every category switched off
      {"{\"not\":\"a list\"}", "jsonb(?)", 2},
      {"[1, 2]", "jsonb(?)", 2},
      {"[\"docu", "?", 2},  // not JSON at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Exec(*app_, std::string("UPDATE users SET enabled_categories = ") + c.sql + " WHERE id = 'u1'",
         {std::string(c.stored)});
    auto r = Run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TotalFiles, c.kept);
    EXPECT_EQ(Files(), c.kept);
  }
}

TEST_F(JobTest, AFailingFileFailsAloneAndIsListed) {
  Write("good.txt", "fine");
  Write("bad.txt", "unreadable");
  provider_.failing.insert("bad.txt");
  std::vector<std::string> reported;
  std::mutex mu;
  IndexOptions o;
  o.OnFileError = [&](const std::string& name, const std::string&) {
    std::lock_guard<std::mutex> g(mu);
    reported.push_back(name);
  };
  auto r = jobs_->IndexStorageLocation(app_->ctx, "loc", "full", {}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FailedFiles, 1);
  EXPECT_EQ(r->ProcessedFiles, 1);
  EXPECT_EQ(JobColumn(r->JobID, "status"), "completed");
  EXPECT_EQ(reported, std::vector<std::string>{"bad.txt"});
  const std::string log = QueryText(*app_, "SELECT json(error_log) FROM indexing_jobs WHERE id = ?", {r->JobID});
  EXPECT_NE(log.find("{\"filename\":\"bad.txt\",\"message\":\"simulated read failure"), std::string::npos) << log;
  EXPECT_EQ(QueryText(*app_, "SELECT group_concat(filename) FROM indexed_files"), "good.txt");
}

TEST_F(JobTest, FolderRemovalComparesBytesNotPatterns) {
  Write("a_b/one.txt", "1");
  Write("axb/two.txt", "2");
  Write("50%/three.txt", "3");
  Write("50x/four.txt", "4");
  ASSERT_TRUE(Run());
  std::filesystem::remove_all(root_ / "a_b");
  std::filesystem::remove_all(root_ / "50%");
  auto r = Run("incremental", {(root_ / "a_b").string(), (root_ / "50%").string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(QueryText(*app_, "SELECT group_concat(filename, ',') FROM (SELECT filename FROM indexed_files ORDER BY "
                             "filename)"),
            "four.txt,two.txt");
}

// The row and the document carry no date the listing did not give; the
// version row, whose time cannot be NULL, records when it was made.
TEST_F(JobTest, CandidateWithoutModificationTimeStoresNone) {
  Write("timeless.txt", "no time");
  provider_.drop_times = true;
  auto r = Run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(Files(), 1);
  EXPECT_EQ(Versions(), 1);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexed_files WHERE modified_at IS NULL"), 1);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM file_versions WHERE modified_at IS NOT NULL"), 1);
  ASSERT_EQ(DocumentCount(), 1u);
  {
    std::lock_guard<std::mutex> g(docs_mu_);
    ASSERT_NE(documents_[0].Find("modifiedAt"), nullptr);
    EXPECT_TRUE(documents_[0].Find("modifiedAt")->is_null());
    ASSERT_NE(documents_[0].Find("indexedAt"), nullptr);
    EXPECT_TRUE(documents_[0].Find("indexedAt")->is_number());
  }

  // A changed file still without a time: its row stays without one.
  Write("timeless.txt", "no time, changed");
  r = Run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(Versions(), 2);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexed_files WHERE modified_at IS NULL"), 1);

  // Once the listing gives a time, the row takes it.
  provider_.drop_times = false;
  Write("timeless.txt", "now with a time");
  r = Run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexed_files WHERE modified_at IS NULL"), 0);
}

// A search server that takes every document batch and never finishes a
// task: each answers "processing" for as long as it is asked. It counts how
// often each task's status is asked for.
class StuckSearchServer {
 public:
  StuckSearchServer() {
    namespace http = server::http;
    http::Router router;
    router.Post("/indexes/files/documents", [this](http::Request&) {
      const int64_t uid = ++batches_;
      return http::Response::Json(202, fmt::format(R"({{"taskUid":{},"indexUid":"files","status":"enqueued",)"
                                                   R"("type":"documentAdditionOrUpdate"}})",
                                                   uid));
    });
    router.Get("/tasks/{uid}", [this](http::Request& req) {
      const std::string uid = req.path.substr(req.path.rfind('/') + 1);
      {
        std::lock_guard<std::mutex> g(mu_);
        ++polls_[uid];
      }
      return http::Response::Json(200, fmt::format(R"({{"uid":{},"indexUid":"files","status":"processing",)"
                                                   R"("type":"documentAdditionOrUpdate"}})",
                                                   uid));
    });
    http::ServerOptions o;
    o.threads = 4;
    server_ = std::move(*http::Server::Start(std::move(o), std::move(router)));
  }
  ~StuckSearchServer() { server_->Stop(std::chrono::seconds(1)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  int64_t batches() const { return batches_; }
  // Status requests by task uid.
  std::map<std::string, int64_t> polls() const {
    std::lock_guard<std::mutex> g(mu_);
    return polls_;
  }

 private:
  std::atomic<int64_t> batches_{0};
  mutable std::mutex mu_;
  std::map<std::string, int64_t> polls_;
  std::unique_ptr<server::http::Server> server_;
};

// The end of a job waits for the engine's confirmations up to one deadline
// for all its batches, not one per batch. Each task's own wait is the engine
// client's (minutes), so tasks waited for in turn would hold the job for
// minutes each; and a wait of its own for each task, however short, would
// ask the engine about every task in turn. The engine runs tasks in the
// order they came, so while the first is unfinished no later one can have
// ended: once the one deadline has passed on the stuck first task, the
// later tasks are given up without the engine being asked about them.
TEST_F(JobTest, UnfinishedSearchTasksHoldTheJobEndOnlyUpToOneBound) {
  StuckSearchServer engine;
  std::unique_ptr<App> worker;
  {
    testutil::ScopedEnv url("MEILISEARCH_URL", engine.url());
    testutil::ScopedEnv key("MEILISEARCH_API_KEY", std::nullopt);
    worker = app_.OpenAnother();
  }
  ASSERT_NE(worker, nullptr);
  // More files than two batches hold: at least three tasks, two of them
  // behind the stuck first one.
  const int files = 2 * static_cast<int>(kDocumentFlushSize) + 50;
  for (int i = 0; i < files; ++i) Write(fmt::format("f{}.txt", i), fmt::format("file {}", i));

  IndexJobs::Options options;
  options.processors = 4;
  options.use_process_gates = false;
  options.memory = &memory_;
  options.write_wait = std::chrono::milliseconds(300);
  IndexJobs jobs(worker.get(), DefaultJobSeams(*worker), options);
  base::Context ctx = worker->ctx.WithCancel();
  testutil::StderrCapture capture;
  const auto started = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] { return jobs.IndexStorageLocation(ctx, "loc", "full", {}, {}); });
  // A bound for the test only, far below one task's own wait: a job still
  // running then waits for the tasks one by one. Ending its context lets it
  // return, so that the fault fails the test instead of holding it.
  constexpr auto kTestBound = std::chrono::seconds(120);
  const bool ended = running.wait_for(kTestBound) == std::future_status::ready;
  if (!ended) ctx.Cancel();
  auto r = running.get();
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = capture.Take();
  ASSERT_TRUE(ended) << "the job still waited for the search index after 120 s";
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(took, options.write_wait);

  // Every batch reached the engine and none was confirmed; the files count
  // as indexed (the engine took them) and the job completed.
  EXPECT_GE(engine.batches(), 3);
  EXPECT_EQ(r->ProcessedFiles, files);
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_EQ(JobColumn(r->JobID, "status"), "completed");
  EXPECT_NE(log.find(fmt::format("The search index has not confirmed {} write(s) of the indexing job for location loc",
                                 engine.batches())),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_EQ(log.find("Could not learn whether the search index applied"), std::string::npos) << log.substr(0, 4000);

  // Only the first task was asked about, for as long as the deadline ran.
  const std::map<std::string, int64_t> polls = engine.polls();
  std::string asked;
  for (const auto& [uid, n] : polls) asked += fmt::format(" task {}: {} time(s);", uid, n);
  ASSERT_EQ(polls.size(), 1u) << "the engine was asked about" << asked;
  EXPECT_EQ(polls.begin()->first, "1") << asked;
  EXPECT_GE(polls.begin()->second, 1) << asked;
}

TEST_F(JobTest, MissingLocationLeavesNoJobRow) {
  auto r = jobs_->IndexStorageLocation(app_->ctx, "nope", "full", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not find any entity of type \"StorageLocation\" matching: {\"id\":\"nope\"}");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexing_jobs"), 0);
}

TEST_F(JobTest, CancelledJobFailsWithAStarEntry) {
  for (int i = 0; i < 50; ++i) Write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  base::Context ctx = app_->ctx.WithCancel();
  IndexOptions o;
  o.OnProgress = [&](int64_t done, int64_t) {
    if (done >= 5) ctx.Cancel();
  };
  auto r = jobs_->IndexStorageLocation(ctx, "loc", "full", {}, o);
  ASSERT_FALSE(r);
  const std::string id = QueryText(*app_, "SELECT id FROM indexing_jobs");
  EXPECT_EQ(JobColumn(id, "status"), "failed");
  EXPECT_NE(QueryText(*app_, "SELECT json(error_log) FROM indexing_jobs").find("{\"filename\":\"*\""),
            std::string::npos);
  EXPECT_EQ(QueryText(*app_, "SELECT status FROM storage_locations WHERE id='loc'"), "error");
  EXPECT_LT(Files(), 50);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM system_logs WHERE level='error' AND category='indexing'"), 1);
  // The rerun completes with nothing lost or duplicated.
  auto again = Run();
  ASSERT_TRUE(again);
  EXPECT_EQ(Files(), 50);
  EXPECT_EQ(Versions(), 50);
}

TEST_F(JobTest, DocumentsGoOutInBatchesOfAboutTwoHundred) {
  for (int i = 0; i < 450; ++i) Write("d/" + std::to_string(i) + ".txt", "doc " + std::to_string(i));
  auto r = Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(DocumentCount(), 450u);
  ASSERT_GE(batches_.size(), 3u);
  for (size_t i = 0; i + 1 < batches_.size(); ++i) {
    EXPECT_GE(batches_[i], 200u);
    EXPECT_LE(batches_[i], 204u);
  }
}

TEST_F(JobTest, QuarantinedFileIsCataloguedByNameOnly) {
  auto path = Write("crasher.txt", "this would crash the extractor");
  Write("fine.txt", "ordinary");
  // Two earlier workers ended while this file was in flight.
  const auto dir = JournalDirFor(app_->db.Path());
  jobs_.reset();
  std::filesystem::create_directories(dir);
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  auto meta = storage::Local().GetFileMetadata(app_->ctx, path.string());
  ASSERT_TRUE(meta);
  {
    CrashJournal seed(dir);
    seed.Begin("loc", path.string(), size, storage::UnixMilli(meta->ModifiedTime));
  }
  {
    CrashJournal seed(dir);  // the second start finds attempt 1 and tries again
    seed.Begin("loc", path.string(), size, storage::UnixMilli(meta->ModifiedTime));
  }
  jobs_ = MakeJobs();
  auto r = Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(Files(), 2);
  EXPECT_EQ(r->FailedFiles, 1);
  EXPECT_EQ(QueryText(*app_, "SELECT json_extract(metadata, '$.fullTextContent') FROM indexed_files WHERE "
                             "filename = 'crasher.txt'"),
            "NULL");
  EXPECT_NE(QueryText(*app_, "SELECT json(error_log) FROM indexing_jobs").find("crasher.txt"), std::string::npos);
}

TEST(PoolSize, ByKind) {
  struct Case {
    std::string_view kind;
    int n, want;
  } cases[] = {{"ssh", 16, 1}, {"local", 16, 14}, {"local", 8, 7}, {"local", 1, 1},
               {"onedrive", 16, 4}, {"google_drive", 2, 1}};
  for (const auto& c : cases) EXPECT_EQ(PoolSizeFor(c.kind, c.n), c.want) << c.kind << " " << c.n;
}

}  // namespace
}  // namespace nuvra::core::indexing::job_testing
