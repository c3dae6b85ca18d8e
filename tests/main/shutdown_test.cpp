// How the line-protocol mode ends: replies in completion order, the drain at
// the end of input, signals, and the bounded shutdown. A request is made
// slow by holding the database's write lock from this test, so the
// request's write waits until the test lets go.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/syscall.h>

#include <csignal>

#include "main/backend.h"

namespace nuvra {
namespace {

using testing::Backend;

// Holds the database's write lock while it lives (or until Release).
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    Release();
    sqlite3_close(db_);
  }
  void Release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

// A backend whose user exists and is stamped active, so that later requests
// write only what they are asked to.
std::unique_ptr<Backend> ReadyBackend() {
  auto b = std::make_unique<Backend>();
  EXPECT_NE(b->Ask("me", "auth.me").find("\"ok\":true"), std::string::npos);
  return b;
}

constexpr std::string_view kSlowArgs = R"([{"contextEnabled":false}])";

// The backend's request is in flight and waiting for the write lock: one of
// its threads sleeps in the database's busy wait. (Its idle threads wait on
// futexes, its reader on standard input and its signal thread in sigwait.)
bool RequestWaitsForTheLock(Backend& b) {
  const pid_t pid = b.process().pid();
  return testutil::PollUntil([&] {
    for (const auto& t : testutil::ThreadCalls(pid))
      if (t.call == SYS_clock_nanosleep || t.call == SYS_nanosleep) return true;
    return false;
  });
}

// The backend has seen the end of its input: its main thread no longer
// reads standard input.
bool InputEndSeen(Backend& b) {
  const pid_t pid = b.process().pid();
  return testutil::PollUntil([&] {
    const auto main = testutil::BlockedCall(pid, pid);
    return main && !(main->call == SYS_read && main->first_arg == 0);
  });
}

// The thread that waits for shutdown signals (none when it cannot be told).
std::optional<pid_t> SignalThread(Backend& b) {
  for (const auto& t : testutil::ThreadCalls(b.process().pid()))
    if (t.call == SYS_rt_sigtimedwait) return t.tid;
  return std::nullopt;
}

TEST(Shutdown, RepliesComeInCompletionOrder) {
  auto b = ReadyBackend();
  WriteLock lock(b->db_path());
  b->Send("slow", "settings.update", kSlowArgs);
  b->Send("fast", "app.activity", "[]", std::nullopt);
  EXPECT_EQ(b->process().ReadLine(), R"({"id":"fast","ok":true,"data":null})");
  lock.Release();
  EXPECT_EQ(b->process().ReadLine(),
            R"({"id":"slow","ok":true,"data":{"filesPerCategoryLimit":null,"contextEnabled":false}})");
}

TEST(Shutdown, EndOfInputStillDeliversTheReplyInFlightThenExitsZero) {
  auto b = ReadyBackend();
  WriteLock lock(b->db_path());
  b->Send("slow", "settings.update", kSlowArgs);
  ASSERT_TRUE(RequestWaitsForTheLock(*b));
  b->process().CloseStdin();
  ASSERT_TRUE(InputEndSeen(*b));
  lock.Release();
  EXPECT_EQ(b->process().ReadLine(),
            R"({"id":"slow","ok":true,"data":{"filesPerCategoryLimit":null,"contextEnabled":false}})");
  EXPECT_EQ(b->process().ReadLine(), std::nullopt);
  EXPECT_EQ(b->process().Wait(), 0);
}

TEST(Shutdown, RequestsStillRunningAfterTheDrainAreAbandoned) {
  auto b = ReadyBackend();
  WriteLock lock(b->db_path());
  b->Send("stuck", "settings.update", kSlowArgs);
  b->process().CloseStdin();
  // The lock outlives the drain and the shutdown: the process ends without
  // the reply.
  EXPECT_EQ(b->process().Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(b->process().ReadLine(std::chrono::seconds(1)), std::nullopt);
}

TEST(Shutdown, EndOfInputWithNothingInFlightExitsZero) {
  Backend b;
  b.process().CloseStdin();
  EXPECT_EQ(b.process().Wait(), 0);
  EXPECT_TRUE(b.process().WaitForStderr("Nuvra backend 2.4.0 started (IPC mode)"));
}

TEST(Shutdown, TermDuringAStuckRequestExitsZero) {
  auto b = ReadyBackend();
  WriteLock lock(b->db_path());
  b->Send("slow", "settings.update", kSlowArgs);
  ASSERT_TRUE(RequestWaitsForTheLock(*b));
  b->process().Signal(SIGTERM);
  // The lock is still held: the request and the database's closing wait on
  // it, and the shutdown gives up after its limit.
  EXPECT_EQ(b->process().Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(b->process().term_signal(), 0);
}

TEST(Shutdown, ASecondInterruptIsIgnored) {
  auto b = ReadyBackend();
  WriteLock lock(b->db_path());
  b->Send("slow", "settings.update", kSlowArgs);
  ASSERT_TRUE(RequestWaitsForTheLock(*b));
  const std::optional<pid_t> signals = SignalThread(*b);
  ASSERT_TRUE(signals.has_value());
  b->process().Signal(SIGINT);
  // The first interrupt has been taken: the signal thread left its wait.
  ASSERT_TRUE(testutil::PollUntil([&] {
    const auto t = testutil::BlockedCall(b->process().pid(), *signals);
    return !t || t->call != SYS_rt_sigtimedwait;
  }));
  b->process().Signal(SIGINT);
  EXPECT_EQ(b->process().Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(b->process().term_signal(), 0);
}

TEST(Shutdown, IdleProcessEndsAtTerm) {
  Backend b;
  ASSERT_TRUE(b.process().WaitForStderr("started (IPC mode)"));
  b.process().Signal(SIGTERM);
  EXPECT_EQ(b.process().Wait(), 0);
}

}  // namespace
}  // namespace nuvra
