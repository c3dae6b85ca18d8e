#include "core/queue/queue_consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/queue/local_queue.h"
#include "core/queue/queue_fixture.h"
#include "core/test_app.h"
#include "helpers/resource_budget.h"
#include "helpers/server_fixture.h"

namespace nuvra::core {
namespace {

using helpers::testing::Eventually;
using helpers::testing::LogWatch;
using queue_testing::AddLocation;
using queue_testing::AddTask;
using queue_testing::AddUser;
using queue_testing::CountTasks;
using queue_testing::JobLine;
using queue_testing::LineSource;
using queue_testing::Pipe;
using testing::Exec;
using testing::QueryText;
using testing::TestApp;

const std::string kBadXref = "bad \"xref\"\n";

// A job runner that records its calls; a location's behaviour can be set.
class FakeRunner {
 public:
  using Behaviour = std::function<Result<IndexingResult>(const base::Context&, const IndexOptions&)>;

  void Set(const std::string& location_id, Behaviour b) {
    std::lock_guard<std::mutex> lock(mu_);
    behaviour_[location_id] = std::move(b);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  JobRunner Make() {
    JobRunner r;
    r.index_storage_location = [this](const base::Context& ctx, const std::string& location_id,
                                      const std::string& mode, const std::vector<std::string>&,
                                      const IndexOptions& options) { return Run(ctx, location_id, mode, options); };
    r.enrich_location = [this](const base::Context& ctx, const std::string& location_id,
                               const JobRunner::ProgressFn& on_progress) {
      IndexOptions options;
      options.OnProgress = on_progress;
      return Run(ctx, location_id, "ai", options);
    };
    return r;
  }

 private:
  Result<IndexingResult> Run(const base::Context& ctx, const std::string& location_id, const std::string& mode,
                             const IndexOptions& options) {
    Behaviour b;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(location_id + ":" + mode);
      if (auto it = behaviour_.find(location_id); it != behaviour_.end()) b = it->second;
    }
    if (b) return b(ctx, options);
    return IndexingResult{"job-" + location_id, 1, 1, 0};
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, Behaviour> behaviour_;
};

// A latch a job waits on until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class QueueConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddUser(*app_, "u");
    AddLocation(*app_, "indexed", "u", "/nonexistent", "2024-01-01 00:00:00.000");
    AddLocation(*app_, "never", "u");
  }
  void TearDown() override {
    if (consumer_) consumer_->Stop();
  }

  void Start(std::chrono::milliseconds sample_interval = std::chrono::hours(1)) {
    QueueConsumerOptions options;
    options.in_fd = in_.read.get();
    options.out_fd = out_.write.get();
    options.runner = runner_.Make();
    options.on_input_end = [this] { input_ended_.set_value(); };
    options.sample_interval = sample_interval;
    consumer_ = std::make_unique<QueueConsumer>(app_.get(), std::move(options));
    consumer_->Start();
  }
  void Send(const std::string& text) { ASSERT_TRUE(helpers::WriteAll(in_.write.get(), text)); }
  // Sends a job line for a task row made through the queue.
  std::string Queue(const std::string& location_id, const std::string& mode = "incremental") {
    auto id = app_->queue->Enqueue(app_->ctx, location_id, mode, {}, false);
    EXPECT_TRUE(id.has_value());
    Send(JobLine(*id, IndexJobData{location_id, mode, {}, false}));
    return *id;
  }
  bool WaitForCalls(size_t n) {
    return Eventually([&] { return runner_.Calls().size() >= n; });
  }

