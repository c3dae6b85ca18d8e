#include "core/indexing/task_watch.h"

namespace nuvra::core {

// The polling thread starts here, on the creator's thread, never lazily from
// a caller: a worker's file thread may run at idle priority and could not
// hand the class back.
TaskWatch::TaskWatch(base::Context ctx, WaitFn wait, logx::Logger log)
    : ctx_(std::move(ctx)), wait_(std::move(wait)), log_(std::move(log)), thread_([this] { Loop(); }) {}

TaskWatch::~TaskWatch() {
  Drain();
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TaskWatch::Watch(const meili::Task& task, Write write) {
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(Item{task, std::move(write), false});
  }
  cv_.notify_all();
}

void TaskWatch::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // The loop gives up on a cancelled context by itself; waiting for it to
  // empty the queue keeps the callbacks from outliving this call.
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void TaskWatch::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Settle(item);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void TaskWatch::Settle(Item& item) {
  const Write& w = item.write;
  if (ctx_.Done()) return;  // nothing more is learnt; the start-up repair covers it
  auto ended = wait_(ctx_, item.task);
  if (!ended) {
    if (!ctx_.Done()) {
      log_.Warn("Could not learn whether the search index applied {} (task {}): {}", w.what, item.task.ID(),
                ended.error().Text());
    }
    return;
  }
  if (ended->status == "succeeded") {
    if (w.on_applied) w.on_applied();
    return;
  }
  const std::string error = ended->error && !ended->error->message.empty() ? ended->error->message : ended->status;
  auto lost = [&](const std::string& why) {
    log_.Error("The search index lost {}: {}", w.what, why);
    if (w.on_lost) w.on_lost(why);
  };
  if (item.second || !w.resend) {
    lost(error);
    return;
  }
  log_.Warn("The search index failed to apply {} (task {}): {}; sending it again", w.what, ended->ID(), error);
  auto again = w.resend(ctx_);
  if (!again) {
    lost(again.error().message());
    return;
  }
  if (!*again) return;  // nothing left to send
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_front(Item{**again, item.write, true});
}

}  // namespace nuvra::core
