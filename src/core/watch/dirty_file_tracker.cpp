/*
 * Implements the tracker's debounce. RecordChange adds an item to its location and moves the quiet
 * deadline on. The timer thread, or RunDue when the owner supplies a clock, finds the locations
 * past either deadline. Flush takes such a location's list out under mu_ and hands it to the queue
 * with the lock released.
 */
#include "core/watch/dirty_file_tracker.h"

#include <algorithm>

#include "config/env.h"
#include "core/app.h"
#include "core/queue/local_queue.h"

namespace nuvra::core {

namespace {

// Read once, when the one-argument constructor builds the tracker.
DirtyFileTracker::Options OptionsFromEnvironment() {
  DirtyFileTracker::Options o;
  o.idle = std::chrono::milliseconds(config::Int("INDEXING_IDLE_MS", DirtyFileTracker::kDefaultIdle.count()));
  o.max_wait =
      std::chrono::milliseconds(config::Int("INDEXING_MAX_WAIT_MS", DirtyFileTracker::kDefaultMaxWait.count()));
  // Zero or a negative value means the default.
  if (o.idle.count() <= 0) o.idle = DirtyFileTracker::kDefaultIdle;
  if (o.max_wait.count() <= 0) o.max_wait = DirtyFileTracker::kDefaultMaxWait;
  return o;
}

}  // namespace

DirtyFileTracker::DirtyFileTracker(App* app) : DirtyFileTracker(app, OptionsFromEnvironment()) {}

DirtyFileTracker::DirtyFileTracker(App* app, Options options)
    : app_(app),
      idle_(options.idle),
      max_wait_(options.max_wait),
      clock_(std::move(options.clock)),
      enqueue_(std::move(options.enqueue)) {}

DirtyFileTracker::~DirtyFileTracker() { Stop(); }

void DirtyFileTracker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A Stop reached on the timer thread itself must not join that thread, since a thread cannot
  // join itself.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

void DirtyFileTracker::RecordChange(const std::string& location_id, const std::string& item) {
  {
    std::lock_guard lock(mu_);
    // After Stop, changes are dropped and no timer thread is started again.
    if (stopping_) return;
    const TimePoint now = Now();
    auto [it, fresh] = dirty_.try_emplace(location_id);
    Pending& p = it->second;
    // seen drops repeats while list keeps first-seen order: recording a, b, a gives [a, b].
    if (p.seen.insert(item).second) p.list.push_back(item);
    p.idle_at = now + idle_;
    // Only a new pending set gets a cap. With a 2-minute quiet period and a 20-minute cap, a
    // change every minute from 0 keeps pushing idle_at on, but cap_at stays at 20, so the flush
    // comes then.
    if (fresh) p.cap_at = now + max_wait_;
    // The thread is started lazily and only once; with a clock of the owner's it is never started.
    if (!clock_ && !timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  }
  // Wakes the timer so it recomputes its earliest deadline from the new idle_at.
  cv_.notify_all();
}

std::vector<std::string> DirtyFileTracker::DueLocked(TimePoint now) const {
  std::vector<std::string> due;
  for (const auto& [id, p] : dirty_) {
    // Either deadline alone makes a location due.
    if (p.idle_at <= now || p.cap_at <= now) due.push_back(id);
  }
  return due;
}

void DirtyFileTracker::RunDue() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    due = DueLocked(Now());
  }
  for (const std::string& id : due) Flush(id);
}

void DirtyFileTracker::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (dirty_.empty()) {
      cv_.wait(lock);
      continue;
    }
    TimePoint next = TimePoint::max();
    // Sleeps until the earliest deadline of any location; a new change wakes it early through cv_.
    for (const auto& [id, p] : dirty_) next = std::min({next, p.idle_at, p.cap_at});
    if (Now() < next) {
      cv_.wait_until(lock, next);
      continue;
    }
    const std::vector<std::string> due = DueLocked(Now());
    // Flush takes mu_ itself and may wait on the queue, so the lock is released around it.
    lock.unlock();
    for (const std::string& id : due) Flush(id);
    lock.lock();
  }
}

std::vector<std::string> DirtyFileTracker::PendingItems(const std::string& location_id) {
  std::lock_guard lock(mu_);
  auto it = dirty_.find(location_id);
  return it == dirty_.end() ? std::vector<std::string>{} : it->second.list;
}

void DirtyFileTracker::Flush(const std::string& location_id) {
  std::vector<std::string> items;
  {
    std::lock_guard lock(mu_);
    auto it = dirty_.find(location_id);
    if (it == dirty_.end()) return;
    // The entry is erased before queuing, so a change recorded meanwhile starts a new set with its
    // own fresh cap.
    items = std::move(it->second.list);
    dirty_.erase(it);
  }
  if (items.empty()) return;
  log_.Log("Flushing {} dirty file(s) for location {}", items.size(), location_id);
  const base::Context ctx = app_ ? app_->ctx : base::Context::Background();
  // An injected enqueue comes first, then the app's queue; with neither, the error is only logged.
  Result<std::string> queued =
      enqueue_ ? enqueue_(ctx, location_id, "incremental", items, false)
      : app_ && app_->queue ? app_->queue->Enqueue(ctx, location_id, "incremental", items, false)
                            : Result<std::string>(std::unexpected(Error("the task queue is not available")));
  if (!queued) log_.Warn("Failed to enqueue incremental index for {}: {}", location_id, queued.error().message());
}

}  // namespace nuvra::core
