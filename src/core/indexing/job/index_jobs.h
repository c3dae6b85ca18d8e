// IndexJobs: the indexing job of the worker process — one call of
// IndexStorageLocation is one full or incremental job over one storage
// location: load it, build and authenticate its provider, open the
// `indexing_jobs` row, discover the candidates, drop hidden files and
// disabled categories, run the candidates on a bounded pool of file workers
// under the resource budget, the system-load gate and the memory budget,
// skip unchanged files, catalogue the others (rows through the group
// committer, documents to the search index 200 at a time, text to the
// vector stage), keep progress in the job row, remove the files a complete
// full scan no longer saw, and close the job as completed or failed.
//
// Per-file failures never fail a job: they are counted and listed in its
// error log. A file that was being read when the worker ended twice in a row
// is catalogued by name only (see crash_journal.h).
//
// Thread-safety: one job at a time per object is the intended use (the
// queue consumer runs one task at a time), but the object holds no job state
// between calls; the discovery and per-file operations may be called from
// any thread. Seams are set before the first job.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/indexing/job/candidate.h"
#include "core/indexing/job/crash_journal.h"
#include "core/indexing/job/file_workers.h"
#include "core/indexing/job/group_commit.h"
#include "core/indexing/job/job_seams.h"
#include "core/indexing/job/memory_budget.h"
#include "core/queue/job_runner.h"
#include "db/records.h"
#include "extract/pipeline.h"
#include "logx/logger.h"
#include "storage/provider.h"

namespace nuvra::core {
class App;
}

namespace nuvra::core::indexing {

// Search documents per request to the search index.
inline constexpr size_t kDocumentFlushSize = 200;
// Progress reaches the job row every this many files, or after a second.
inline constexpr int kProgressEvery = 20;

using ExistingFiles = std::unordered_map<std::string, db::IndexedFile>;

// The worker's pool size for a location kind, from the processor count n:
// SSH 1; local folders n - 1, at most 14; other kinds n - 1, at most 4;
// never below 1.
int PoolSizeFor(std::string_view kind, int processors);

// The journal folder kept beside a database file.
std::filesystem::path JournalDirFor(const std::string& database_path);

class IndexJobs {
 public:
  struct Options {
    // Overrides of the process's processor count (0: the machine's).
    int processors = 0;
    // The journal folder; empty: beside the database file.
    std::filesystem::path journal_dir;
    // The file-bytes budget; nullptr: the process's.
    MemoryBudget* memory = nullptr;
    // Whether the process-wide resource budget and load gate hold jobs back.
    bool use_process_gates = true;
    // How long, in all, the end of a job waits for the search engine to
    // confirm the job's document batches; a slow engine holds the queue no
    // longer than this whatever the number of batches.
    std::chrono::steady_clock::duration write_wait = std::chrono::minutes(5);
  };

  IndexJobs(App* app, JobSeams seams);
  IndexJobs(App* app, JobSeams seams, Options options);
  ~IndexJobs();

  JobSeams& seams() { return seams_; }

  Result<IndexingResult> IndexStorageLocation(const base::Context& ctx, const std::string& location_id,
                                              const std::string& mode, const std::vector<std::string>& file_paths,
                                              const IndexOptions& options);

  // The location row; the "Could not find any entity of type
  // \"StorageLocation\"" error when there is none.
  Result<db::StorageLocation> GetLocation(const base::Context& ctx, const std::string& location_id) const;
  // Drops hidden system files and, when the owner chose categories, files
  // of other categories. An empty choice keeps nothing; a stored value that
  // does not decode counts as every category.
  std::vector<Candidate> FilterByEnabledCategories(const std::optional<db::User>& owner,
                                                   std::vector<Candidate> candidates) const;
  Result<ExistingFiles> LoadExistingFiles(const base::Context& ctx, const std::string& location_id) const;

