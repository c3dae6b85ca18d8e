#include "core/indexing/task_watch.h"

namespace nuvra::core {

// The polling thread starts here, on the creator's thread, never lazily from
// a caller: a worker's file thread may run at idle priority and could not
// hand the class back.
TaskWatch::TaskWatch(base::Context ctx, WaitFn wait, logx::Logger log)
    : ctx_(ctx.WithCancel()), wait_(std::move(wait)), log_(std::move(log)), thread_([this] { Loop(); }) {}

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

size_t TaskWatch::DrainWithin(std::chrono::steady_clock::duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  const auto idle = [this] { return queue_.empty() && !busy_; };
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_until(lock, until, idle)) {
    // Ending the context ends the wait in progress, and the loop then passes
    // over what is left without asking the engine.
    lock.unlock();
    ctx_.Cancel();
    lock.lock();
    cv_.wait(lock, idle);
  }
  return unknown_;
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
    const bool learnt = Settle(item);
    lock.lock();
    if (!learnt) ++unknown_;
    busy_ = false;
    cv_.notify_all();
  }
}

bool TaskWatch::Settle(Item& item) {
  const Write& w = item.write;
  if (ctx_.Done()) return false;  // nothing more is learnt; the start-up repair covers it
  auto ended = wait_(ctx_, item.task);
  if (!ended) {
    if (!ctx_.Done()) {
      log_.Warn("Could not learn whether the search index applied {} (task {}): {}", w.what, item.task.ID(),
                ended.error().Text());
    }
    return false;
  }
  if (ended->status == "succeeded") {
    if (w.on_applied) w.on_applied();
    return true;
  }
  const std::string error = ended->error && !ended->error->message.empty() ? ended->error->message : ended->status;
  auto lost = [&](const std::string& why) {
    log_.Error("The search index lost {}: {}", w.what, why);
    if (w.on_lost) w.on_lost(why);
  };
  if (item.second || !w.resend) {
    lost(error);
    return true;
  }
  log_.Warn("The search index failed to apply {} (task {}): {}; sending it again", w.what, ended->ID(), error);
  auto again = w.resend(ctx_);
  if (!again) {
    lost(again.error().message());
    return true;
  }
  if (!*again) return true;  // nothing left to send
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_front(Item{**again, item.write, true});
  return true;
}

}  // namespace nuvra::core
