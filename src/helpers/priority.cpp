#include "helpers/priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace nuvra::helpers {
namespace {

// The kernel's I/O priority encoding (linux/ioprio.h).
constexpr int kIoprioWhoProcess = 1;  // with a thread id: that thread alone
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kBestEffortLevel = 4;  // the level a nice-0 thread gets by default
constexpr int kLowestNice = 19;

// The nice value a thread had before the fallback lowered it, if it did.
thread_local std::optional<int> lowered_from;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

int ThreadID() { return static_cast<int>(::syscall(SYS_gettid)); }

int SetScheduler(int policy) {
  sched_param param{};
  param.sched_priority = 0;
  return ::sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
}

int SetIOClass(int io_class, int level) {
  long value = (static_cast<long>(io_class) << kIoprioClassShift) | level;
  return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, ThreadID(), value) == 0 ? 0 : errno;
}

// On Linux nice is per thread when addressed by thread id.
int SetNice(int nice) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadID()), nice) == 0 ? 0 : errno;
}

}  // namespace

Status EnterThreadBackground() {
  // The I/O class is best effort on its own: the processor class matters more.
  (void)SetIOClass(kIoprioClassIdle, 0);
  const int err = SetScheduler(SCHED_IDLE);
  if (err == 0) return {};
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(ThreadID()));
  const bool known = errno == 0;
  if (const int nice_err = SetNice(kLowestNice); nice_err != 0) {
    return Fail(Error(fmt::format("background priority of thread {}: {}; nice {}: {}", ThreadID(), ErrnoText(err),
                                  kLowestNice, ErrnoText(nice_err))));
  }
  if (!lowered_from && known) lowered_from = before;
  return {};
}

Status EnterThreadForeground() {
  const int err = SetScheduler(SCHED_OTHER);
  int nice_err = 0;
  if (err == 0 && lowered_from) {
    nice_err = SetNice(*lowered_from);
    if (nice_err == 0) lowered_from.reset();
  }
  const int io_err = SetIOClass(kIoprioClassBestEffort, kBestEffortLevel);
  const int first = err != 0 ? err : (nice_err != 0 ? nice_err : io_err);
  if (first == 0) return {};
  return Fail(Error(fmt::format("normal priority of thread {}: {}", ThreadID(), ErrnoText(first))));
}

}  // namespace nuvra::helpers
