// ResourceBudget: holds the backend's background work to a share of the
// machine. The whole process tree (the api process, its worker, managed
// servers and tools) gets a share of the processors, 1.5 % by default, raised
// while the computer is idle on mains power and while the app is in front.
// Work calls Wait before each unit and sleeps while the tree has used more
// processor time than its share allows; pools ask Concurrency how many units
// may run at once. In the indexing worker the budget also paces disk reads
// (Pace, Reader). One instance per process: ProcessBudget().
//
// Thread-safety: every method may be called from any thread. Measurements (the
// process list, the idle and power checks, priority changes) run under a
// sampling lock; the fields live under a second lock that is held only for
// arithmetic, so the fast path of Wait and Concurrency never waits on a
// measurement and never reads /proc. Sleeps hold neither lock. The boost
// notification runs on a task of its own, never under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "helpers/system_probe.h"

namespace nuvra::helpers {

// A share of the machine read from a setting: 0.015 is 1.5 %.
struct ShareValue {
  bool valid = false;
  double value = 0;
};

// "" gives (valid, 0.015); "0", "off", "none", "false" give (not valid, 0); a
// trailing "%" or a value above 1 is a percentage; a number that does not
// parse, is not finite, or is 0 or less gives (valid, 0.015).
ShareValue ParseShare(std::string_view text);

// The settings of a budget, as the process was started.
struct BudgetSettings {
  std::string share{};         // NUVRA_RESOURCE_BUDGET
  std::string idle_share{};    // NUVRA_IDLE_BUDGET
  std::string active_share{};  // NUVRA_ACTIVE_BUDGET
  std::string max_share{};     // NUVRA_MAX_BUDGET
  bool assume_active = false;  // NUVRA_ASSUME_ACTIVE is "1"
  bool is_worker = false;      // IS_INDEXING_WORKER is "true"

  // Read from the environment the process was started with, before ".env".
  static BudgetSettings FromStartup();
};

// A snapshot of a budget's state, for logs and tests.
struct BudgetStats {
  double effective_share = 0;
  double credit = 0;          // processor-seconds; negative is over budget
  double others_load = 0;     // other programs, fraction of the machine
  double tree_cpu_seconds = 0;  // the tree's processor time at the last sample
  bool sampled = false;
  bool boosted = false;
  bool app_active = false;
  size_t tree_processes = 0;
  std::chrono::steady_clock::duration waited{0};
};

class ResourceBudget {
 public:
  using Clock = SystemProbe::Clock;
  // Told (fast, effective share) when the budget changes speed.
  using BoostChange = std::function<void(bool fast, double share)>;
  // A reader: fills up to buffer.size() bytes, returns the count (0 at the end).
  using ReadFn = std::function<Result<size_t>(std::span<char>)>;

  explicit ResourceBudget(const BudgetSettings& settings, SystemProbe& probe = LinuxProbe());
  ResourceBudget(const ResourceBudget&) = delete;
  ResourceBudget& operator=(const ResourceBudget&) = delete;

  bool Enabled() const { return enabled_; }
  double Share() const { return share_; }
  double Cores() const { return cores_; }
  // Base disk-read rate in bytes per second.
  double IORate() const { return io_rate_; }

  // Idle-boosted or app in front.
  bool Fast();
  // The app window came to the front or left it ("app.activity").
  void SetAppActive(bool active);
  // Replaces the notification of speed changes.
  void OnBoostChange(BoostChange fn);
  // Adds a follower of the budget's priority state, told (fast) whenever the
  // state is applied (it may repeat a value); the indexing worker's file
  // threads follow it. Called under the sampling lock: it must only record
  // the value and wake its own threads. Returns an id for
  // RemovePriorityFollower.
  int AddPriorityFollower(std::function<void(bool fast)> fn);
  void RemovePriorityFollower(int id);

  // How many units of a pool of n may run now (at least 1).
  int Concurrency(int n);
  // Sleeps while the tree is over budget (in steps of 250 ms to 10 s); returns
  // the time spent after the first measurement. A cancelled context ends the
  // sleep early; the call still returns normally.
  Clock::duration Wait(const base::Context& ctx);

