// Indexing: the indexing service. This part of it keeps the search index in
// step with the database: it writes one file's document after a metadata
// edit, removes files, rewrites the paths of a remounted drive, cleans up
// after a removed location, moves documents to a new owner after an account
// merge, back-fills documents and passage vectors that the index lacks, and
// starts the vector stage of an indexing job. (The job runner itself is the
// job package's.)
//
// Runs in both processes: the api process calls the maintenance operations
// (IPC requests, the drive monitor, the storage service's clean-up, the
// account merge, the back-fills); the worker starts vector stages.
//
// The engine tasks of the writes it sends on its own (deletions, the vector
// stage's vectors) are followed by a TaskWatch of the service: a failed one
// is logged and sent again once. The back-fills follow theirs with a watch
// of their own and wait for it before they return.
//
// Thread-safety: every operation may be called from any thread at once; the
// database and the search engine are the only shared state, except the
// embedding back-fill's single-flight flag (its own mutex, never held while
// the back-fill runs). Background tasks started with Go end with the
// application context; the destructor waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/indexing/task_watch.h"
#include "core/indexing/vector_stage.h"
#include "core/task_group.h"
#include "db/records.h"
#include "logx/logger.h"

namespace nuvra::meili {
class Client;
class Index;
}  // namespace nuvra::meili

namespace nuvra::core {

class App;
class Embedder;

class Indexing {
 public:
  // Waits for the resource budget before a unit of background work.
  using BudgetWait = std::function<void(const base::Context& ctx)>;

  // Uses app->db, app->meili, app->meili_index and app->embedder, which
  // must outlive it.
  explicit Indexing(App* app);
  ~Indexing();
  Indexing(const Indexing&) = delete;
  Indexing& operator=(const Indexing&) = delete;

  // Rewrites the file's document from its row after a metadata edit (add or
  // replace), carrying over the passage vectors the index holds for it so
  // the file stays in semantic search. Engine errors are returned.
  Status UpsertSearchIndex(const base::Context& ctx, const db::IndexedFile& row, const std::string& user_id);
  // Deletes the file's versions, its row and its document, in that order;
  // the first error stops and is returned. The deletion task is followed:
  // when it fails, the document is deleted again once (unless the file is
  // back in the catalogue).
  Status RemoveIndexedFile(const base::Context& ctx, const std::string& file_id);
  // Moves the location's files whose storage_file_id begins with old_prefix
  // (byte-wise; both prefixes end in "/") under new_prefix, in the rows and
  // then in the documents (groups of 200; an engine error is logged and
  // ends the document part). Returns the number of files moved; only the
  // first query's error is returned.
  Result<int64_t> RewriteLocationPathPrefix(const base::Context& ctx, const std::string& location_id,
                                            const std::string& old_prefix, const std::string& new_prefix);
  // The ids of the location's indexed_files rows.
  Result<std::vector<std::string>> CollectFileIDsForLocation(const base::Context& ctx,
                                                             const std::string& location_id);
  // After a location was removed: its files' versions and documents, in
  // groups of 200. A database error is returned; engine errors are logged
  // and the next group follows.
  Status CleanupOrphanedFileRecords(const base::Context& ctx, const std::vector<std::string>& file_ids);
  // Sets userId on the documents of every file in the user's locations, in
  // groups of 500; the first engine error is returned.
  Status ReownSearchDocuments(const base::Context& ctx, const std::string& user_id);
  // Compares the ids of the index's documents with those of indexed_files:
  // sends the documents of the files the index lacks (without vectors) in
  // batches of 500, and deletes the documents of files the catalogue no
  // longer has. Waits until the engine has applied every batch (a failed one
  // is sent again once); a batch lost twice is an error. Returns the number
  // of documents sent (0 when the index was complete).
  Result<int64_t> BackfillMissingSearchDocuments(const base::Context& ctx);
  // Embeds again the documents that hold fewer vectors than their text has
  // passages, one at a time. One pass per process at a time: a call made
  // while one runs waits for it and returns. With fresh, the caller has just
  // replaced documents (dropping their vectors) and needs a pass that reads
  // the index after that: a running pass is then followed by one more before
  // the call returns. An index that does not exist yet has nothing to fill.
  Status BackfillMissingEmbeddings(const base::Context& ctx, bool fresh = false);

  // Starts the vector stage of an indexing job under ctx.
  std::shared_ptr<VectorStage> NewVectorStage(const base::Context& ctx);

  // Sends the documents of these files again, built from their rows as they
  // are now (so a write made meanwhile is never undone); files whose rows
  // went are left out, and none is sent when no row is left.
  Result<std::optional<meili::Task>> ResendDocuments(const base::Context& ctx, const std::vector<std::string>& ids);
  // A watch of this process's search engine's tasks, bounded by ctx.
  std::unique_ptr<TaskWatch> NewTaskWatch(const base::Context& ctx) const;

  // Runs fn on a background task of this service.
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }
  // Waits for the background tasks started so far.
  void WaitForTasks() { tasks_.Wait(); }

  // Replaces the resource-budget wait (tests and tools that run unthrottled).
  void SetBudgetWait(BudgetWait wait) { budget_wait_ = std::move(wait); }
  // Runs when an embedding back-fill call finds a pass running and starts
  // waiting for it (tests).
  void SetOnJoinedBackfill(std::function<void()> fn) { on_joined_backfill_ = std::move(fn); }

 private:
  // The flag of a running embedding back-fill: closed when it ends.
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool rerun = false;  // backfill_mu_: a fresh pass was asked for while this one ran
  };

  Status RunEmbeddingBackfill(const base::Context& ctx);
  // Follows a partial-document write (vectors) on `watch`: sent again once,
  // to the files that are still catalogued, when it fails.
  void WatchPartialWrite(TaskWatch& watch, const meili::Task& task, jsonobj::Value documents, std::string what);
  // The search documents of these files from their rows as they are now;
  // files without a row or whose location has gone are left out.
  Result<std::vector<jsonobj::Value>> DocumentsOf(const base::Context& ctx, const std::vector<std::string>& ids) const;
  // The documents (objects with an "id") whose files are still catalogued.
  Result<jsonobj::Value> StillCatalogued(const base::Context& ctx, const jsonobj::Value& documents) const;
  // Embeds one document's passages and writes its vectors; false when the
  // embedding server gave nothing.
  Result<bool> RefillDocument(const base::Context& ctx, TaskWatch& watch, const std::string& id,
                              const std::string& text);

  App* app_;
  logx::Logger log_{"IndexingService"};
  BudgetWait budget_wait_;
  std::function<void()> on_joined_backfill_;
  std::mutex backfill_mu_;
  std::shared_ptr<Flight> backfill_in_flight_;  // backfill_mu_
  std::unique_ptr<TaskWatch> writes_;           // deletions and vector writes
  TaskGroup tasks_{"IndexingService"};          // last: its destructor waits for running tasks
};

// The number of passage vectors a document read with retrieveVectors holds
// under _vectors.default (its "embeddings", or the list itself).
size_t StoredVectorCount(const jsonobj::Value& document);

}  // namespace nuvra::core
