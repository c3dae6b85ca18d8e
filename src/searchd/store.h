// Store: the search server's SQLite databases under --db-path: the index
// database (indexes, and per index its documents, vectors and FTS5 word
// index) with one writing connection and a pool of reading ones, and the
// task database (the queue), kept apart so that accepting a task never waits
// for the task being applied.
//
// Both run in WAL mode with full synchronisation, so a committed transaction
// survives a crash of the process or of the machine.
//
// Thread-safety: the index writer is used by one thread at a time, under
// write_mutex(); the task connection under tasks_mutex(); readers are
// borrowed from the pool by any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "searchd/sqlite.h"

namespace nuvra::searchd {

// Table names of one index, from its internal number.
struct IndexTables {
  int64_t num = 0;
  std::string docs, vecs, fts, vocab;
  static IndexTables For(int64_t num);
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir);
  ~Store();

  std::mutex& write_mutex() { return write_mu_; }
  Db& writer() { return writer_; }
  std::mutex& tasks_mutex() { return tasks_mu_; }
  Db& tasks() { return tasks_; }

  // A reading connection, returned to the pool when the handle goes.
  class Reader {
   public:
    Reader(Store* s, std::unique_ptr<Db> db) : store_(s), db_(std::move(db)) {}
    Reader(Reader&&) = default;
    ~Reader();
    Db& db() { return *db_; }

   private:
    Store* store_;
    std::unique_ptr<Db> db_;
  };
  Result<Reader> Read();

  // Creates or drops the tables of an index (on the writing connection,
  // inside the caller's transaction).
  Status CreateIndexTables(const IndexTables& t);
  Status DropIndexTables(const IndexTables& t);
  // One bounded step of merging an index's word-index segments (on the
  // writing connection, in its own transaction); true when it did work.
  Result<bool> MergeStep(const IndexTables& t);

  const std::filesystem::path& file() const { return file_; }

  // Large task payloads live in files of their own (a task row names its
  // payload file by the task uid). A payload is first written and flushed
  // under a temporary name, then moved into place when the task is numbered.
  Result<std::filesystem::path> WriteIncomingPayload(std::string_view data);
  Status PlacePayload(const std::filesystem::path& incoming, int64_t uid);
  Result<std::string> ReadPayload(int64_t uid) const;
  void RemovePayload(int64_t uid);
  // Removes payload files that no enqueued task names.
  void RemoveStrayPayloads(const std::vector<int64_t>& enqueued);

 private:
  Store() = default;
  Result<std::unique_ptr<Db>> OpenConnection(const std::filesystem::path& file, bool writer);
  void Return(std::unique_ptr<Db> db);

  void StartCheckpointer();
  // sqlite3_wal_hook callback of the writing connections.
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);

  std::filesystem::path file_;
  std::filesystem::path tasks_file_;
  std::filesystem::path payloads_;
  std::mutex checkpoint_mu_;
  std::condition_variable_any checkpoint_cv_;
  bool wal_written_ = true;  // under checkpoint_mu_; true at start for a log left by a previous run
  std::jthread checkpointer_;
  std::mutex write_mu_;
  Db writer_;
  std::mutex tasks_mu_;
  Db tasks_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Db>> pool_;
};

}  // namespace nuvra::searchd