  // Charges n bytes to the disk-read bucket and sleeps off a deficit (not
  // cancellable). Only in the indexing worker with the budget on.
  void Pace(int64_t n);
  // In the worker with the budget on, a reader whose reads are charged with
  // Pace; otherwise the reader itself. The budget must outlive the result.
  ReadFn Reader(ReadFn reader);
  // The same charge as a pacer function for hashing's readers; empty when
  // reads are not paced in this process.
  std::function<void(size_t)> Pacer();

  // Threads for a managed server: 1 with the budget on, else cores / 4 in 1..2.
  int HelperThreads() const;

  BudgetStats Stats();

 private:
  struct TreeSample {
    double own = 0;     // processor seconds of the tree
    double others = 0;  // of everything else; negative without a process list
    // What everything else used since the last sample, process by process:
    // a program that ended meanwhile takes nothing away (summing totals
    // would subtract its whole life and read a busy machine as idle).
    double others_since = 0;
  };

  // What a sample leaves to do once the field lock is released.
  struct SampleEffects {
    bool apply_qos = false;
    BoostChange notify;
    bool fast = false;
    double share = 0;
  };

  double EffectiveLocked() const;
  bool FastPathLocked(Clock::time_point now) const;
  // Measures the tree (sample_mu_ held).
  TreeSample TreeCPU();
  // One measurement and its bookkeeping (sample_mu_ held).
  void Sample();
  // The first sample sets the starting values (true); later ones update the
  // others' load and give the seconds since the last sample.
  bool StartOrMeasureOthersLocked(Clock::time_point now, const TreeSample& m, double& dt);
  // The idle check's sources when a check is due (at most every 5 s):
  // idle long enough on mains power; nullopt when no check is due.
  std::optional<bool> IdleOnMains(Clock::time_point now);
  // The idle decision, the priority re-check and the credit update.
  SampleEffects SettleLocked(Clock::time_point now, const TreeSample& m, double dt, std::optional<bool> idle_on_mains);
  void ApplyQoS();
  void TakeIO(int64_t n);

  SystemProbe& probe_;
  const double share_;
  const bool enabled_;
  const bool is_worker_;
  const double cores_;
  const double io_rate_;
  const double io_burst_;
  const Clock::duration sample_gap_ = std::chrono::seconds(2);
  const Clock::duration boost_check_gap_ = std::chrono::seconds(5);
  double boost_share_ = 0.05;
  bool boost_on_ = false;
  double active_share_ = 0.05;
  double max_share_ = 0.05;

  // Held while measuring and while changing priorities; taken before mu_,
  // never held across a sleep.
  std::mutex sample_mu_;
  int root_ = 0;                   // sample_mu_
  std::vector<int> tree_pids_;     // sample_mu_
  std::optional<Clock::time_point> boost_at_;  // sample_mu_

  // Held for arithmetic only.
  mutable std::mutex mu_;
  double last_cpu_ = 0;
  Clock::time_point last_at_{};
  double credit_ = 0;
  bool sampled_ = false;
  Clock::duration waited_{0};
  double io_credit_ = 0;
  std::optional<Clock::time_point> io_at_;
  bool boosted_ = false;
  bool app_active_ = false;
  std::unordered_map<int, double> others_by_pid_;  // last sample's, in seconds
  double others_load_ = 0;
  bool qos_fast_ = false;
  size_t qos_pids_ = 0;
  BoostChange boost_change_;

  // Held only to change or walk the followers.
  std::mutex followers_mu_;
  int next_follower_ = 0;
  std::vector<std::pair<int, std::function<void(bool)>>> followers_;
};

// The process-wide budget, built on first use from BudgetSettings::FromStartup.
ResourceBudget& ProcessBudget();

// HelperThreads of the process-wide budget.
int HelperThreadBudget();

}  // namespace nuvra::helpers
