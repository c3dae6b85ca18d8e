#include "helpers/system_probe.h"

#include <unistd.h>

#include <thread>


namespace nuvra::helpers {

SystemProbe::Clock::time_point LinuxSystemProbe::Now() { return Clock::now(); }

bool LinuxSystemProbe::Sleep(const base::Context& ctx, Clock::duration d) { return ctx.SleepFor(d); }

void LinuxSystemProbe::SleepUninterruptible(Clock::duration d) { std::this_thread::sleep_for(d); }

std::optional<std::vector<ProcessCPU>> LinuxSystemProbe::Processes() { return ReadProcesses(); }

SystemProbe::Clock::duration LinuxSystemProbe::OwnCPUTime() { return helpers::OwnCPUTime(); }

int LinuxSystemProbe::OwnPID() { return static_cast<int>(::getpid()); }

int LinuxSystemProbe::LogicalCores() { return helpers::LogicalCores(); }

IdleTime LinuxSystemProbe::UserIdle() { return helpers::UserIdle(); }

bool LinuxSystemProbe::OnACPower() { return helpers::OnACPower(); }

void LinuxSystemProbe::RunDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

SystemProbe& LinuxProbe() {
  static LinuxSystemProbe probe;
  return probe;
}

}  // namespace nuvra::helpers
