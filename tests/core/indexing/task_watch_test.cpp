// The task watch against a scripted engine: each task id ends as the script
// says, and a write sent again gets the next id.
#include "core/indexing/task_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

struct Engine {
  std::mutex mu;
  std::map<int64_t, std::string> ends;  // task id -> "succeeded" or a failure text
  int64_t next_id = 100;
  int waits = 0;

  meili::Result<meili::Task> Wait(const meili::Task& task) {
    std::lock_guard<std::mutex> g(mu);
    ++waits;
    auto it = ends.find(task.ID());
    if (it == ends.end()) return meili::Failure(meili::Error{0, "connection refused", "", Error("refused")});
    meili::Task t;
    t.uid = task.ID();
    t.status = it->second == "succeeded" ? "succeeded" : "failed";
    if (t.status == "failed") t.error = meili::TaskError{it->second};
    return t;
  }
};

meili::Task TaskOf(int64_t id) {
  meili::Task t;
  t.task_uid = id;
  t.status = "enqueued";
  return t;
}

struct Outcome {
  int applied = 0;
  int resent = 0;
  std::vector<std::string> lost;
};

class TaskWatchTest : public ::testing::Test {
 protected:
  TaskWatch::Write WriteFor(Outcome& out, std::vector<std::string> resend_ends) {
    TaskWatch::Write w;
    w.what = "3 document(s)";
    w.resend = [this, &out, resend_ends](const base::Context&) -> Result<std::optional<meili::Task>> {
      ++out.resent;
      if (resend_ends.empty()) return std::nullopt;  // nothing left to send
      if (resend_ends.front() == "<unsendable>") return Fail("engine refused the request");
      std::lock_guard<std::mutex> g(engine_.mu);
      const int64_t id = engine_.next_id++;
      engine_.ends[id] = resend_ends.front();
      return std::optional<meili::Task>(TaskOf(id));
    };
    w.on_applied = [&out] { ++out.applied; };
    w.on_lost = [&out](const std::string& e) { out.lost.push_back(e); };
    return w;
  }

  Engine engine_;
  TaskWatch watch_{base::Context::Background(),
                   [this](const base::Context&, const meili::Task& t) { return engine_.Wait(t); },
                   logx::Logger("TaskWatchTest")};
};

TEST_F(TaskWatchTest, EachWriteIsSentAgainOnceAtMost) {
  struct Case {
    const char* name;
    std::string first_end;
    std::vector<std::string> resend_ends;
    int applied, resent;
    std::vector<std::string> lost;
  };
  const std::vector<Case> cases = {
      {"applied at once", "succeeded", {}, 1, 0, {}},
      {"applied the second time", "disk full", {"succeeded"}, 1, 1, {}},
      {"failed twice", "disk full", {"bad document"}, 0, 1, {"bad document"}},
      {"cannot be sent again", "disk full", {"<unsendable>"}, 0, 1, {"engine refused the request"}},
      {"nothing left to send", "disk full", {}, 0, 1, {}},
      {"end unknown", "", {}, 0, 0, {}},  // the engine cannot tell: left to the start-up repair
  };
  std::vector<Outcome> outcomes(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t id = static_cast<int64_t>(i + 1);
    if (!cases[i].first_end.empty()) engine_.ends[id] = cases[i].first_end;
    watch_.Watch(TaskOf(id), WriteFor(outcomes[i], cases[i].resend_ends));
  }
  watch_.Drain();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i].applied, cases[i].applied) << cases[i].name;
    EXPECT_EQ(outcomes[i].resent, cases[i].resent) << cases[i].name;
    EXPECT_EQ(outcomes[i].lost, cases[i].lost) << cases[i].name;
  }
}

TEST_F(TaskWatchTest, ACancelledContextStopsWatchingWithoutVerdicts) {
  auto ctx = base::Context::Background().WithCancel();
  Engine engine;
  engine.ends[1] = "disk full";
  TaskWatch watch(ctx, [&engine](const base::Context&, const meili::Task& t) { return engine.Wait(t); },
                  logx::Logger("TaskWatchTest"));
  ctx.Cancel();
  Outcome out;
  watch.Watch(TaskOf(1), WriteFor(out, {"succeeded"}));
  watch.Drain();
  EXPECT_EQ(out.applied + out.resent + static_cast<int>(out.lost.size()), 0);
  EXPECT_EQ(engine.waits, 0);
}

// Tasks the engine never ends share one bound: the drain gives up on all of
// them at once, counts them as unconfirmed and runs no verdict. Writes whose
// end was learnt before are not counted.
TEST_F(TaskWatchTest, ABoundedDrainGivesUpOnUnfinishedTasksTogether) {
  std::atomic<int> waits{0};
  // Answers task 1 at once; every other task only ends with the context.
  TaskWatch watch(base::Context::Background(),
                  [&waits](const base::Context& ctx, const meili::Task& t) -> meili::Result<meili::Task> {
                    ++waits;
                    if (t.ID() == 1) {
                      meili::Task done;
                      done.uid = 1;
                      done.status = "succeeded";
                      return done;
                    }
                    ctx.SleepFor(std::chrono::hours(1));
                    return meili::Failure(meili::Error{0, ctx.Err().message(), "", ctx.Err()});
                  },
                  logx::Logger("TaskWatchTest"));
  std::vector<Outcome> outcomes(4);
  for (int64_t id = 1; id <= 4; ++id) watch.Watch(TaskOf(id), WriteFor(outcomes[id - 1], {"succeeded"}));
  // Task 1 settled and task 2 is being waited for.
  ASSERT_TRUE(testutil::PollUntil([&waits] { return waits.load() >= 2; }));
  EXPECT_EQ(watch.DrainWithin(std::chrono::milliseconds(100)), 3u);
  EXPECT_EQ(outcomes[0].applied, 1);
  for (size_t i = 1; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].applied + outcomes[i].resent + static_cast<int>(outcomes[i].lost.size()), 0) << i;
  }
  // Only the first stuck task was waited for; the rest were given up unasked.
  EXPECT_EQ(waits.load(), 2);
  // Given up, the watch follows nothing more.
  Outcome late;
  watch.Watch(TaskOf(9), WriteFor(late, {}));
  EXPECT_EQ(watch.DrainWithin(std::chrono::hours(1)), 4u);
  EXPECT_EQ(waits.load(), 2);
}

TEST_F(TaskWatchTest, ABoundedDrainOfSettledWritesCountsNone) {
  engine_.ends[1] = "succeeded";
  engine_.ends[2] = "disk full";
  Outcome a, b;
  watch_.Watch(TaskOf(1), WriteFor(a, {}));
  watch_.Watch(TaskOf(2), WriteFor(b, {"succeeded"}));
  EXPECT_EQ(watch_.DrainWithin(std::chrono::hours(1)), 0u);
  EXPECT_EQ(a.applied, 1);
  EXPECT_EQ(b.applied, 1);
  EXPECT_EQ(b.resent, 1);
}

}  // namespace
}  // namespace nuvra::core
