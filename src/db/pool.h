// The connection pool of one DB handle (internal to db/).
//
// Every connection is lent for one call (a statement, a row loop or a
// transaction) and comes back when the call returns: no service keeps one.
// (A data-version reader has a connection of its own, outside the pool.)
//
// Size: at most kMaxOpen connections, of which up to kMaxIdle stay open
// between uses. Both processes use the same size, set by the api process,
// the busier one: the front end asks about six channels at once when it
// opens (files, counts, locations, jobs, settings, log), and a few
// background loops (pollers, change watching, the experimental indexes, a
// back-fill) read beside them, each one call at a time. The worker needs
// fewer at a time: the group committer's transaction, a progress write, the
// job's own statements, the queue and the chunk-sketch back-fill. SQLite's
// write-ahead log lets every reader run at once but only one writer, so
// connections beyond the readers' number would only queue on the write
// lock; idle ones beyond four would only hold page cache.
//
// Taking a connection waits, with the caller's context, until one is free:
// failing at once would turn a busy moment into an error. Waiting is only
// unsafe when it can never end: a thread that already holds every
// connection (a query inside a Tx inside a row loop...) and asks for one
// more would wait on itself forever. That request fails at once with an
// error; otherwise the request waits until a connection is released, the
// pool is closed, or the context ends. Every statement is finalised inside
// the call that ran it, so no cursor holds a connection between calls.
//
// Thread-safe. A Lease must be released (destroyed) on the thread that took
// it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "db/conn.h"

namespace nuvra::db {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr int kMaxOpen = 8;
  static constexpr int kMaxIdle = 4;

  // Exclusive use of one connection until destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    Conn& conn() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
    void Release();

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  static std::shared_ptr<Pool> Make(std::string path);

  // A connection for the length of one operation.
  Result<Lease> Acquire(const base::Context& ctx);

  // Closes the idle connections; the others close when they come back.
  void Close();

  const std::string& path() const { return path_; }

 private:
  explicit Pool(std::string path) : path_(std::move(path)) {}
  void Give(std::unique_ptr<Conn> conn);
  int HeldByThisThread() const;
  void AddHeldByThisThread(int delta) const;

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // open or being opened, in use or idle
  bool closed_ = false;
};

}  // namespace nuvra::db
