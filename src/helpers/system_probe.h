// SystemProbe: everything the resource budget and the system-load gate ask of
// the machine, behind one interface so that tests can replace the clock, the
// sleeps, the process list and the idle and power sources with fakes and drive both gates deterministically.
//
// LinuxSystemProbe is the real one: steady clock, Context sleeps, /proc,
// getrusage and /sys/class/power_supply.
// Its methods are virtual so a test may replace only some of them (a fake
// clock over the real process list, say).
//
// Thread-safety: implementations must allow calls from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "helpers/idle_power.h"
#include "helpers/process_stats.h"

namespace nuvra::helpers {

class SystemProbe {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SystemProbe() = default;

  virtual Clock::time_point Now() = 0;
  // Sleeps for d, or less when ctx ends; false when ctx ended.
  virtual bool Sleep(const base::Context& ctx, Clock::duration d) = 0;
  // Sleeps for d whatever happens.
  virtual void SleepUninterruptible(Clock::duration d) = 0;

  // The process list; nullopt when it cannot be had.
  virtual std::optional<std::vector<ProcessCPU>> Processes() = 0;
  // This process's own processor time.
  virtual Clock::duration OwnCPUTime() = 0;
  virtual int OwnPID() = 0;
  virtual int LogicalCores() = 0;

  virtual IdleTime UserIdle() = 0;
  virtual bool OnACPower() = 0;

  // Runs fn on a task of its own (notifications must never run under a lock).
  virtual void RunDetached(std::function<void()> fn) = 0;
};

class LinuxSystemProbe : public SystemProbe {
 public:
  Clock::time_point Now() override;
  bool Sleep(const base::Context& ctx, Clock::duration d) override;
  void SleepUninterruptible(Clock::duration d) override;
  std::optional<std::vector<ProcessCPU>> Processes() override;
  Clock::duration OwnCPUTime() override;
  int OwnPID() override;
  int LogicalCores() override;
  IdleTime UserIdle() override;
  bool OnACPower() override;
  void RunDetached(std::function<void()> fn) override;
};

// The process-wide real probe.
SystemProbe& LinuxProbe();

}  // namespace nuvra::helpers
