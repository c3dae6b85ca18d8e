// Engine: the search server behind its HTTP front. It owns the database,
// the in-memory state of every index and the one task worker.
//
// Writes are tasks: Enqueue stores a task durably and returns its summary;
// the worker thread takes tasks strictly in uid order and applies each in
// one database transaction that also records the task as succeeded, so a
// task that says succeeded survives a crash, and a failed task changes
// nothing. Reads (search, documents, settings, stats, tasks) run on the
// calling thread against the last committed state.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "jsonobj/value.h"
#include "logx/logger.h"
#include "searchd/api_error.h"
#include "searchd/index_state.h"
#include "searchd/store.h"
#include "searchd/tasks.h"

namespace nuvra::searchd {

// Query parameters of GET /indexes/{uid}/documents.
struct DocumentsQuery {
  std::optional<std::string> fields;  // comma-separated
  std::optional<std::string> limit, offset, retrieve_vectors;
};

class Engine {
 public:
  // indexing_threads: threads that read a document batch (0: one per
  // processor, at most 8).
  static Result<std::unique_ptr<Engine>> Open(const std::filesystem::path& db_path,
                                              logx::Logger log = logx::Logger("SearchEngine"),
                                              int indexing_threads = 0);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the task worker (tasks left enqueued by an earlier run go first).
  void Start();
  // Stops the worker after the task in progress.
  void Stop();

  // Writes. Each answers the 202 summary of the new task, or a synchronous
  // error (bad body, bad uid).
  ApiResult<std::string> CreateIndex(const jsonobj::Value& body);
  ApiResult<std::string> AddDocuments(const std::string& index_uid, std::string body, bool replace,
                                      std::optional<std::string> primary_key);
  ApiResult<std::string> DeleteDocument(const std::string& index_uid, const std::string& id);
  ApiResult<std::string> DeleteDocuments(const std::string& index_uid, const jsonobj::Value& ids);
  ApiResult<std::string> UpdateSettings(const std::string& index_uid, const jsonobj::Value& body);
  ApiResult<std::string> UpdateEmbedders(const std::string& index_uid, const jsonobj::Value& body);

  // Reads.
  ApiResult<std::string> GetTask(std::string_view uid_text) const;
  ApiResult<std::string> GetIndex(const std::string& index_uid) const;
  ApiResult<std::string> GetSettings(const std::string& index_uid) const;
  ApiResult<std::string> GetEmbedders(const std::string& index_uid) const;
  ApiResult<std::string> GetStats(const std::string& index_uid) const;
  ApiResult<std::string> GetDocuments(const std::string& index_uid, const DocumentsQuery& q) const;
  ApiResult<std::string> FetchDocuments(const std::string& index_uid, const jsonobj::Value& body) const;
  ApiResult<std::string> Search(const std::string& index_uid, const jsonobj::Value& body) const;

  // True when no task is enqueued or processing.
  bool Idle() const;

  // A check run before each task is applied; an error it returns fails the
  // task as one of the engine's own would. Set before Start. The server
  // itself sets none; test builds use it to fail chosen tasks on purpose.
  using TaskCheck = std::function<std::optional<ApiError>(const TaskRecord&)>;
  void SetTaskCheck(TaskCheck check) { task_check_ = std::move(check); }

 private:
  friend class TaskRunner;

  Engine(std::unique_ptr<Store> store, logx::Logger log);
  Status LoadCatalog();
  ApiResult<std::string> Enqueue(TaskRecord task, std::string payload);
  void WorkerLoop(std::stop_token stop);
  bool RunNextTask();
  // Merges word-index segments while no task waits; false when nothing was
  // left to merge.
  bool MergeIdle();
  std::shared_ptr<const IndexState> FindIndex(const std::string& uid) const;

  logx::Logger log_;
  std::unique_ptr<Store> store_;

  mutable std::shared_mutex state_mu_;
  std::map<std::string, std::shared_ptr<IndexState>> indexes_;

  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  int64_t pending_ = 0;  // enqueued, not yet finished
  std::atomic<int64_t> processing_{-1};       // first task of the batch in progress
  std::atomic<int64_t> processing_last_{-1};  // its last task
  int single_steps_ = 0;  // tasks to run alone after a batch failed (worker only)
  std::set<std::string> merge_done_;  // indexes with nothing left to merge (worker only)
  int indexing_threads_ = 1;
  TaskCheck task_check_;  // worker only, after Start
  std::jthread worker_;
};

// Checks an index uid: 1 to 400 of letters, digits, "-" and "_".
bool ValidIndexUid(std::string_view uid);

}  // namespace nuvra::searchd
