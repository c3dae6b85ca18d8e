#include "db/data_version.h"

#include <mutex>

#include "db/conn.h"
#include "db/pool.h"

namespace nuvra::db {

struct DataVersionReader::State {
  std::mutex mu;
  std::unique_ptr<Conn> conn;
};

Result<DataVersionReader> DataVersionReader::Make(Pool& pool, const base::Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The number is the connection's own, so every read must be made on the
  // same one; the pool's stay free for the process's calls.
  auto conn = Conn::Open(pool.path());
  if (!conn) return Fail(conn.error());
  DataVersionReader reader;
  reader.state_ = std::make_shared<State>();
  reader.state_->conn = std::move(*conn);
  return reader;
}

Result<int64_t> DataVersionReader::Read() const {
  if (!state_) return Fail("db: empty data-version reader");
  std::lock_guard<std::mutex> g(state_->mu);
  auto row = state_->conn->QueryRow(nullptr, "PRAGMA data_version", {});
  if (!row) return Fail(row.error());
  int64_t version = 0;
  if (auto st = row->Scan(&version); !st) return Fail(st.error());
  return version;
}

}  // namespace nuvra::db
