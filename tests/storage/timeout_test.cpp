#include "storage/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::storage {
namespace {

using std::chrono::milliseconds;

// A gate the operation waits on; opened by the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return open; });
  }
};

// Polls until pred holds (bounded, so a fault fails instead of hanging).
bool Eventually(const std::function<bool()>& pred) { return testutil::PollUntil(pred); }

TEST(TimeoutTest, ReturnsTheResultWhenInTime) {
  Result<int> r = WithTimeout(milliseconds(10000), "quick", []() -> Result<int> { return 42; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  Status s = WithTimeout(milliseconds(10000), "fails", []() -> Status { return Fail("boom"); });
  EXPECT_EQ(s.error().message(), "boom");
}

TEST(TimeoutTest, TimesOutWithTheLabelAndLimit) {
  auto gate = std::make_shared<Gate>();
  Result<int> r = WithTimeout(milliseconds(30), "sftp.list", [gate]() -> Result<int> {
    gate->Pass();
    return 1;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sftp.list timed out after 30ms");
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout));
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return gate.use_count() == 1; }));
}

TEST(TimeoutTest, TimeoutErrorText) {
  EXPECT_EQ(TimeoutError("sftp.list", 15000).message(), "sftp.list timed out after 15000ms");
}

// The operation outlives the call: everything it touches is its own (shared
// connection state, its result slot). Under AddressSanitizer a reference to
// the caller's frame or to a freed slot would be reported here.
TEST(TimeoutTest, AbandonedOperationOwnsItsState) {
  struct Connection {
    std::vector<std::string> log;
    std::atomic<bool> finished{false};
  };
  auto gate = std::make_shared<Gate>();
  std::weak_ptr<Connection> watch;
  {
    auto conn = std::make_shared<Connection>();
    watch = conn;
    Result<std::vector<std::string>> r =
        WithTimeout(milliseconds(20), "sftp.get", [conn, gate]() -> Result<std::vector<std::string>> {
          gate->Pass();
          // Runs after the caller has given up and left this scope.
          std::vector<std::string> late(1000, std::string(64, 'x'));
          conn->log.push_back("late result");
          conn->finished = true;
          return late;
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout));
  }
  // The caller's frame is gone; only the task keeps the connection.
  ASSERT_FALSE(watch.expired());
  gate->Open();
  // The task finishes, drops its late result and frees what it owned.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST(TimeoutTest, ManyAbandonedOperations) {
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 20; ++i) {
    Result<std::string> r = WithTimeout(milliseconds(1), "op", [gate, i]() -> Result<std::string> {
      gate->Pass();
      return std::string(100, static_cast<char>('a' + i));
    });
    EXPECT_FALSE(r.has_value());
  }
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return gate.use_count() == 1; }));
}

TEST(TimeoutTest, ExceptionBecomesAnError) {
  Result<int> r = WithTimeout(milliseconds(10000), "throws", []() -> Result<int> {
    throw std::runtime_error("bad state");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "operation failed: bad state");
}

TEST(TimeoutTest, MoveOnlyOperation) {
  auto owned = std::make_unique<int>(7);
  Result<int> r = WithTimeout(milliseconds(10000), "move-only",
                              [p = std::move(owned)]() -> Result<int> { return *p * 6; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

}  // namespace
}  // namespace nuvra::storage
