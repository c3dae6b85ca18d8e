// GroupCommit: the worker's single queue of per-file row writes.
//
// Concurrent file workers hand their write functions to Do; one loop thread
// takes a request (waiting as long as needed), then every further request
// that is ready, up to 256 in all, and runs the batch in one transaction,
// each write under its own savepoint so that one failing file does not undo
// the others. Each caller receives its own write's result, or the
// transaction's error when beginning or committing it failed.
//
// Thread-safety: Do may be called from any thread. The loop starts with the
// first request and ends when the object is destroyed (pending callers then
// receive an error).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "apperr/error.h"
#include "base/context.h"
#include "db/db.h"

namespace nuvra::core::indexing {

class GroupCommit {
 public:
  using WriteFn = std::function<Status(db::Tx& tx)>;
  static constexpr std::size_t kMaxBatch = 256;

  explicit GroupCommit(db::DB database);
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues the write and waits for its result. When the queue is full and
  // the context ends before the request is taken, the context's error.
  Status Do(const base::Context& ctx, WriteFn fn);
  // Starts the writer thread unless it runs (Do starts it otherwise). A new
  // thread takes its starter's priority: the job starts the writer itself so
  // that it never inherits a file thread's background class.
  void Start();

 private:
  struct Request;
  void Loop();
  void RunBatch(std::vector<std::shared_ptr<Request>>& batch);

  db::DB db_;
  std::mutex mu_;
  std::condition_variable cv_;       // the loop waits for requests here
  std::condition_variable room_cv_;  // callers wait for room here
  std::deque<std::shared_ptr<Request>> reqs_;
  bool stopping_ = false;
  std::once_flag started_;
  std::thread loop_;
};

}  // namespace nuvra::core::indexing
