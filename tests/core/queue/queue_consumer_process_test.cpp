// The worker mode of the real executable: job lines in, reports out, and a
// worker killed in the middle of a job.
#include <signal.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/queue/local_queue.h"
#include "core/queue/queue_consumer.h"
#include "core/queue/queue_fixture.h"
#include "core/test_app.h"
#include "helpers/server_fixture.h"

namespace nuvra::core {
namespace {

using helpers::testing::Eventually;
using queue_testing::AddLocation;
using queue_testing::AddUser;
using queue_testing::CountTasks;
using queue_testing::JobLine;
using queue_testing::LineSource;
using testing::QueryInt;
using testing::QueryText;
using testing::TestApp;

// One run of "nuvra-backend worker" on the test's database, its standard
// error collected.
class Worker {
 public:
  explicit Worker(const TestApp& app) {
    helpers::SpawnOptions o;
    o.program = (testutil::BinDir() / "nuvra-backend").string();
    o.args = {"worker"};
    o.env = helpers::CurrentEnvironment();
    helpers::SetEnvEntry(o.env, "DATABASE_PATH", (app.dir() / "data/tovk.sqlite").string());
    helpers::SetEnvEntry(o.env, "PREVIEWS_PATH", (app.dir() / "data/previews").string());
    helpers::SetEnvEntry(o.env, "NUVRA_RESOURCE_BUDGET", "off");
    helpers::SetEnvEntry(o.env, "IS_INDEXING_WORKER", "true");
    o.dir = app.dir();
    o.in = helpers::Stdio::kPipe;
    o.out = helpers::Stdio::kPipe;
    o.err = helpers::Stdio::kPipe;
    auto child = helpers::ChildProcess::Spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = *child;
    in_ = child_->TakeStdin();
    out_ = child_->TakeStdout();
    lines_ = std::make_unique<LineSource>(out_.get());
    err_ = std::async(std::launch::async, [fd = child_->TakeStderr()]() mutable {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      return text;
    });
  }
  ~Worker() {
    if (!child_->Exited()) {
      (void)child_->Signal(SIGKILL);
      child_->Wait();
    }
  }

  void Send(const std::string& line) { ASSERT_TRUE(helpers::WriteAll(in_.get(), line)); }
  LineSource& lines() { return *lines_; }
  helpers::ChildProcess& process() { return *child_; }
  // Closes its input and returns how it ended and what it logged.
  std::pair<helpers::ExitStatus, std::string> Finish() {
    in_.Reset();
    auto status = child_->Wait();
    return {status, err_.get()};
  }
  std::string Log() { return err_.get(); }

