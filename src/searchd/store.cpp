#include "searchd/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/uuid.h"

#include "searchd/document.h"
#include "searchd/fts.h"

namespace nuvra::searchd {

namespace {

constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS indexes(
  num INTEGER PRIMARY KEY,
  uid TEXT NOT NULL UNIQUE,
  primary_key TEXT,
  settings TEXT NOT NULL,
  fields TEXT NOT NULL DEFAULT '[]',
  distribution TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  created_by_task INTEGER);
)sql";

constexpr const char* kTaskSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks(
  uid INTEGER PRIMARY KEY,
  index_uid TEXT,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  details TEXT,
  error TEXT,
  options TEXT,
  payload BLOB,
  payload_file INTEGER NOT NULL DEFAULT 0,
  enqueued_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  duration TEXT);
CREATE INDEX IF NOT EXISTS tasks_status ON tasks(status, uid);
)sql";

}  // namespace

IndexTables IndexTables::For(int64_t num) {
  IndexTables t;
  t.num = num;
  t.docs = fmt::format("docs_{}", num);
  t.vecs = fmt::format("vecs_{}", num);
  t.fts = fmt::format("fts_{}", num);
  t.vocab = fmt::format("ftsvocab_{}", num);
  return t;
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> g(checkpoint_mu_);
    checkpointer_.request_stop();
  }
  checkpoint_cv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  // The writers' commit hooks point at this store.
  if (writer_.get()) sqlite3_wal_hook(writer_.get(), nullptr, nullptr);
  if (tasks_.get()) sqlite3_wal_hook(tasks_.get(), nullptr, nullptr);
}

int Store::OnCommit(void* self, sqlite3*, const char*, int) {
  auto* store = static_cast<Store*>(self);
  {
    std::lock_guard<std::mutex> g(store->checkpoint_mu_);
    store->wal_written_ = true;
  }
  store->checkpoint_cv_.notify_all();
  return SQLITE_OK;
}

void Store::StartCheckpointer() {
  // A commit on either writing connection marks the logs as holding pages to
  // copy; an idle server then has nothing to checkpoint and does not wake.
  sqlite3_wal_hook(writer_.get(), &Store::OnCommit, this);
  sqlite3_wal_hook(tasks_.get(), &Store::OnCommit, this);
  checkpointer_ = std::jthread([this](std::stop_token stop) {
    std::vector<std::unique_ptr<Db>> conns;
    for (const auto& f : {file_, tasks_file_}) {
      auto db = Db::Open(f.string());
      if (db) {
        // A connection learns that the file is in WAL mode, and opens the
        // log, only on its first read; until then a checkpoint copies nothing.
        (void)db->Exec("PRAGMA busy_timeout=1000; SELECT count(*) FROM sqlite_schema");
        conns.push_back(std::make_unique<Db>(std::move(*db)));
      }
    }
    while (!stop.stop_requested()) {
      {
        std::unique_lock<std::mutex> lock(checkpoint_mu_);
        checkpoint_cv_.wait(lock, [&] { return wal_written_ || stop.stop_requested(); });
        if (stop.stop_requested()) break;
        wal_written_ = false;
      }
      bool left = false;
      for (auto& c : conns) {
        int log = 0, done = 0;
        // Passive: never waits for the writer or the readers. The writer
        // starts the log over once everything in it has been copied.
        int rc = sqlite3_wal_checkpoint_v2(c->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
        // Pages a reader still needed (or a busy log) are copied next round.
        if (rc != SQLITE_OK || done < log) left = true;
      }
      std::unique_lock<std::mutex> lock(checkpoint_mu_);
      if (left) wal_written_ = true;
      // At most one checkpoint per half second, so a burst of commits is
      // copied in few passes.
      checkpoint_cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop.stop_requested(); });
    }
  });
}

Store::Reader::~Reader() {
  if (db_) store_->Return(std::move(db_));
}

Result<std::unique_ptr<Db>> Store::OpenConnection(const std::filesystem::path& file, bool writer) {
  auto db = Db::Open(file.string());
  if (!db) return Fail(db.error());
  auto p = std::make_unique<Db>(std::move(*db));
  // Pages of 16 KiB hold a document with its vectors without overflow
  // chains (the size applies when the file is created). The writer leaves
  // checkpoints to the checkpointer thread, so commits do not copy the log.
  const char* pragmas = writer ? "PRAGMA page_size=16384; PRAGMA busy_timeout=30000; PRAGMA journal_mode=WAL;"
                                 " PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; PRAGMA cache_size=-131072;"
                                 " PRAGMA wal_autocheckpoint=0; PRAGMA journal_size_limit=67108864;"
                               : "PRAGMA busy_timeout=30000; PRAGMA query_only=ON; PRAGMA mmap_size=1073741824;"
                                 " PRAGMA cache_size=-16384;";
  if (auto s = p->Exec(pragmas); !s) return Fail(s.error());
  if (auto s = RegisterFts(p->get()); !s) return Fail(s.error());
  return p;
}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::IO(fmt::format("cannot create the database directory {}: {}", dir.string(), ec.message())));
  ::chmod(dir.c_str(), 0700);
  std::unique_ptr<Store> s(new Store());
  s->file_ = dir / "search.sqlite3";
  auto w = s->OpenConnection(s->file_, true);
  if (!w) return Fail(w.error());
  s->writer_ = std::move(**w);
  ::chmod(s->file_.c_str(), 0600);
  if (auto st = s->writer_.Exec(kSchema); !st) return Fail(st.error());
  s->payloads_ = dir / "payloads";
  std::filesystem::create_directories(s->payloads_, ec);
  if (ec) return Fail(Error::IO(fmt::format("cannot create {}: {}", s->payloads_.string(), ec.message())));
  ::chmod(s->payloads_.c_str(), 0700);
  const auto tasks_file = dir / "tasks.sqlite3";
  s->tasks_file_ = tasks_file;
  auto t = s->OpenConnection(tasks_file, true);
  if (!t) return Fail(t.error());
  s->tasks_ = std::move(**t);
  ::chmod(tasks_file.c_str(), 0600);
  if (auto st = s->tasks_.Exec(kTaskSchema); !st) return Fail(st.error());
  auto ver = s->writer_.Prepare("SELECT value FROM meta WHERE key='schema'");
  if (!ver) return Fail(ver.error());
  auto row = ver->Step();
  if (!row) return Fail(row.error());
  if (*row) {
    if (ver->Text(0) != std::to_string(kSchemaVersion)) {
      return Fail(Error::Corruption(fmt::format("the database {} has schema version {}, this server reads {}",
                                                s->file_.string(), ver->Text(0), kSchemaVersion)));
    }
  } else {
    auto st = s->writer_.Exec(fmt::format("INSERT INTO meta(key, value) VALUES('schema', '{}')", kSchemaVersion));
    if (!st) return Fail(st.error());
  }
  s->StartCheckpointer();
  return s;
}

