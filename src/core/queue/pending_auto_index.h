// PendingAutoIndex: delayed actions, at most one per storage location. Its
// user is the first full scan of a new OneDrive location, queued 45 s after
// the connection unless a reindex, a folder choice or the location's removal
// cancels it first.
//
// Runs in the api process. Thread-safe: one mutex guards the timer map; an
// action runs on its timer's own task, outside the lock. The destructor (and
// Close) cancels the pending timers and waits for actions already running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/task_group.h"

namespace nuvra::core {

class PendingAutoIndex {
 public:
  using Action = std::function<void()>;

  PendingAutoIndex() = default;
  ~PendingAutoIndex();
  PendingAutoIndex(const PendingAutoIndex&) = delete;
  PendingAutoIndex& operator=(const PendingAutoIndex&) = delete;

  // Runs action after delay, replacing any timer pending for the location.
  // Ignored after Close.
  void Schedule(const std::string& location_id, std::chrono::milliseconds delay, Action action);
  // Stops and forgets the location's timer, if any. An action that has
  // already started is not affected.
  void Cancel(const std::string& location_id);
  // Cancels every pending timer and waits for running actions (shutdown).
  void Close();
  // The delay the location's pending timer was scheduled with; none when no
  // timer waits (never scheduled, cancelled, or already run).
  std::optional<std::chrono::milliseconds> PendingDelay(const std::string& location_id) const;

 private:
  struct Timer {
    std::chrono::milliseconds delay{0};
    bool cancelled = false;  // guarded by mu_
  };

  void Run(const std::string& location_id, const std::shared_ptr<Timer>& timer,
           std::chrono::steady_clock::time_point due, const Action& action);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Timer>> timers_;
  bool closed_ = false;

  TaskGroup tasks_{"PendingAutoIndex"};  // last member: its destructor waits for the timers
};

}  // namespace nuvra::core