  TestApp app_;
  Pipe in_, out_;
  LineSource lines_{out_.read.get()};
  FakeRunner runner_;
  std::promise<void> input_ended_;
  std::unique_ptr<QueueConsumer> consumer_;
};

TEST_F(QueueConsumerTest, StartUpCollapsesLeftoversAndServesNeverIndexedLocationsFirst) {
  Exec(*app_, "INSERT INTO indexing_jobs(id, storage_location_id, job_type, status) "
              "VALUES ('interrupted', 'indexed', 'full_index', 'processing')");
  AddTask(*app_, "full-1", {"indexed", "full", {}, false}, "2024-01-01 00:00:01", "2024-01-01 00:00:09.000");
  AddTask(*app_, "full-2", {"indexed", "full", {}, false}, "2024-01-01 00:00:02");
  AddTask(*app_, "full-3", {"indexed", "full", {}, false}, "2024-01-01 00:00:03");
  AddTask(*app_, "inc", {"indexed", "incremental", {"/a"}, false}, "2024-01-01 00:00:04");
  AddTask(*app_, "first-scan", {"never", "full", {}, false}, "2024-01-01 00:00:05");
  LogWatch log;
  Start();
  for (const char* id : {"first-scan", "full-1", "inc"}) {
    auto done = lines_.NextOf("complete");
    ASSERT_TRUE(done.has_value()) << log.Text();
    EXPECT_EQ(done->task_id, id);
  }
  EXPECT_EQ(runner_.Calls(), (std::vector<std::string>{"never:full", "indexed:full", "indexed:incremental"}));
  EXPECT_TRUE(log.Has("[QueueConsumerService] Closed out 1 interrupted job(s)")) << log.Text();
  EXPECT_TRUE(log.Has("[QueueConsumerService] Dropped 2 duplicate queued full scan(s)")) << log.Text();
  EXPECT_TRUE(log.Has("[QueueConsumerService] Draining 3 task(s) left over from a previous run")) << log.Text();
  EXPECT_TRUE(log.Has("Starting full index for location never")) << log.Text();
  EXPECT_TRUE(log.Has("Finished full index for location never: 1/1 processed, 0 failed")) << log.Text();
  EXPECT_EQ(QueryText(*app_, "SELECT status FROM indexing_jobs WHERE id = 'interrupted'"), "failed");

  // A job line for a task the start-up already took is ignored; the next
  // new task runs.
  Send(JobLine("full-1", {"indexed", "full", {}, false}));
  std::string fresh = Queue("never", "ai");
  auto done = lines_.NextOf("complete");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->task_id, fresh);
  EXPECT_EQ(runner_.Calls().size(), 4u);
  EXPECT_TRUE(Eventually([&] { return CountTasks(*app_) == 0; }));  // the row goes after the report
}

// Pending tasks of A (indexed before), B and C (never indexed), in that
// order: B runs first; then C if its location is still never indexed, else A.
class QueueConsumerPriorityTest : public QueueConsumerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QueueConsumerPriorityTest, NeverIndexedLocationsGoFirstWhileTheyAreNeverIndexed) {
  const bool c_indexed_meanwhile = GetParam();
  AddLocation(*app_, "A", "u", "/nonexistent", "2024-01-01 00:00:00.000");
  AddLocation(*app_, "B", "u");
  AddLocation(*app_, "C", "u");
  AddTask(*app_, "t-A", {"A", "full", {}, false}, "2024-01-01 00:00:01");
  AddTask(*app_, "t-B", {"B", "full", {}, false}, "2024-01-01 00:00:02");
  AddTask(*app_, "t-C", {"C", "full", {}, false}, "2024-01-01 00:00:03");
  runner_.Set("B", [this, c_indexed_meanwhile](const base::Context&, const IndexOptions&) -> Result<IndexingResult> {
    if (c_indexed_meanwhile) {
      Exec(*app_, "UPDATE storage_locations SET last_indexed_at = '2024-02-02 00:00:00.000' WHERE id = 'C'");
    }
    return IndexingResult{};
  });
  Start();
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto done = lines_.NextOf("complete");
    ASSERT_TRUE(done.has_value());
    order.push_back(done->task_id);
  }
  const std::vector<std::string> want = c_indexed_meanwhile ? std::vector<std::string>{"t-B", "t-A", "t-C"}
                                                            : std::vector<std::string>{"t-B", "t-C", "t-A"};
  EXPECT_EQ(order, want);
}

INSTANTIATE_TEST_SUITE_P(CIndexedMeanwhile, QueueConsumerPriorityTest, ::testing::Bool());

TEST_F(QueueConsumerTest, TasksArrivingDuringARunWaitTheirTurnInArrivalOrder) {
  Gate gate;
  runner_.Set("indexed", [&gate](const base::Context&, const IndexOptions&) -> Result<IndexingResult> {
    gate.Wait();
    return IndexingResult{};
  });
  Start();
  std::string busy = Queue("indexed");
  ASSERT_TRUE(WaitForCalls(1));
  // While it runs: the same location again (an indexed one, so arrival order
  // holds), then an unknown location, which is not counted as never indexed.
  std::string second = Queue("indexed");
  std::string third = Queue("gone");
  gate.Open();
  for (const std::string& id : {busy, second}) {
    auto done = lines_.NextOf("complete");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->task_id, id);
  }
  auto last = lines_.NextOf("complete", third);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(runner_.Calls(),
            (std::vector<std::string>{"indexed:incremental", "indexed:incremental", "gone:incremental"}));
}

