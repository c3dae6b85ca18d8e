#include "core/queue/pending_auto_index.h"

namespace nuvra::core {

PendingAutoIndex::~PendingAutoIndex() { Close(); }

void PendingAutoIndex::Schedule(const std::string& location_id, std::chrono::milliseconds delay, Action action) {
  auto due = std::chrono::steady_clock::now() + delay;
  auto timer = std::make_shared<Timer>();
  timer->delay = delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    auto [it, inserted] = timers_.try_emplace(location_id, timer);
    if (!inserted) {
      it->second->cancelled = true;
      it->second = timer;
    }
    // Go under the lock: Close (which waits for the tasks) cannot have begun.
    tasks_.Go([this, location_id, timer, due, action = std::move(action)] { Run(location_id, timer, due, action); });
  }
  cv_.notify_all();
}

void PendingAutoIndex::Run(const std::string& location_id, const std::shared_ptr<Timer>& timer,
                           std::chrono::steady_clock::time_point due, const Action& action) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_until(lock, due, [&timer] { return timer->cancelled; })) return;
    auto it = timers_.find(location_id);
    if (it != timers_.end() && it->second == timer) timers_.erase(it);
  }
  if (action) action();
}

void PendingAutoIndex::Cancel(const std::string& location_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timers_.find(location_id);
    if (it == timers_.end()) return;
    it->second->cancelled = true;
    timers_.erase(it);
  }
  cv_.notify_all();
}

std::optional<std::chrono::milliseconds> PendingAutoIndex::PendingDelay(const std::string& location_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timers_.find(location_id);
  if (it == timers_.end()) return std::nullopt;
  return it->second->delay;
}

void PendingAutoIndex::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& [id, timer] : timers_) timer->cancelled = true;
    timers_.clear();
  }
  cv_.notify_all();
  tasks_.Wait();
}

}  // namespace nuvra::core
