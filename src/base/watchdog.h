// Watchdog: runs an action once when a deadline passes or a context ends,
// unless disarmed first. Used to break a blocking library call (shutting its
// socket down) that has no deadline of its own.
//
// Thread-safe. Disarm (also run by the destructor) waits for the timing
// thread; after it returns the action does not start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace nuvra::base {

class Watchdog {
 public:
  Watchdog(const Context& ctx, Context::Clock::time_point deadline, std::function<void()> action);
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Disarm();
  // Whether the action has run.
  bool fired() const { return fired_.load(); }

 private:
  void Fire();

  std::function<void()> action_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
  // Last, so that it is made after and removed before the state Fire uses.
  Context::Registration registration_;
};

}  // namespace nuvra::base
