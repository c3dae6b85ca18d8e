#include "base/watchdog.h"

namespace nuvra::base {

Watchdog::Watchdog(const Context& ctx, Context::Clock::time_point deadline, std::function<void()> action)
    : action_(std::move(action)), registration_(ctx.OnDone([this] { Fire(); })) {
  thread_ = std::thread([this, deadline] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return disarmed_; })) {
      lock.unlock();
      Fire();
    }
  });
}

void Watchdog::Disarm() {
  {
    std::lock_guard lock(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Fire() {
  std::lock_guard lock(mu_);
  if (disarmed_ || fired_) return;
  fired_ = true;
  action_();
}

}  // namespace nuvra::base
