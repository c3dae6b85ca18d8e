#include "db/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nuvra::db {

namespace {

// Connections each thread holds, per pool: what lets Take see that waiting
// could only wait on the asking thread itself.
thread_local std::vector<std::pair<const Pool*, int>> t_held;

}  // namespace

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Pool::Lease::~Lease() { Release(); }

void Pool::Lease::Release() {
  if (conn_ && pool_) pool_->Give(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Make(std::string path) { return std::shared_ptr<Pool>(new Pool(std::move(path))); }

int Pool::HeldByThisThread() const {
  for (const auto& [pool, n] : t_held) {
    if (pool == this) return n;
  }
  return 0;
}

void Pool::AddHeldByThisThread(int delta) const {
  for (auto it = t_held.begin(); it != t_held.end(); ++it) {
    if (it->first == this) {
      it->second += delta;
      if (it->second <= 0) t_held.erase(it);
      return;
    }
  }
  if (delta > 0) t_held.emplace_back(this, delta);
}

Result<Pool::Lease> Pool::Acquire(const base::Context& ctx) {
  std::unique_ptr<Conn> conn;
  std::unique_lock<std::mutex> lk(mu_);
  const int held = HeldByThisThread();
  for (;;) {
    if (closed_) return Fail("db: database is closed");
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      break;
    }
    if (open_ < kMaxOpen) {
      ++open_;
      lk.unlock();
      auto opened = Conn::Open(path_);
      lk.lock();
      if (!opened) {
        --open_;
        cv_.notify_all();
        return Fail(opened.error());
      }
      conn = std::move(*opened);
      break;
    }
    if (held >= kMaxOpen) {
      return Fail(fmt::format("db: no connection can become free: all {} are held by this thread", held));
    }
    if (ctx.Done()) return Fail(ctx.Err());
    ctx.Wait(lk, cv_, [&] { return closed_ || !idle_.empty() || open_ < kMaxOpen; });
    if (ctx.Done() && !closed_ && idle_.empty() && open_ >= kMaxOpen) return Fail(ctx.Err());
  }
  lk.unlock();
  AddHeldByThisThread(1);
  return Lease(shared_from_this(), std::move(conn));
}

void Pool::Give(std::unique_ptr<Conn> conn) {
  // Never hand on a connection inside a transaction: its lock would outlive
  // the work that took it.
  if (conn->InTransaction()) (void)conn->Exec(nullptr, "ROLLBACK");
  AddHeldByThisThread(-1);
  std::unique_ptr<Conn> to_close;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || static_cast<int>(idle_.size()) >= kMaxIdle) {
      --open_;
      to_close = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_all();
  // Closing may checkpoint the log: done outside the lock.
  to_close.reset();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    to_close.swap(idle_);
    open_ -= static_cast<int>(to_close.size());
  }
  cv_.notify_all();
}

}  // namespace nuvra::db