TEST_F(QueueConsumerTest, TasksOfAnotherAccountAreDroppedWithoutAWord) {
  AddUser(*app_, "signed-in", "2024-05-05 00:00:00.000");
  AddUser(*app_, "other", "2024-01-01 00:00:00.000");
  AddLocation(*app_, "mine", "signed-in");
  AddLocation(*app_, "theirs", "other");
  AddTask(*app_, "t-theirs", {"theirs", "full", {}, false}, "2024-01-01 00:00:01");
  AddTask(*app_, "t-mine", {"mine", "incremental", {}, false}, "2024-01-01 00:00:02");
  LogWatch log;
  Start();
  auto first = lines_.Next();
  ASSERT_TRUE(first.has_value());
  auto m = ParseWorkerMessage(*first);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "complete");  // nothing is sent for the dropped task
  EXPECT_EQ(m->task_id, "t-mine");
  EXPECT_EQ(runner_.Calls(), std::vector<std::string>{"mine:incremental"});
  EXPECT_TRUE(log.Has("[QueueConsumerService] Skipping full index for location theirs: its account isn't signed in"))
      << log.Text();
  EXPECT_TRUE(Eventually([&] { return CountTasks(*app_) == 0; }));  // the row goes after the report
}

TEST_F(QueueConsumerTest, WithNoAccountSignedInEveryTaskRuns) {
  AddUser(*app_, "other");
  AddLocation(*app_, "theirs", "other");
  Start();
  std::string a = Queue("theirs");
  std::string b = Queue("indexed");
  ASSERT_TRUE(lines_.NextOf("complete", a).has_value());
  ASSERT_TRUE(lines_.NextOf("complete", b).has_value());
}

TEST_F(QueueConsumerTest, ReportsEachOutcomeAndDeletesTheRowAfterEveryOne) {
  AddLocation(*app_, "fails", "u");
  AddLocation(*app_, "throws", "u");
  AddLocation(*app_, "unmounted", "u");
  AddLocation(*app_, "busy", "u");
  std::atomic<bool> started_was_set{false};
  runner_.Set("fails", [](const base::Context&, const IndexOptions&) -> Result<IndexingResult> {
    return Fail(Error("listing failed: permission denied"));
  });
  runner_.Set("throws", [](const base::Context&, const IndexOptions&) -> Result<IndexingResult> {
    throw std::runtime_error("vector index out of range");
  });
  runner_.Set("unmounted", [](const base::Context&, const IndexOptions&) -> Result<IndexingResult> {
    return IndexingResult{};
  });
  // Eight file workers report at once; each line must stay whole.
  runner_.Set("busy", [this, &started_was_set](const base::Context&,
                                               const IndexOptions& o) -> Result<IndexingResult> {
    started_was_set = QueryText(*app_, "SELECT count(*) FROM queued_tasks WHERE started_at IS NOT NULL") == "1";
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&o, w] {
        for (int i = 0; i < 50; ++i) {
          o.OnProgress(w * 50 + i + 1, 400);
          if (i == 0) o.OnFileError("f" + std::to_string(w) + ".pdf", kBadXref);
        }
      });
    }
    for (auto& t : workers) t.join();
    return IndexingResult{"job-busy", 400, 392, 8};
  });
  LogWatch log;
  Start();
  std::string fails = Queue("fails");
  std::string throws = Queue("throws");
  std::string unmounted = Queue("unmounted");
  std::string busy = Queue("busy");

  auto failed = lines_.NextOf("job-failed", fails);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message, "listing failed: permission denied");
  auto faulted = lines_.NextOf("job-failed", throws);
  ASSERT_TRUE(faulted.has_value());
  EXPECT_EQ(faulted->message, "vector index out of range");
  auto empty = lines_.Next();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"type":"complete","taskId":")" + unmounted + R"("})");

  int progress = 0, file_errors = 0;
  std::optional<WorkerMessage> done;
  while (auto line = lines_.Next()) {
    auto m = ParseWorkerMessage(*line);
    ASSERT_TRUE(m.has_value()) << "a broken line: " << *line;
    EXPECT_EQ(m->task_id, busy);
    if (m->type == "progress") {
      ++progress;
      EXPECT_EQ(m->total, 400);
    } else if (m->type == "file-error") {
      ++file_errors;
      EXPECT_EQ(m->message, kBadXref);
    } else {
      done = *m;
      break;
    }
  }
  EXPECT_EQ(progress, 400);
  EXPECT_EQ(file_errors, 8);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->type, "complete");
  EXPECT_EQ(done->total_files, 400);
  EXPECT_EQ(done->processed_files, 392);
  EXPECT_EQ(done->failed_files, 8);
  EXPECT_TRUE(started_was_set);
  EXPECT_TRUE(Eventually([&] { return CountTasks(*app_) == 0; }));  // the row goes after the report
  EXPECT_TRUE(log.Has("ERROR [QueueConsumerService] Task " + fails + " failed: listing failed: permission denied"))
      << log.Text();
  EXPECT_TRUE(log.Has("ERROR [QueueConsumerService] Task " + throws + " failed: vector index out of range"))
      << log.Text();
  EXPECT_TRUE(log.Has("Finished incremental index for location busy: 392/400 processed, 8 failed")) << log.Text();
}

