#include "core/queue/worker_message.h"

#include <gtest/gtest.h>

#include "core/queue/index_job_data.h"

namespace nuvra::core {
namespace {

WorkerMessage Msg(std::string type) {
  WorkerMessage m;
  m.type = std::move(type);
  return m;
}

TEST(IndexJobData, LeavesOutEmptyPathsAndFalseForce) {
  EXPECT_EQ((IndexJobData{"L", "full", {}, false}).ToJSON(), R"({"locationId":"L","mode":"full"})");
  EXPECT_EQ((IndexJobData{"L", "incremental", {"/a", "/b\"c"}, true}).ToJSON(),
            R"({"locationId":"L","mode":"incremental","filePaths":["/a","/b\"c"],"force":true})");
  EXPECT_EQ((IndexJobData{}).ToJSON(), R"({"locationId":"","mode":""})");
}

TEST(IndexJobData, DecodesInAnyKeyOrderAndRefusesWrongKinds) {
  auto d = ParseIndexJobData(R"({"force":true,"x":[1],"filePaths":["/p"],"mode":"incremental","locationId":"L"})");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, (IndexJobData{"L", "incremental", {"/p"}, true}));
  auto nulls = ParseIndexJobData(R"({"locationId":null,"mode":"full","filePaths":null,"force":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (IndexJobData{"", "full", {}, false}));
  for (const char* bad : {"not json", "[]", "\"full\"", R"({"locationId":1})", R"({"mode":true})",
                          R"({"filePaths":"/p"})", R"({"filePaths":[1]})", R"({"force":"true"})"}) {
    EXPECT_FALSE(ParseIndexJobData(bad).has_value()) << bad;
  }
}

TEST(WorkerMessage, WritesKeysInOrderAndLeavesOutEmptyFields) {
  struct Case {
    WorkerMessage m;
    std::string want;
  };
  WorkerMessage all = Msg("x");
  all.task_id = "t";
  all.data = IndexJobData{"L", "full", {}, false};
  all.processed = 1;
  all.total = 2;
  all.filename = "f";
  all.message = "m";
  all.total_files = 3;
  all.processed_files = 4;
  all.failed_files = 5;
  all.cpu_percent = 6.5;
  all.memory_mb = 7.25;
  all.active = true;
  WorkerMessage job = Msg("job");
  job.task_id = "t1";
  job.data = IndexJobData{"L", "incremental", {"/a"}, false};
  WorkerMessage inactive = Msg("activity");
  inactive.active = false;
  WorkerMessage done = Msg("complete");
  done.task_id = "t";
  WorkerMessage idle = Msg("resource-stat");
  idle.memory_mb = 12.5;
  const Case cases[] = {
      {all,
       R"({"type":"x","taskId":"t","data":{"locationId":"L","mode":"full"},"processed":1,"total":2,"filename":"f",)"
       R"("message":"m","totalFiles":3,"processedFiles":4,"failedFiles":5,"cpuPercent":6.5,"memoryMB":7.25,)"
       R"("active":true})"},
      {job, R"({"type":"job","taskId":"t1","data":{"locationId":"L","mode":"incremental","filePaths":["/a"]}})"},
      {inactive, R"({"type":"activity","active":false})"},
      // A job that did not start (a drive not connected): only type and id.
      {done, R"({"type":"complete","taskId":"t"})"},
      // A CPU share of exactly 0 leaves the key out.
      {idle, R"({"type":"resource-stat","memoryMB":12.5})"},
      {Msg(""), R"({"type":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.ToJSON(), c.want);
    auto back = ParseWorkerMessage(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.m) << c.want;
  }
}

TEST(WorkerMessage, IgnoresUnknownKeysAndNulls) {
  auto m = ParseWorkerMessage(
      R"({"extra":{"a":[1,2]},"type":"progress","taskId":"t","processed":3,"total":null,"active":null,"data":null})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->type, "progress");
  EXPECT_EQ(m->processed, 3);
  EXPECT_EQ(m->total, 0);
  EXPECT_FALSE(m->active.has_value());
  EXPECT_FALSE(m->data.has_value());
  // A repeated key: the last one counts, as a script reader would see it.
  auto twice = ParseWorkerMessage(R"({"type":"a","type":"b"})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->type, "b");
}

TEST(WorkerMessage, LinesThatDoNotDecodeAreRefused) {
  for (const char* bad : {
           "", "garbage", "[]", "42", R"({"type":1})", R"({"type":"progress","processed":1.5})",
           R"({"type":"progress","processed":"1"})", R"({"type":"progress","total":1e3})",
           R"({"type":"progress","total":9223372036854775808})", R"({"type":"activity","active":"yes"})",
           R"({"type":"job","data":[]})", R"({"type":"job","data":{"filePaths":[null]}})",
           R"({"type":"resource-stat","cpuPercent":"5"})", R"({"type":"x"} trailing)",
       }) {
    EXPECT_FALSE(ParseWorkerMessage(bad).has_value()) << bad;
  }
  auto big = ParseWorkerMessage(R"({"type":"progress","total":9223372036854775807,"processed":-1})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->total, INT64_MAX);
  EXPECT_EQ(big->processed, -1);
}

}  // namespace
}  // namespace nuvra::core
