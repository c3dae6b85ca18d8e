// A scripted machine for the budget and gate tests: a fake clock that moves
// only when the code under test sleeps or the test advances it, a process
// list whose processor times grow at rates the test sets, and recorded
// sleeps.
//
// The process tree: 10 (a session, parent 1) -> 50 (the front end) -> 100
// (this process); 500 is another program (parent 1). Extra processes may be
// added. Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/system_probe.h"

namespace nuvra::helpers::testing {

class FakeProbe : public SystemProbe {
 public:
  static constexpr int kSession = 10;
  static constexpr int kFrontEnd = 50;
  static constexpr int kSelf = 100;
  static constexpr int kOther = 500;

  explicit FakeProbe(int cores = 8) : cores_(cores) {
    Add(kSession, 1);
    Add(kFrontEnd, kSession);
    Add(kSelf, kFrontEnd);
    Add(kOther, 1);
  }

  // --- scripting ---
  // Adds a process (or moves it) with its own processor time in ms.
  void Add(int pid, int ppid, double cpu_ms = 0) { procs_[pid] = {pid, ppid, cpu_ms, 0}; }
  void Remove(int pid) { procs_.erase(pid); }
  ProcessCPU& Proc(int pid) { return procs_.at(pid); }
  // Processors kept busy by a process from now on (its time grows as the clock moves).
  void SetRate(int pid, double cores) { rates_[pid] = cores; }
  // Other programs' load as a fraction of the machine (runs on process 500).
  void SetOthersLoad(double load) { SetRate(kOther, load * cores_); }
  // Adds processor seconds to a process at once (a burst of work).
  void Burst(int pid, double seconds) { procs_.at(pid).CPUMs += seconds * 1000; }
  void Advance(Clock::duration d) {
    if (others_schedule) SetOthersLoad(others_schedule(now_));
    double ms = std::chrono::duration<double, std::milli>(d).count();
    for (auto& [pid, rate] : rates_) {
      if (auto it = procs_.find(pid); it != procs_.end()) it->second.CPUMs += rate * ms;
    }
    now_ += d;
  }

  bool list_available = true;
  Clock::duration own_cpu{0};
  IdleTime idle;
  bool mains = false;
  // When set, other programs' load over each step of the clock, by the
  // step's start time (overrides SetOthersLoad).
  std::function<double(Clock::time_point)> others_schedule;
  // Runs after every interruptible sleep (the clock has moved already).
  std::function<void()> on_sleep;

  // --- observations ---
  std::vector<Clock::duration> sleeps;          // interruptible
  std::vector<Clock::duration> io_sleeps;       // uninterruptible
  int process_reads = 0;
  int idle_reads = 0;

  // --- SystemProbe ---
  Clock::time_point Now() override { return now_; }
  bool Sleep(const base::Context& ctx, Clock::duration d) override {
    if (ctx.Done()) return false;
    sleeps.push_back(d);
    Advance(d);
    if (on_sleep) on_sleep();
    return !ctx.Done();
  }
  void SleepUninterruptible(Clock::duration d) override {
    io_sleeps.push_back(d);
    Advance(d);
  }
  std::optional<std::vector<ProcessCPU>> Processes() override {
    ++process_reads;
    if (!list_available) return std::nullopt;
    std::vector<ProcessCPU> out;
    for (const auto& [pid, p] : procs_) out.push_back(p);
    return out;
  }
  Clock::duration OwnCPUTime() override { return own_cpu; }
  int OwnPID() override { return kSelf; }
  int LogicalCores() override { return cores_; }
  IdleTime UserIdle() override {
    ++idle_reads;
    return idle;
  }
  bool OnACPower() override { return mains; }
  void RunDetached(std::function<void()> fn) override { fn(); }

 private:
  int cores_;
  Clock::time_point now_{std::chrono::seconds(1000)};
  std::map<int, ProcessCPU> procs_;
  std::map<int, double> rates_;
};

}  // namespace nuvra::helpers::testing
