// DirtyFileTracker: collects the changed paths (local folders) or file ids
// (cloud drives) of each location and, once the location has been quiet for
// the quiet period, or at the latest the maximum wait after its first
// pending change, queues them as one "incremental" task.
//
// Fed in the api process by the change watcher's file-system events and by
// the cloud polls and push notifications; made in every process by the
// container. The quiet period and the maximum wait come from
// INDEXING_IDLE_MS (default 2 minutes) and INDEXING_MAX_WAIT_MS (default 20
// minutes), read once when the tracker is made.
//
// Timers: with the default clock one timer thread, started at the first
// change, flushes the locations that are due. A tracker made with a clock of
// its own has no thread: its owner calls RunDue after moving that clock on
// (tests).
//
// Thread-safety: every operation may run on any thread. mu_ guards the
// pending sets and deadlines; the queue is called with it released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

class DirtyFileTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The queue's Enqueue (location id, mode, items, force).
  using EnqueueFn = std::function<Result<std::string>(const base::Context& ctx, const std::string& location_id,
                                                      std::string_view mode, const std::vector<std::string>& items,
                                                      bool force)>;

  static constexpr std::chrono::milliseconds kDefaultIdle{120'000};
  static constexpr std::chrono::milliseconds kDefaultMaxWait{1'200'000};

  struct Options {
    std::chrono::milliseconds idle = kDefaultIdle;
    std::chrono::milliseconds max_wait = kDefaultMaxWait;
    // Empty: the steady clock and the tracker's own timer thread.
    Clock clock;
    // Empty: app->queue.
    EnqueueFn enqueue;
  };

  // The settings from the environment, the steady clock, app->queue.
  explicit DirtyFileTracker(App* app);
  DirtyFileTracker(App* app, Options options);
  ~DirtyFileTracker();
  DirtyFileTracker(const DirtyFileTracker&) = delete;
  DirtyFileTracker& operator=(const DirtyFileTracker&) = delete;

  // Adds the item to the location's pending set (once, in first-seen order)
  // and starts its quiet period again; the first pending item also starts
  // the maximum wait, which later changes do not move.
  void RecordChange(const std::string& location_id, const std::string& item);

  // Queues the location's pending items as one incremental task and forgets
  // them (also when queuing fails: the periodic rescans cover them).
  void Flush(const std::string& location_id);

  // Flushes every location whose quiet period or maximum wait has run out.
  void RunDue();

  // Ends the timer thread; pending items stay unqueued (shutdown).
  void Stop();

  // The location's pending items in first-seen order.
  std::vector<std::string> PendingItems(const std::string& location_id);

  std::chrono::milliseconds idle() const { return idle_; }
  std::chrono::milliseconds max_wait() const { return max_wait_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Pending {
    std::vector<std::string> list;
    std::set<std::string> seen;
    TimePoint idle_at{};
    TimePoint cap_at{};
  };

  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  std::vector<std::string> DueLocked(TimePoint now) const;
  void TimerLoop();

  App* app_;
  logx::Logger log_{"DirtyFileTracker"};
  std::chrono::milliseconds idle_;
  std::chrono::milliseconds max_wait_;
  Clock clock_;
  EnqueueFn enqueue_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> dirty_;
  bool stopping_ = false;
  std::thread timer_;  // started at the first change when clock_ is empty
};

}  // namespace nuvra::core