 private:
  std::shared_ptr<helpers::ChildProcess> child_;
  helpers::UniqueFd in_, out_;
  std::unique_ptr<LineSource> lines_;
  std::future<std::string> err_;
};

// Reads reports until each of the tasks has completed; fails on a
// "job-failed" or a line that is not a message.
void ReadUntilComplete(LineSource& lines, std::set<std::string> tasks, std::map<std::string, WorkerMessage>* done) {
  while (!tasks.empty()) {
    auto line = lines.Next();
    ASSERT_TRUE(line.has_value()) << "the worker stopped reporting";
    auto m = ParseWorkerMessage(*line);
    ASSERT_TRUE(m.has_value()) << *line;
    ASSERT_NE(m->type, "job-failed") << *line;
    if (m->type == "complete") {
      tasks.erase(m->task_id);
      (*done)[m->task_id] = *m;
    }
  }
}

TEST(QueueConsumerProcess, JobLinesInReportsOutAndAKilledJobRunsAgain) {
  TestApp app;
  testutil::TempDir small, big;
  small.Write("a.txt", "alpha");
  small.Write("sub/b.txt", "beta");
  // More files than the reports of one job fit into the pipe: while the test
  // does not read, the job cannot finish.
  const int kBigFiles = 4000;
  for (int i = 0; i < kBigFiles; ++i) big.Write(fmt::format("d{}/f{}.txt", i % 20, i), "x");
  AddUser(*app, "u");
  AddLocation(*app, "small", "u", small.path().string());
  AddLocation(*app, "big", "u", big.path().string());
  LocalQueue& queue = *app->queue;

  // 1. A job line in; "progress" for each file and "complete" out.
  Worker first(app);
  auto t0 = queue.Enqueue(app->ctx, "small", "full", {}, false);
  ASSERT_TRUE(t0.has_value());
  first.Send(JobLine(*t0, {"small", "full", {}, false}));
  std::vector<std::string> progress;
  std::optional<WorkerMessage> done;
  while (auto line = first.lines().Next()) {
    auto m = ParseWorkerMessage(*line);
    ASSERT_TRUE(m.has_value()) << *line;
    if (m->type == "progress") progress.push_back(*line);
    if (m->type == "complete" || m->type == "job-failed") {
      done = *m;
      break;
    }
  }
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"type":"progress","taskId":")" + *t0 + R"(","processed":1,"total":2})",
                          R"({"type":"progress","taskId":")" + *t0 + R"(","processed":2,"total":2})"}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->ToJSON(),
            R"({"type":"complete","taskId":")" + *t0 + R"(","totalFiles":2,"processedFiles":2})");
  // The row goes last, after the report.
  EXPECT_TRUE(Eventually([&] { return CountTasks(*app) == 0; }));

  // 2. A long job and a task behind it; the worker dies in the middle.
  auto t1 = queue.Enqueue(app->ctx, "big", "full", {}, false);
  auto t2 = queue.Enqueue(app->ctx, "small", "incremental", {(small.path() / "a.txt").string()}, false);
  ASSERT_TRUE(t1.has_value() && t2.has_value());
  first.Send(JobLine(*t1, {"big", "full", {}, false}));
  first.Send(JobLine(*t2, {"small", "incremental", {(small.path() / "a.txt").string()}, false}));
  auto running = first.lines().NextOf("progress", *t1);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->total, kBigFiles);
  const std::string job_of_t1 = QueryText(*app, "SELECT id FROM indexing_jobs WHERE storage_location_id = 'big'");
  EXPECT_EQ(QueryText(*app, "SELECT status FROM indexing_jobs WHERE id = ?", {job_of_t1}), "processing");
  EXPECT_NE(QueryText(*app, "SELECT started_at FROM queued_tasks WHERE id = ?", {*t1}), "NULL");
  ASSERT_TRUE(first.process().Signal(SIGKILL).has_value());
  EXPECT_EQ(first.process().Wait().signal, SIGKILL);
  // Nothing is lost: both tasks are still in the table.
  EXPECT_EQ(CountTasks(*app), 2);

  // 3. The next worker closes out the interrupted job and runs both tasks.
  Worker second(app);
  std::map<std::string, WorkerMessage> completed;
  ReadUntilComplete(second.lines(), {*t1, *t2}, &completed);
  EXPECT_EQ(completed[*t1].total_files, kBigFiles);
  EXPECT_EQ(completed[*t2].total_files, 1);
  EXPECT_EQ(QueryText(*app, "SELECT status FROM indexing_jobs WHERE id = ?", {job_of_t1}), "failed");
  EXPECT_EQ(QueryText(*app, "SELECT json(error_log) FROM indexing_jobs WHERE id = ?", {job_of_t1}),
            R"({"errors":[{"filename":"*","message":"Interrupted by an app restart. It will be rescanned automatically."}]})");
  EXPECT_NE(QueryText(*app, "SELECT completed_at FROM indexing_jobs WHERE id = ?", {job_of_t1}), "NULL");
  EXPECT_EQ(QueryInt(*app, "SELECT count(*) FROM indexing_jobs WHERE storage_location_id = 'big' AND "
                           "status = 'completed' AND total_files = ?",
                     {kBigFiles}),
            1);
  EXPECT_TRUE(Eventually([&] { return CountTasks(*app) == 0; }));

  // 4. The end of its input ends the worker with status 0.
  auto [status, log] = second.Finish();
  EXPECT_EQ(status.code, 0) << status.Text();
  EXPECT_NE(log.find("[QueueConsumerService] Closed out 1 interrupted job(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[QueueConsumerService] Draining 2 task(s) left over from a previous run"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[QueueConsumerService] Parent process closed the channel, exiting"), std::string::npos) << log;
}

}  // namespace
}  // namespace nuvra::core