namespace {

Status SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::IO(fmt::format("open {}: {}", dir.string(), std::strerror(errno))));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Fail(Error::IO(fmt::format("fsync {}: {}", dir.string(), std::strerror(errno))));
  return {};
}

}  // namespace

Result<std::filesystem::path> Store::WriteIncomingPayload(std::string_view data) {
  auto path = payloads_ / ("incoming-" + base::NewUUID());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::IO(fmt::format("create {}: {}", path.string(), std::strerror(errno))));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(Error::IO(fmt::format("write {}: {}", path.string(), std::strerror(err))));
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::IO(fmt::format("flush {}: {}", path.string(), std::strerror(err))));
  }
  ::close(fd);
  return path;
}

Status Store::PlacePayload(const std::filesystem::path& incoming, int64_t uid) {
  auto target = payloads_ / std::to_string(uid);
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    return Fail(Error::IO(fmt::format("rename {}: {}", incoming.string(), std::strerror(errno))));
  }
  return SyncDir(payloads_);
}

Result<std::string> Store::ReadPayload(int64_t uid) const {
  auto path = payloads_ / std::to_string(uid);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return Fail(Error::IO("cannot read the payload of task " + std::to_string(uid)));
  std::string data(size, '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) {
    return Fail(Error::IO("cannot read the payload of task " + std::to_string(uid)));
  }
  return data;
}

void Store::RemovePayload(int64_t uid) {
  std::error_code ec;
  std::filesystem::remove(payloads_ / std::to_string(uid), ec);
}

void Store::RemoveStrayPayloads(const std::vector<int64_t>& enqueued) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(payloads_, ec)) {
    std::string name = entry.path().filename().string();
    bool keep = false;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int64_t uid = std::stoll(name);
      keep = std::find(enqueued.begin(), enqueued.end(), uid) != enqueued.end();
    }
    if (!keep) std::filesystem::remove(entry.path(), ec);
  }
}

Result<Store::Reader> Store::Read() {
  {
    std::lock_guard<std::mutex> g(pool_mu_);
    if (!pool_.empty()) {
      auto db = std::move(pool_.back());
      pool_.pop_back();
      return Reader(this, std::move(db));
    }
  }
  auto db = OpenConnection(file_, false);
  if (!db) return Fail(db.error());
  return Reader(this, std::move(*db));
}

void Store::Return(std::unique_ptr<Db> db) {
  std::lock_guard<std::mutex> g(pool_mu_);
  if (pool_.size() < 32) pool_.push_back(std::move(db));
}

Status Store::CreateIndexTables(const IndexTables& t) {
  std::string cols;
  for (size_t i = 0; i < kTextColumns; ++i) cols += fmt::format("c{}, ", i);
  std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {0}(docid INTEGER PRIMARY KEY, extid TEXT NOT NULL UNIQUE, body TEXT NOT NULL,"
      " facets TEXT NOT NULL DEFAULT '[]');"
      "CREATE TABLE IF NOT EXISTS {1}(docid INTEGER NOT NULL, embedder TEXT NOT NULL, count INTEGER NOT NULL,"
      " dims INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(docid, embedder)) WITHOUT ROWID;"
      "CREATE VIRTUAL TABLE IF NOT EXISTS {2} USING fts5({4}content='', tokenize='nuvra', detail=full);"
      "CREATE VIRTUAL TABLE IF NOT EXISTS {3} USING fts5vocab({2}, 'row');"
      // Merging fewer, larger segments while writing keeps ingestion fast;
      // the worker merges the rest when it is idle (MergeStep).
      "INSERT INTO {2}({2}, rank) VALUES('automerge', 16);"
      "INSERT INTO {2}({2}, rank) VALUES('pgsz', 16000);",
      t.docs, t.vecs, t.fts, t.vocab, cols);
  return writer_.Exec(sql);
}

Result<bool> Store::MergeStep(const IndexTables& t) {
  int before = sqlite3_total_changes(writer_.get());
  auto r = writer_.Exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES('merge', 256)", t.fts));
  if (!r) return Fail(r.error());
  return sqlite3_total_changes(writer_.get()) - before >= 2;
}

Status Store::DropIndexTables(const IndexTables& t) {
  writer_.ClearCache();
  return writer_.Exec(fmt::format("DROP TABLE IF EXISTS {3}; DROP TABLE IF EXISTS {2}; DROP TABLE IF EXISTS {1};"
                                  " DROP TABLE IF EXISTS {0};",
                                  t.docs, t.vecs, t.fts, t.vocab));
}

}  // namespace nuvra::searchd
