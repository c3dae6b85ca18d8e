#include "helpers/resource_budget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "config/env.h"
#include "helpers/process_role.h"
#include "jsutil/text.h"

namespace nuvra::helpers {
namespace {

using namespace std::chrono_literals;

constexpr double kDefaultShare = 0.015;
constexpr double kDefaultBoostShare = 0.05;
constexpr double kBaseIORate = 67108864.0;  // 64 MiB/s at the default share
constexpr double kMinSleepSeconds = 0.25;
constexpr double kMaxSleepSeconds = 10;
constexpr double kCreditSeconds = 4;  // the credit holds at most this much allowance
constexpr auto kIdleAfter = 180s;
constexpr double kIdleOthersBelow = 0.2;
constexpr double kFocusReserve = 0.2;

double Seconds(SystemProbe::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds as a clock duration, bounded so the conversion cannot overflow.
SystemProbe::Clock::duration FromSeconds(double s) {
  s = std::clamp(s, 0.0, 86400.0);
  return std::chrono::duration_cast<SystemProbe::Clock::duration>(std::chrono::duration<double>(s));
}

ShareValue ParseOptionalShare(const std::string& text, ShareValue unset) {
  return text.empty() ? unset : ParseShare(text);
}

}  // namespace

ShareValue ParseShare(std::string_view text) {
  std::string t = jsutil::ASCIILower(jsutil::TrimASCIISpace(text));
  if (t.empty()) return {true, kDefaultShare};
  if (t == "0" || t == "off" || t == "none" || t == "false") return {false, 0};
  bool percent = t.back() == '%';
  if (percent) t.pop_back();
  std::string_view num = t;
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  bool parsed = !num.empty() && num.front() != '+' && ec == std::errc() && ptr == num.data() + num.size();
  // A share that is not a finite positive number would stop all pacing.
  if (!parsed || !std::isfinite(value) || value <= 0) return {true, kDefaultShare};
  if (percent || value > 1) value /= 100;
  return {true, value};
}

BudgetSettings BudgetSettings::FromStartup() {
  BudgetSettings s;
  s.share = config::StartupGet("NUVRA_RESOURCE_BUDGET");
  s.idle_share = config::StartupGet("NUVRA_IDLE_BUDGET");
  s.active_share = config::StartupGet("NUVRA_ACTIVE_BUDGET");
  s.max_share = config::StartupGet("NUVRA_MAX_BUDGET");
  s.assume_active = config::StartupGet("NUVRA_ASSUME_ACTIVE") == "1";
  s.is_worker = IsIndexingWorker();
  return s;
}

ResourceBudget::ResourceBudget(const BudgetSettings& settings, SystemProbe& probe)
    : probe_(probe),
      share_(ParseShare(settings.share).value),
      enabled_(ParseShare(settings.share).valid),
      is_worker_(settings.is_worker),
      cores_(std::max(1, probe.LogicalCores())),
      io_rate_(kBaseIORate * share_ / kDefaultShare),
      io_burst_(io_rate_) {
  ShareValue idle = ParseOptionalShare(settings.idle_share, {true, kDefaultBoostShare});
  boost_share_ = idle.value;
  boost_on_ = idle.valid && share_ < idle.value;
  if (ShareValue v = ParseOptionalShare(settings.active_share, {}); v.valid) active_share_ = v.value;
  if (ShareValue v = ParseOptionalShare(settings.max_share, {}); v.valid) max_share_ = v.value;
  app_active_ = settings.assume_active;
}

double ResourceBudget::EffectiveLocked() const {
  double e = share_;
  if (boosted_) e = std::max(e, std::min(boost_share_, max_share_));
  if (app_active_) {
    // In front, work may use what other programs leave, less a fifth of the machine.
    double focused = std::min(1.0, std::max(active_share_, 1 - others_load_ - kFocusReserve));
    e = std::max(e, focused);
  }
  return e;
}

bool ResourceBudget::FastPathLocked(Clock::time_point now) const {
  return sampled_ && now - last_at_ < sample_gap_ && credit_ >= 0;
}

bool ResourceBudget::Fast() {
  std::lock_guard lock(mu_);
  return boosted_ || app_active_;
}

void ResourceBudget::OnBoostChange(BoostChange fn) {
  std::lock_guard lock(mu_);
  boost_change_ = std::move(fn);
}

ResourceBudget::TreeSample ResourceBudget::TreeCPU() {
  auto list = probe_.Processes();
  if (!list) return {Seconds(probe_.OwnCPUTime()), -1};
  if (root_ == 0) {
    int own = probe_.OwnPID();
    root_ = own;
    if (is_worker_) {
      auto self = std::find_if(list->begin(), list->end(), [own](const ProcessCPU& p) { return p.PID == own; });
      if (self != list->end() && self->PPID > 0) root_ = self->PPID;
    }
  }
  std::unordered_set<int> tree = CollectTree(*list, root_);
  tree_pids_.clear();
  TreeSample out;
  std::unordered_map<int, double> others_now;
  for (const ProcessCPU& p : *list) {
    if (tree.contains(p.PID)) {
      tree_pids_.push_back(p.PID);
      // Children already waited for keep counting: a tool that ran between
      // two samples has used the tree's share too.
      out.own += (p.CPUMs + p.ChildrenMs) / 1000;
    } else {
      const double cpu = p.CPUMs / 1000;
      out.others += cpu;
      const auto last = others_by_pid_.find(p.PID);
      // A process not seen last time started since (an id used again by a
      // newer process counts from zero).
      out.others_since += last == others_by_pid_.end() ? cpu : std::max(0.0, cpu - last->second);
      others_now.emplace(p.PID, cpu);
    }
  }
  others_by_pid_ = std::move(others_now);
  return out;
}

bool ResourceBudget::StartOrMeasureOthersLocked(Clock::time_point now, const TreeSample& m, double& dt) {
  if (!sampled_) {
    sampled_ = true;
    last_cpu_ = m.own;
    last_at_ = now;
    credit_ = kCreditSeconds * share_ * cores_;  // the base share, not the effective one
    return true;
  }
  dt = Seconds(now - last_at_);
  if (m.others >= 0 && dt > 0) {
    others_load_ = m.others_since / dt / cores_;
  } else if (m.others < 0) {
    others_load_ = 1;  // without a process list other programs count as busy
  }
  return false;
}

std::optional<bool> ResourceBudget::IdleOnMains(Clock::time_point now) {
  if (!boost_on_ || (boost_at_ && now - *boost_at_ < boost_check_gap_)) return std::nullopt;
  boost_at_ = now;
  IdleTime idle = probe_.UserIdle();
  bool mains = probe_.OnACPower();
  if (config::Get("NUVRA_ASSUME_IDLE") == "1") {
    idle = IdleTime{kIdleAfter, true};
    mains = true;
  }
  return mains && idle.known && idle.idle >= kIdleAfter;
}

ResourceBudget::SampleEffects ResourceBudget::SettleLocked(Clock::time_point now, const TreeSample& m, double dt,
                                                           std::optional<bool> idle_on_mains) {
  SampleEffects fx;
  if (idle_on_mains) {
    const bool idle = *idle_on_mains && others_load_ < kIdleOthersBelow;
    if (idle != boosted_) {
      boosted_ = idle;
      fx.apply_qos = true;
      if (boosted_ && credit_ < 0) credit_ = 0;  // entering the boost forgives a debt
      if (boost_change_) {
        fx.notify = boost_change_;
        fx.fast = idle;  // the idle state alone, whether or not the app is in front
        fx.share = EffectiveLocked();
      }
    }
  }
  if ((boosted_ || app_active_) && (!qos_fast_ || qos_pids_ != tree_pids_.size())) fx.apply_qos = true;
  const double e = EffectiveLocked();
  credit_ += dt * e * cores_ - std::max(0.0, m.own - last_cpu_);
  credit_ = std::min(credit_, kCreditSeconds * e * cores_);
  last_cpu_ = m.own;
  last_at_ = now;
  return fx;
}

void ResourceBudget::Sample() {
  const Clock::time_point now = probe_.Now();
  const TreeSample m = TreeCPU();
  double dt = 0;
  {
    std::lock_guard lock(mu_);
    if (StartOrMeasureOthersLocked(now, m, dt)) return;
  }
  // The idle and power sources are read outside the field lock.
  const std::optional<bool> idle_on_mains = IdleOnMains(now);
  SampleEffects fx;
  {
    std::lock_guard lock(mu_);
    fx = SettleLocked(now, m, dt, idle_on_mains);
  }
  if (fx.apply_qos) ApplyQoS();
  if (fx.notify) probe_.RunDetached([fx] { fx.notify(fx.fast, fx.share); });
}

void ResourceBudget::ApplyQoS() {
  bool fast;
  {
    std::lock_guard lock(mu_);
    fast = boosted_ || app_active_;
  }
  // The processes of the tree keep their priority; only the threads that
  // follow the budget change theirs.
  {
    std::lock_guard lock(followers_mu_);
    for (const auto& [id, fn] : followers_) fn(fast);
  }
  std::lock_guard lock(mu_);
  qos_fast_ = fast;
  qos_pids_ = tree_pids_.size();
}

int ResourceBudget::AddPriorityFollower(std::function<void(bool fast)> fn) {
  std::lock_guard lock(followers_mu_);
  followers_.emplace_back(++next_follower_, std::move(fn));
  return next_follower_;
}

void ResourceBudget::RemovePriorityFollower(int id) {
  std::lock_guard lock(followers_mu_);
  std::erase_if(followers_, [id](const auto& f) { return f.first == id; });
}

void ResourceBudget::SetAppActive(bool active) {
  BoostChange notify;
  bool fast;
  double share;
  {
    std::lock_guard lock(mu_);
    if (active == app_active_) return;
    app_active_ = active;
    notify = boost_change_;
    fast = active || boosted_;
    share = EffectiveLocked();
  }
  {
    // ApplyQoS reads the state afresh, so racing calls end in the latest one.
    std::lock_guard sample_lock(sample_mu_);
    ApplyQoS();
  }
  if (notify) probe_.RunDetached([notify, fast, share] { notify(fast, share); });
}

int ResourceBudget::Concurrency(int n) {
  if (!enabled_) return n;
  double c;
  {
    std::lock_guard lock(mu_);
    c = std::trunc(EffectiveLocked() * cores_);
  }
  return std::max(1, static_cast<int>(std::min(static_cast<double>(n), c)));
}

ResourceBudget::Clock::duration ResourceBudget::Wait(const base::Context& ctx) {
  if (!enabled_) return Clock::duration::zero();
  {
    const Clock::time_point now = probe_.Now();
    std::lock_guard lock(mu_);
    if (FastPathLocked(now)) return Clock::duration::zero();
  }
  std::unique_lock sample_lock(sample_mu_);
  {
    // Another caller may have measured while this one waited for the lock.
    const Clock::time_point now = probe_.Now();
    std::lock_guard lock(mu_);
    if (FastPathLocked(now)) return Clock::duration::zero();
  }
  Sample();
  const Clock::time_point start = probe_.Now();
  while (true) {
    double sleep_s;
    {
      std::lock_guard lock(mu_);
      if (credit_ >= 0) break;
      sleep_s = std::clamp(-credit_ / (EffectiveLocked() * cores_), kMinSleepSeconds, kMaxSleepSeconds);
    }
    sample_lock.unlock();
    const bool alive = probe_.Sleep(ctx, FromSeconds(sleep_s));
    sample_lock.lock();
    if (!alive) break;
    Sample();
  }
  const Clock::duration d = probe_.Now() - start;
  std::lock_guard lock(mu_);
  waited_ += d;
  return d;
}

void ResourceBudget::TakeIO(int64_t n) {
  if (!enabled_ || n <= 0 || !is_worker_) return;
  const Clock::time_point now = probe_.Now();
  double c;
  double rate;
  {
    std::lock_guard lock(mu_);
    if (!io_at_) {
      io_at_ = now;
      io_credit_ = io_burst_;
    }
    rate = io_rate_ * EffectiveLocked() / share_;
    // The bucket holds at most one second of the current rate.
    c = std::min(rate, io_credit_ + Seconds(now - *io_at_) * rate) - static_cast<double>(n);
    io_at_ = now;
    io_credit_ = c;
  }
  if (c < 0 && rate > 0 && std::isfinite(rate)) probe_.SleepUninterruptible(FromSeconds(-c / rate));
}

void ResourceBudget::Pace(int64_t n) { TakeIO(n); }

ResourceBudget::ReadFn ResourceBudget::Reader(ReadFn reader) {
  if (!enabled_ || !is_worker_) return reader;
  return [this, reader = std::move(reader)](std::span<char> buffer) -> Result<size_t> {
    Result<size_t> r = reader(buffer);
    if (r && *r > 0) TakeIO(static_cast<int64_t>(*r));
    return r;
  };
}

std::function<void(size_t)> ResourceBudget::Pacer() {
  if (!enabled_ || !is_worker_) return {};
  return [this](size_t n) {
    TakeIO(static_cast<int64_t>(std::min<size_t>(n, std::numeric_limits<int64_t>::max())));
  };
}

int ResourceBudget::HelperThreads() const {
  if (enabled_) return 1;
  return std::clamp(static_cast<int>(cores_) / 4, 1, 2);
}

BudgetStats ResourceBudget::Stats() {
  std::lock_guard sample_lock(sample_mu_);
  std::lock_guard lock(mu_);
  BudgetStats s;
  s.effective_share = EffectiveLocked();
  s.credit = credit_;
  s.others_load = others_load_;
  s.tree_cpu_seconds = last_cpu_;
  s.sampled = sampled_;
  s.boosted = boosted_;
  s.app_active = app_active_;
  s.tree_processes = tree_pids_.size();
  s.waited = waited_;
  return s;
}

ResourceBudget& ProcessBudget() {
  // Never destroyed: detached notification tasks may still reach it at exit.
  static ResourceBudget* budget = new ResourceBudget(BudgetSettings::FromStartup());
  return *budget;
}

int HelperThreadBudget() { return ProcessBudget().HelperThreads(); }

}  // namespace nuvra::helpers
