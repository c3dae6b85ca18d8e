// DataVersionReader: SQLite's data version, read on a connection of its own.
//
// The number changes whenever any other connection, of this process or of
// another one, has committed since the previous read; the reader's own
// connection never writes, so it never moves the number itself. Caches key
// themselves on it together with WriteVersion().
//
// A reader has a connection of its own beside the pool, with its settings,
// closed with the last copy: no pooled connection is kept. Copies share it.
// Read is thread-safe (calls are serialised on the connection).
#pragma once

#include <cstdint>
#include <memory>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::db {

class Pool;

class DataVersionReader {
 public:
  DataVersionReader() = default;

  // Runs "PRAGMA data_version" on the reader's connection.
  Result<int64_t> Read() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class DB;
  struct State;
  static Result<DataVersionReader> Make(Pool& pool, const base::Context& ctx);

  std::shared_ptr<State> state_;
};

}  // namespace nuvra::db