  // ---- candidate discovery ----
  struct FullScan {
    std::vector<Candidate> candidates;
    // The paths whose content the listing could not see (an unreadable
    // folder, a broken link); paths left out by rule are not among them.
    std::vector<std::string> unseen;
  };
  Result<FullScan> BuildFullScanCandidates(const base::Context& ctx, storage::Provider& provider,
                                           const db::StorageLocation& location, const std::string& job_id);
  Result<std::vector<Candidate>> BuildIncrementalCandidates(const base::Context& ctx, storage::Provider& provider,
                                                            const db::StorageLocation& location,
                                                            const std::vector<std::string>& ids);
  Candidate ToCandidate(storage::Provider& provider, const db::StorageLocation& location, const std::string& root,
                        const storage::File& file) const;
  // The hash of a remote file over the read limit of an incremental job,
  // which is catalogued without being read: its stored hash while its size
  // and time are unchanged (as for placeholders), otherwise a placeholder
  // hash of its id, size and time.
  std::string UnreadRemoteHash(const std::string& location_id, const std::string& storage_file_id,
                               const storage::FileMetadata& meta) const;
  // Removes the file (or, for a local folder, every file below it).
  void RemoveByStorageID(const base::Context& ctx, const db::StorageLocation& location,
                         const std::string& storage_file_id);
  std::string PlaceholderHashFor(const std::string& location_id, const std::string& storage_file_id,
                                 const storage::FileMetadata& meta) const;

  // ---- per-file processing ----
  struct Processed {
    jsonobj::Value document;
    std::string text;  // to embed; empty when none
  };
  // A file's bytes, held against the worker's memory budget.
  struct FileContent {
    MemoryBudget::Reservation held;
    std::optional<std::string> bytes;  // none: the file is not read whole
  };
  // Reads the candidate whole unless it is a Google document, a placeholder
  // or a big local video, and fills in its content hash: the MD5 of the bytes
  // read when it had none or is a local file (so the hash stored is the one
  // of the content indexed), else, for a local file without one, its hash or
  // fingerprint from disk.
  Result<FileContent> ReadCandidate(const base::Context& ctx, Candidate& candidate, std::string_view file_type);
  // Catalogues one candidate. name_only skips extraction, previews, picture
  // text and enrichment (a quarantined file). read: what ReadCandidate gave
  // already; nullptr: the candidate is read here.
  Result<Processed> ProcessCandidate(const base::Context& ctx, const db::StorageLocation& location,
                                     Candidate& candidate, const db::IndexedFile* existing, bool context_enabled,
                                     bool name_only = false, FileContent* read = nullptr);

  GroupCommit& commits() { return commits_; }
  CrashJournal& journal() { return journal_; }
  MemoryBudget& memory() { return *memory_; }

 private:
  struct Job;
  // Starts every candidate; false when the context ended first (the file
  // workers in flight have finished either way).
  bool Schedule(Job& job, std::vector<Candidate>& candidates);
  void RunFile(Job& job, Candidate& candidate, bool heavy);
  void HandleFile(Job& job, Candidate& candidate);
  // Sends the pending documents; their vector items reach the vector stage
  // once the engine applied them. A batch the engine fails is sent again
  // once; lost twice, its files are listed in the job's error log.
  void Flush(Job& job);
  // Waits until the engine has ended every batch the job sent, or until
  // Options::write_wait has passed; the batches still unconfirmed then are
  // logged and left to the start-up repair.
  void DrainWrites(Job& job);
  void ProgressWrite(Job& job, bool force);
  Status FailJob(Job& job, const Error& err);
  // Removes the location's files that a full scan did not list, except
  // those below a path whose content it could not see.
  void RemoveStaleFiles(Job& job, const std::vector<Candidate>& candidates, const std::vector<std::string>& unseen);
  void RefreshLinks(const db::IndexedFile& row, const Candidate& candidate);

  App* app_;
  JobSeams seams_;
  Options options_;
  logx::Logger log_{"IndexingService"};
  extract::Pipeline extractor_;
  GroupCommit commits_;
  CrashJournal journal_;
  MemoryBudget* memory_;
  // Last: its threads end before anything they use.
  std::unique_ptr<FileWorkers> workers_;
};

}  // namespace nuvra::core::indexing