TEST_F(QueueConsumerTest, TheRealRunnerReportsAMissingLocation) {
  QueueConsumerOptions options;
  options.in_fd = in_.read.get();
  options.out_fd = out_.write.get();
  options.on_input_end = [] {};
  options.sample_interval = std::chrono::hours(1);
  consumer_ = std::make_unique<QueueConsumer>(app_.get(), std::move(options));
  consumer_->Start();
  std::string id = Queue("no-such-location", "full");
  auto failed = lines_.NextOf("job-failed", id);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message,
            R"(Could not find any entity of type "StorageLocation" matching: {"id":"no-such-location"})");
  EXPECT_TRUE(Eventually([&] { return CountTasks(*app_) == 0; }));  // the row goes after the report
}

TEST_F(QueueConsumerTest, SkipsLinesThatDoNotDecodeAndFollowsActivity) {
  Start();
  helpers::ResourceBudget& budget = helpers::ProcessBudget();
  budget.SetAppActive(false);
  Send("garbage\n{\"type\":\"job\"}\n{\"type\":\"job\",\"taskId\":\"x\",\"data\":[]}\n{\"type\":\"progress\"}\n");
  Send(R"({"type":"activity","active":"yes"})" "\n");
  Send(R"({"type":"activity","active":true})" "\n");
  std::string id = Queue("indexed");
  ASSERT_TRUE(lines_.NextOf("complete", id).has_value());
  EXPECT_TRUE(lines_.skipped().empty());
  EXPECT_EQ(runner_.Calls().size(), 1u);
  EXPECT_TRUE(budget.Stats().app_active);
  Send(R"({"type":"activity","active":false})" "\n");
  EXPECT_TRUE(Eventually([&] { return !budget.Stats().app_active; }));
}

TEST_F(QueueConsumerTest, TheEndOfInputEndsTheWorker) {
  LogWatch log;
  Start();
  in_.write.Reset();
  auto ended = input_ended_.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(log.Has("[QueueConsumerService] Parent process closed the channel, exiting")) << log.Text();
}

TEST_F(QueueConsumerTest, ALineOverSixtyFourMiBEndsTheWorker) {
  LogWatch log;
  Start();
  std::thread writer([this] {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 65; ++i) {
      if (!helpers::WriteAll(in_.write.get(), chunk)) return;
    }
  });
  auto ended = input_ended_.get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  in_.read.Reset();  // the reader has stopped: the writer's next write fails
  writer.join();
  EXPECT_TRUE(log.Has("Parent process closed the channel, exiting")) << log.Text();
}

TEST_F(QueueConsumerTest, ATaskCutShortByShutdownStaysForTheNextWorker) {
  runner_.Set("indexed", [](const base::Context& ctx, const IndexOptions&) -> Result<IndexingResult> {
    while (!ctx.Done()) ctx.SleepFor(std::chrono::seconds(1));
    return Fail(ctx.Err());
  });
  Start();
  std::string id = Queue("indexed");
  ASSERT_TRUE(WaitForCalls(1));
  std::string behind = Queue("never");
  consumer_->Stop();
  EXPECT_EQ(CountTasks(*app_), 2);
  EXPECT_NE(QueryText(*app_, "SELECT started_at FROM queued_tasks WHERE id = ?", {id}), "NULL");

  // The next worker takes both over.
  runner_.Set("indexed", nullptr);
  Pipe in2, out2;
  QueueConsumerOptions options;
  options.in_fd = in2.read.get();
  options.out_fd = out2.write.get();
  options.runner = runner_.Make();
  options.on_input_end = [] {};
  options.sample_interval = std::chrono::hours(1);
  QueueConsumer next(app_.get(), std::move(options));
  next.Start();
  LineSource lines(out2.read.get());
  // The never-indexed location's task goes first.
  ASSERT_TRUE(lines.NextOf("complete", behind).has_value());
  ASSERT_TRUE(lines.NextOf("complete", id).has_value());
  EXPECT_TRUE(Eventually([&] { return CountTasks(*app_) == 0; }));  // the row goes after the report
  next.Stop();
}

TEST_F(QueueConsumerTest, SamplesItsCPUShareAndMemory) {
  Start(std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) {
    auto sample = lines_.NextOf("resource-stat");
    ASSERT_TRUE(sample.has_value());
    EXPECT_TRUE(sample->task_id.empty());
    EXPECT_GT(sample->memory_mb, 0);
    EXPECT_GE(sample->cpu_percent, 0);
  }
}

}  // namespace
}  // namespace nuvra::core
