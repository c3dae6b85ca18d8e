// DB: the SQLite database of one process, with its connection pool.
//
// Both backend processes open the same file once at start with Open, which
// also brings the schema up to date, and keep the handle for their life.
// Reads use Query, QueryRow and QueryEach; every write goes through Exec,
// Affected or Tx so that the write counter (write_counter.h) sees it.
//
// Statements are plain texts with positional "?" arguments (IN lists are
// built with Placeholders and Args from helpers.h). Every transaction begins
// IMMEDIATE, taking the write lock at once. A write that finds the lock held
// by another connection or process waits up to 10 s, then fails with
// SQLite's busy error, returned unchanged.
//
// Connections: a pool of at most eight (pool.h says why), each lent for one
// call; a DataVersionReader has its own. Every call finishes its statement
// before it returns, so no call holds a connection after it returns. Avoid
// nesting pool use: a QueryEach callback or a Tx function that calls the DB
// again takes a second connection while holding one (see pool.h).
//
// DB is a cheap handle: copies share the same pool. All operations are
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "db/data_version.h"
#include "db/migrate.h"
#include "db/tx.h"
#include "db/value.h"

namespace nuvra::db {

class DB {
 public:
  DB() = default;  // an empty handle; Open makes real ones

  // The path Open received.
  const std::string& Path() const;

  // Runs one statement on its own (it commits by itself); counts it as a
  // write after it succeeded.
  Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, const Params& args = {}) const;
  // Exec, then the number of rows changed.
  Result<int64_t> Affected(const base::Context& ctx, std::string_view sql, const Params& args = {}) const;
  // Runs fn inside one IMMEDIATE transaction. fn's error rolls back and is
  // returned unchanged; otherwise the transaction commits, and only after a
  // successful commit do its counting statements reach the write counter.
  Status Tx(const base::Context& ctx, const std::function<Status(db::Tx&)>& fn) const;

  Result<std::vector<Row>> Query(const base::Context& ctx, std::string_view sql, const Params& args = {}) const;
  // The first row; an error that IsNotFound when there is none.
  Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const Params& args = {}) const;
  // Hands each row to fn while the statement runs; fn's error stops the run
  // and is returned. fn must not use the DB (the statement holds a connection).
  Status QueryEach(const base::Context& ctx, std::string_view sql, const Params& args,
                   const std::function<Status(const Row&)>& fn) const;

  // A reader on a connection of its own (not one of the pool's).
  Result<DataVersionReader> NewDataVersionReader(const base::Context& ctx) const;

  // Closes the pool: idle connections at once, the others when their
  // operations end. Later operations fail.
  void Close() const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend Result<DB> Open(const std::string& path, const std::vector<Migration>& migrations);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Opens (creating when missing) the database at path and applies the pending
// migrations of the backend's list. A missing folder is created with its
// parents, private to the user (0700); a new database file is private (0600).
// Errors: the folder's, the connection check's, or "migrations: " and the
// runner's error.
Result<DB> Open(const std::string& path);
// The same with another migration list (tests, tools).
Result<DB> Open(const std::string& path, const std::vector<Migration>& migrations);

}  // namespace nuvra::db
