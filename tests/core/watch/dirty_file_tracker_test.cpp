// The dirty-file tracker on a clock the test moves: the quiet period, the
// maximum wait, one task per flush with each path once; and its own timer
// thread on the steady clock.
#include "core/watch/dirty_file_tracker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/test_app.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using namespace std::chrono_literals;

struct Task {
  std::string location;
  std::string mode;
  std::vector<std::string> items;
};

class TrackerTest : public ::testing::Test {
 protected:
  // A tracker with a 200 ms quiet period and a 1 s maximum wait on the
  // test's clock.
  DirtyFileTracker::Options Options() {
    DirtyFileTracker::Options o;
    o.idle = 200ms;
    o.max_wait = 1000ms;
    o.clock = [this] { return now_; };
    o.enqueue = [this](const base::Context&, const std::string& location, std::string_view mode,
                       const std::vector<std::string>& items, bool) -> Result<std::string> {
      std::lock_guard lock(mu_);
      tasks_.push_back({location, std::string(mode), items});
      cv_.notify_all();
      return std::string("task");
    };
    return o;
  }
  std::vector<Task> Tasks() {
    std::lock_guard lock(mu_);
    return tasks_;
  }
  // Moves the clock on and lets due locations flush.
  void Advance(DirtyFileTracker& t, std::chrono::milliseconds d) {
    now_ += d;
    t.RunDue();
  }

  testing::TestApp app_;
  std::chrono::steady_clock::time_point now_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
};

TEST_F(TrackerTest, TwoSavesCloseTogetherBecomeOneTaskWithOnePath) {
  DirtyFileTracker t(app_.get(), Options());
  t.RecordChange("L", "/r/a.txt");
  Advance(t, 50ms);
  t.RecordChange("L", "/r/a.txt");
  Advance(t, 199ms);  // 199 ms after the second save: still quiet-period
  EXPECT_TRUE(Tasks().empty());
  Advance(t, 1ms);
  const std::vector<Task> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].location, "L");
  EXPECT_EQ(tasks[0].mode, "incremental");
  EXPECT_EQ(tasks[0].items, std::vector<std::string>{"/r/a.txt"});
  Advance(t, 10s);
  EXPECT_EQ(Tasks().size(), 1u);  // nothing pending any more
}

TEST_F(TrackerTest, ContinuousChangesFlushAtTheMaximumWaitThenStartAgain) {
  DirtyFileTracker t(app_.get(), Options());
  // A change every 100 ms, paths in first-seen order, the first again.
  for (int i = 0; i < 10; ++i) {
    t.RecordChange("L", i % 3 == 0 ? "/r/first" : "/r/f" + std::to_string(i));
    Advance(t, i < 9 ? 100ms : 99ms);
  }
  EXPECT_TRUE(Tasks().empty()) << "flushed before the maximum wait";  // 999 ms after the first change
  Advance(t, 1ms);
  std::vector<Task> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].items, (std::vector<std::string>{"/r/first", "/r/f1", "/r/f2", "/r/f4", "/r/f5", "/r/f7",
                                                      "/r/f8"}));
  // The next change starts a new collection with a new maximum wait.
  t.RecordChange("L", "/r/later");
  Advance(t, 199ms);
  EXPECT_EQ(Tasks().size(), 1u);
  Advance(t, 1ms);
  tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].items, std::vector<std::string>{"/r/later"});
}

TEST_F(TrackerTest, LocationsAreCollectedApart) {
  DirtyFileTracker t(app_.get(), Options());
  t.RecordChange("A", "1");
  Advance(t, 150ms);
  t.RecordChange("B", "2");
  Advance(t, 50ms);
  ASSERT_EQ(Tasks().size(), 1u);
  EXPECT_EQ(Tasks()[0].location, "A");
  EXPECT_EQ(t.PendingItems("B"), std::vector<std::string>{"2"});
  t.Flush("B");
  t.Flush("B");  // nothing left: no second task
  ASSERT_EQ(Tasks().size(), 2u);
  EXPECT_EQ(Tasks()[1].location, "B");
}

TEST_F(TrackerTest, SettingsComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> idle, max_wait;
    std::chrono::milliseconds want_idle, want_max;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 120000ms, 1200000ms},
      {"500", "3000", 500ms, 3000ms},
      {"0", "soon", 120000ms, 1200000ms},
      {"250ms", "-5", 250ms, 1200000ms},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv idle("INDEXING_IDLE_MS", c.idle), max("INDEXING_MAX_WAIT_MS", c.max_wait);
    DirtyFileTracker t(app_.get());
    EXPECT_EQ(t.idle(), c.want_idle) << c.idle.value_or("unset");
    EXPECT_EQ(t.max_wait(), c.want_max) << c.max_wait.value_or("unset");
  }
}

TEST_F(TrackerTest, ItsOwnTimerFlushes) {
  DirtyFileTracker::Options o = Options();
  o.clock = nullptr;  // the steady clock and the timer thread
  o.idle = 20ms;
  DirtyFileTracker t(app_.get(), o);
  t.RecordChange("L", "/r/x");
  t.RecordChange("L", "/r/y");
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return !tasks_.empty(); }));
  EXPECT_EQ(tasks_[0].items, (std::vector<std::string>{"/r/x", "/r/y"}));
}

TEST_F(TrackerTest, TheDefaultQueueGetsTheTask) {
  testing::Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'a@x')");
  testing::Exec(*app_,
                "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) "
                "VALUES ('L', 'u1', 'local', '/r', 'active')");
  DirtyFileTracker::Options o = Options();
  o.enqueue = nullptr;
  DirtyFileTracker t(app_.get(), o);
  t.RecordChange("L", "/r/a");
  t.Flush("L");
  EXPECT_EQ(testing::QueryText(*app_, "SELECT json_extract(payload, '$.mode') || ' ' || json_extract(payload, '$.filePaths[0]') "
                                      "FROM queued_tasks"),
            "incremental /r/a");
}

}  // namespace
}  // namespace nuvra::core
