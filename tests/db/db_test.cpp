#include "db/db.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <thread>

#include "db/helpers.h"
#include "db/pool.h"
#include "db_test_util.h"
#include "testutil/testutil.h"

namespace nuvra::db {
namespace {

using base::Context;
using testing::PythonLockHolder;
using testing::QueryInt;
using testing::Spawned;
using testing::Sqlite3;

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

int64_t Count(const DB& db, const std::string& sql) { return QueryInt(db, sql); }

TEST(Open, MakesPrivateFolderAndFile) {
  testutil::TempDir dir;
  auto path = dir.path() / "a" / "b" / "nuvra.sqlite";
  auto db = Open(path.string());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->Path(), path.string());
  EXPECT_EQ(ModeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO team_state (key, value) VALUES ('k', 'v')"));
  // The write-ahead log and its index take the database file's mode.
  EXPECT_EQ(ModeOf(path.string() + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(path.string() + "-shm"), 0600u);
}

TEST(Open, NarrowsAnExistingReadableFile) {
  testutil::TempDir dir;
  auto path = dir.path() / "old.sqlite";
  Sqlite3(path, "CREATE TABLE t (x)");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto db = Open(path.string());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(Open, FailsOnAFileThatIsNotADatabase) {
  testutil::TempDir dir;
  auto path = dir.Write("junk.sqlite", std::string(4096, 'x'));
  auto db = Open(path.string());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("file is not a database"), std::string::npos) << db.error().message();
}

TEST(Open, FailsWhenTheFolderCannotBeMade) {
  testutil::TempDir dir;
  auto blocker = dir.Write("file", "x");
  auto db = Open((blocker / "sub" / "db.sqlite").string());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("mkdir"), std::string::npos) << db.error().message();
}

TEST(Open, AppliesTheConnectionSettings) {
  testutil::TempDir dir;
  auto db = Open((dir.path() / "s.sqlite").string());
  ASSERT_TRUE(db);
  auto ctx = Context::Background();
  auto text = [&](const char* sql) {
    auto row = db->QueryRow(ctx, sql);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
    std::string s;
    if (row) {
      EXPECT_TRUE(row->Scan(&s));
    }
    return s;
  };
  EXPECT_EQ(text("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text("PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("PRAGMA synchronous"), "1");  // NORMAL
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "t.sqlite";
    auto opened = Open(path_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
  }
  testutil::TempDir dir_;
  std::filesystem::path path_;
  DB db_;
  Context ctx_ = Context::Background();
};

TEST_F(DBTest, ExecReportsChangesAndRowId) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n INTEGER PRIMARY KEY, s TEXT, b BLOB)"));
  auto r = db_.Exec(ctx_, "INSERT INTO t (s, b) VALUES (?, ?)", {"one", Blob{std::string("\0x", 2)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO t (s, b) VALUES (?, ?)", {nullptr, Blob{}}));
  auto rows = db_.Query(ctx_, "SELECT n, s, b, typeof(b) FROM t ORDER BY n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][2], Value(Blob{std::string("\0x", 2)}));
  EXPECT_TRUE((*rows)[1][1].is_null());
  EXPECT_EQ((*rows)[1][3], Value("blob"));  // an empty blob stays a blob, not NULL
  EXPECT_EQ((*rows)[0].ColumnName(1), "s");
}

TEST_F(DBTest, StatementErrors) {
  struct Case {
    const char* sql;
    Params args;
    const char* message;
  };
  const Case cases[] = {
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT ?", {}, "db: expected 1 arguments, got 0"},
      {"SELECT 1", {1}, "db: expected 0 arguments, got 1"},
      {"SELECT 1; SELECT 2", {}, "db: more than one statement in one call"},
      {"   ", {}, "db: empty statement"},
      {"SELECT * FROM nowhere", {}, "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    auto r = db_.Exec(ctx_, c.sql, c.args);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
  }
  // A trailing semicolon or comment is one statement.
  EXPECT_TRUE(db_.Exec(ctx_, "SELECT 1;"));
  EXPECT_TRUE(db_.Exec(ctx_, "SELECT 1; -- done"));
}

TEST_F(DBTest, QueryRowFindsNothing) {
  auto row = db_.QueryRow(ctx_, "SELECT id FROM users WHERE id = ?", {"nobody"});
  ASSERT_FALSE(row);
  EXPECT_TRUE(IsNotFound(row.error()));
  EXPECT_FALSE(IsNotFound(Error("other")));
  EXPECT_TRUE(IsNotFound(Error::Wrap(row.error(), "find user")));
}

TEST_F(DBTest, QueryEachStopsAtTheCallbacksError) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO t VALUES (?)", {i}));
  int seen = 0;
  auto st = db_.QueryEach(ctx_, "SELECT n FROM t ORDER BY n", {}, [&](const Row& row) -> Status {
    int64_t n = 0;
    if (auto s = row.Scan(&n); !s) return s;
    if (++seen == 3) return Fail("enough");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(seen, 3);
  // The statement was finished: a write on the same connection succeeds.
  EXPECT_TRUE(db_.Exec(ctx_, "INSERT INTO t VALUES (9)"));
}

TEST_F(DBTest, TxSeesItsOwnWritesAndCommits) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  auto st = db_.Tx(ctx_, [](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (1)"); !r) return Fail(r.error());
    auto row = tx.QueryRow("SELECT count(*) FROM t");
    if (!row) return Fail(row.error());
    int64_t n = 0;
    if (auto s = row->Scan(&n); !s) return s;
    EXPECT_EQ(n, 1);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM t"), 1);
}

TEST_F(DBTest, TxRollsBackWhenTheFunctionThrows) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  EXPECT_THROW((void)db_.Tx(ctx_, [](Tx& tx) -> Status {
    (void)tx.Exec("INSERT INTO t VALUES (1)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM t"), 0);
  // No transaction (and no write lock) was left behind on the connection.
  EXPECT_TRUE(db_.Tx(ctx_, [](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (2)"); !r) return Fail(r.error());
    return {};
  }));
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM t"), 1);
}

TEST_F(DBTest, TxBeginsImmediately) {
  // A transaction that only reads still takes the write lock at its start:
  // another process cannot write meanwhile.
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  std::string other;
  auto st = db_.Tx(ctx_, [&](Tx& tx) -> Status {
    (void)tx.QueryRow("SELECT 1");
    auto r = testutil::RunProcess({"/usr/bin/sqlite3", "-cmd", ".timeout 0", path_.string(), "INSERT INTO t VALUES (1)"});
    other = r.err;
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_NE(other.find("database is locked"), std::string::npos) << other;
}

TEST_F(DBTest, ClosedHandleFails) {
  DB copy = db_;
  db_.Close();
  auto r = copy.Exec(ctx_, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "db: database is closed");
  DB empty;
  EXPECT_FALSE(empty.Exec(ctx_, "SELECT 1"));
}

// ---- data version ----

TEST_F(DBTest, DataVersionSeesOtherCommitsOnly) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  auto reader = db_.NewDataVersionReader(ctx_);
  ASSERT_TRUE(reader) << reader.error().message();
  auto read = [&] {
    auto v = reader->Read();
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : -1;
  };
  int64_t v1 = read();
  EXPECT_EQ(read(), v1);  // nothing happened
  // Another process only reading changes nothing.
  Sqlite3(path_, "SELECT count(*) FROM t");
  EXPECT_EQ(read(), v1);
  // Another process committing changes the number.
  Sqlite3(path_, "INSERT INTO t VALUES (1)");
  int64_t v2 = read();
  EXPECT_NE(v2, v1);
  EXPECT_EQ(read(), v2);
  // A commit on another connection of this process changes it too.
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO t VALUES (2)"));
  int64_t v3 = read();
  EXPECT_NE(v3, v2);
  // A rolled-back transaction is no commit.
  (void)db_.Tx(ctx_, [](Tx& tx) -> Status {
    (void)tx.Exec("INSERT INTO t VALUES (3)");
    return Fail("undo");
  });
  EXPECT_EQ(read(), v3);
}

// ---- the write lock of another process ----

TEST_F(DBTest, WriteWaitsForAnotherProcesssLock) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (who TEXT)"));
  Spawned holder(PythonLockHolder(path_, {"INSERT INTO t VALUES ('holder')"}));
  ASSERT_EQ(holder.ReadLine(), "locked");
  // This insert can only run once the holder committed: it records how many
  // rows it saw, which proves the order without measuring time.
  auto r = db_.Exec(ctx_, "INSERT INTO t SELECT 'after ' || count(*) FROM t");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(holder.Wait(), 0);
  auto rows = db_.Query(ctx_, "SELECT who FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0], Value("holder"));
  EXPECT_EQ((*rows)[1][0], Value("after 1"));
}

TEST_F(DBTest, TxWaitsForAnotherProcesssLock) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (who TEXT)"));
  Spawned holder(PythonLockHolder(path_, {"INSERT INTO t VALUES ('holder')"}));
  ASSERT_EQ(holder.ReadLine(), "locked");
  auto st = db_.Tx(ctx_, [](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t SELECT 'after ' || count(*) FROM t"); !r) return Fail(r.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM t WHERE who = 'after 1'"), 1);
}

// ---- the pool ----

// Holds `n` of the pool's connections, each on a thread of its own parked
// inside a row loop, until released.
class Holders {
 public:
  Holders(const DB& db, const Context& ctx, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, db = &db, ctx = &ctx] {
        (void)db->QueryEach(*ctx, "SELECT 1", {}, [&](const Row&) -> Status {
          std::unique_lock<std::mutex> lock(mu_);
          ++inside_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return release_; });
          return {};
        });
      });
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inside_ == n; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      release_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~Holders() { Release(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool release_ = false;
  std::vector<std::thread> threads_;
};

// Nests row loops `depth` deep on this thread; each level holds one more
// connection. The innermost call's result is returned.
Status Nest(const DB& db, const Context& ctx, int depth) {
  if (depth == 0) {
    auto row = db.QueryRow(ctx, "SELECT 1");
    if (!row) return Fail(row.error());
    return {};
  }
  Status inner;
  Status outer = db.QueryEach(ctx, "SELECT 1", {}, [&](const Row&) -> Status {
    inner = Nest(db, ctx, depth - 1);
    return {};
  });
  if (!outer) return outer;
  return inner;
}

TEST_F(DBTest, DataVersionReadersTakeNoPooledConnection) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  // More readers than the pool has connections: none of them is the pool's.
  std::vector<DataVersionReader> readers;
  for (int i = 0; i < Pool::kMaxOpen + 2; ++i) {
    auto r = db_.NewDataVersionReader(ctx_);
    ASSERT_TRUE(r) << r.error().message();
    readers.push_back(*r);
  }
  // Every pooled connection is still there for the calls, also nested ones.
  EXPECT_TRUE(Nest(db_, ctx_, Pool::kMaxOpen - 1)) << "the whole pool is free";
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO t VALUES (1)"));
  // And each reader still sees the commit of another connection.
  auto before = readers.front().Read();
  ASSERT_TRUE(before);
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO t VALUES (2)"));
  auto after = readers.front().Read();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
}

TEST_F(DBTest, AThreadHoldingEveryConnectionFailsInsteadOfWaitingOnItself) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  // All but one held: the innermost call gets the last one.
  EXPECT_TRUE(Nest(db_, ctx_, Pool::kMaxOpen - 1));
  // All held by this thread: the next request can never be served.
  Status st = Nest(db_, ctx_, Pool::kMaxOpen);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no connection can become free"), std::string::npos) << st.error().message();
  // Everything works again afterwards.
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM t"), 0);
}

// Returns once the thread has come to rest on a futex: the pool's wait for a
// free connection, its next stop.
void WaitsOnAFutex(pid_t tid) {
  EXPECT_TRUE(testutil::PollUntil([&] {
    const auto call = testutil::BlockedCall(::getpid(), tid);
    return call && call->call == SYS_futex;
  }));
}

TEST_F(DBTest, BusyPoolWaitsForARelease) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  // Other threads hold all but one connection; one more holds the last
  // inside a transaction until told to finish. This thread's request waits
  // for it instead of failing.
  Holders others(db_, ctx_, Pool::kMaxOpen - 1);
  std::atomic<bool> inside{false}, release{false};
  std::thread holder([&] {
    (void)db_.Tx(ctx_, [&](Tx& tx) -> Status {
      (void)tx.Exec("INSERT INTO t VALUES (1)");
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread releaser([&, waiter = static_cast<pid_t>(::syscall(SYS_gettid))] {
    WaitsOnAFutex(waiter);
    release = true;
  });
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM t"), 1);  // ran after the commit
  holder.join();
  releaser.join();
}

TEST_F(DBTest, WaitingEndsWithTheContext) {
  Holders all(db_, ctx_, Pool::kMaxOpen);
  auto ctx = ctx_.WithCancel();
  std::thread canceller([&, waiter = static_cast<pid_t>(::syscall(SYS_gettid))] {
    WaitsOnAFutex(waiter);
    ctx.Cancel();
  });
  auto r = db_.QueryRow(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled));
  canceller.join();
  all.Release();
  EXPECT_TRUE(db_.QueryRow(ctx_, "SELECT 1"));
}

TEST_F(DBTest, CancelledContextInterruptsALongQuery) {
  auto ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // Counts to a billion: far longer than the test waits.
  auto r = db_.QueryRow(ctx,
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
                        "SELECT count(*) FROM c");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled)) << r.error().message();
  EXPECT_TRUE(db_.QueryRow(ctx_, "SELECT 1"));
}

TEST_F(DBTest, ConcurrentWritersShareThePool) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (n)"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (i % 2) {
          EXPECT_TRUE(db_.Exec(ctx_, "INSERT INTO t VALUES (?)", {t * 100 + i}));
        } else {
          EXPECT_TRUE(db_.Tx(ctx_, [&](Tx& tx) -> Status {
            if (auto r = tx.Exec("INSERT INTO t VALUES (?)", {t * 100 + i}); !r) return Fail(r.error());
            return {};
          }));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM t"), 400);
}

}  // namespace
}  // namespace nuvra::db
