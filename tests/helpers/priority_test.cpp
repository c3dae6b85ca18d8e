#include "helpers/priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testutil/testutil.h"

namespace nuvra::helpers {
namespace {

int ThreadID() { return static_cast<int>(::syscall(SYS_gettid)); }

int IOClass(int tid) {
  long v = ::syscall(SYS_ioprio_get, 1, tid);
  return v < 0 ? -1 : static_cast<int>(v >> 13);
}

int IOLevel(int tid) {
  long v = ::syscall(SYS_ioprio_get, 1, tid);
  return v < 0 ? -1 : static_cast<int>(v & 0x1fff);
}

// Runs fn on a thread of its own, so this one keeps its priority.
void OnOwnThread(const std::function<void()>& fn) { std::thread(fn).join(); }

TEST(Priority, AThreadGoesToTheBackgroundAloneAndBack) {
  const int main_tid = ThreadID();
  OnOwnThread([&] {
    const int tid = ThreadID();
    ASSERT_TRUE(EnterThreadBackground().has_value());
    EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
    EXPECT_EQ(IOClass(tid), 3);
    // The rest of the process is untouched.
    EXPECT_EQ(sched_getscheduler(main_tid), SCHED_OTHER);
    EXPECT_NE(IOClass(main_tid), 3);
    // A thread started now inherits the background.
    std::thread([] { EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE); }).join();
    Status back = EnterThreadForeground();
    // With CAP_SYS_NICE (or a generous RLIMIT_NICE) the thread returns in place.
    if (!back) GTEST_SKIP() << "this process may not leave the idle class: " << back.error().message();
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(IOClass(ThreadID()), 2);
    EXPECT_EQ(IOLevel(ThreadID()), 4);
  });
}

TEST(Priority, WithoutTheRightToRaiseAThreadStaysInTheBackground) {
  OnOwnThread([] {
    testutil::ScopedNoNiceRight no_nice;
    if (!no_nice.Held()) GTEST_SKIP() << "this thread may raise its priority whatever its capabilities";
    ASSERT_TRUE(EnterThreadBackground().has_value());
    Status back = EnterThreadForeground();
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().message().find("normal priority of thread"), std::string::npos) << back.error().message();
    EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
  });
}

TEST(Priority, ForegroundOfANormalThreadIsHarmless) {
  OnOwnThread([] {
    testutil::ScopedNoNiceRight no_nice;
    EXPECT_TRUE(EnterThreadForeground().has_value());
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(IOClass(ThreadID()), 2);
  });
}

}  // namespace
}  // namespace nuvra::helpers
