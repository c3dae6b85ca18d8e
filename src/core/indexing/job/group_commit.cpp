/*
 * Serializes per-file writes. Do queues a shared Request and blocks on its future; the loop thread
 * takes up to kMaxBatch requests per pass, and RunBatch runs them in one transaction and sets each
 * promise once. The destructor stops the loop and cancels whatever is still queued.
 */
#include "core/indexing/job/group_commit.h"

#include <future>

namespace nuvra::core::indexing {

struct GroupCommit::Request {
  WriteFn fn;
  std::promise<Status> done;
};

GroupCommit::GroupCommit(db::DB database) : db_(std::move(database)) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  room_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  // The loop returns at its next check of stopping_ without taking queued requests, so those
  // callers get Canceled here. A batch already running finishes before join returns.
  for (auto& r : reqs_) r->done.set_value(Fail(Error::Canceled()));
}

void GroupCommit::Start() {
  std::call_once(started_, [this] { loop_ = std::thread([this] { Loop(); }); });
}

Status GroupCommit::Do(const base::Context& ctx, WriteFn fn) {
  Start();
  auto req = std::make_shared<Request>();
  req->fn = std::move(fn);
  std::future<Status> result = req->done.get_future();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The request channel holds up to one batch; a caller waits for room.
    auto has_room = [this] { return stopping_ || reqs_.size() < kMaxBatch; };
    // ctx.Wait gives false when the context ends before room appears. The request was never
    // queued, so that write never runs.
    if (!has_room() && !ctx.Wait(lock, room_cv_, has_room)) return Fail(ctx.Err());
    if (stopping_) return Fail(Error::Canceled());
    reqs_.push_back(req);
  }
  cv_.notify_one();
  // Once taken, the write runs whatever happens to the caller's context.
  return result.get();
}

void GroupCommit::Loop() {
  for (;;) {
    std::vector<std::shared_ptr<Request>> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !reqs_.empty(); });
      if (stopping_) return;
      while (!reqs_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(reqs_.front()));
        reqs_.pop_front();
      }
    }
    room_cv_.notify_all();
    RunBatch(batch);
  }
}

void GroupCommit::RunBatch(std::vector<std::shared_ptr<Request>>& batch) {
  std::vector<Status> results(batch.size());
  // The background context keeps one caller's cancellation from aborting a batch that holds other
  // callers' writes.
  Status tx = db_.Tx(base::Context::Background(), [&](db::Tx& t) -> Status {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Every savepoint is named f. Each is released before the next one starts, so the names
      // never nest, and rolling back undoes only this write.
      auto sp = t.Exec("SAVEPOINT f");
      if (!sp) {
        results[i] = Fail(sp.error());
        continue;
      }
      Status r;
      try {
        r = batch[i]->fn(t);
      } catch (const std::exception& e) {
        r = Fail(Error(std::string("write step faulted: ") + e.what()));
      }
      if (!r) (void)t.Exec("ROLLBACK TO f");
      (void)t.Exec("RELEASE f");
      results[i] = std::move(r);
    }
    return {};
  });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->done.set_value(tx ? std::move(results[i]) : Status(Fail(tx.error())));
  }
}

}  // namespace nuvra::core::indexing
