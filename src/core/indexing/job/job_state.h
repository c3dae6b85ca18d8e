// The state of one running job, shared by the job's outer steps, its
// scheduler and its file workers. Private to the job runner's sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/indexing/job/index_jobs.h"

namespace nuvra::core::indexing {

struct IndexJobs::Job {
  using Clock = std::chrono::steady_clock;

  base::Context ctx = base::Context::Background();
  db::StorageLocation location;
  std::string job_id;
  IndexOptions options;
  bool context_enabled = false;
  int pool_size = 1;
  int64_t total = 0;
  ExistingFiles existing;
  std::unique_ptr<VectorSink> stage;

  // Guarded by mu.
  std::mutex mu;
  int64_t processed = 0;
  int64_t failed = 0;
  int64_t changed = 0;
  std::vector<std::pair<std::string, std::string>> errors;  // filename, message
  std::vector<jsonobj::Value> documents;
  std::vector<VectorItem> vectors;
  int in_flight = 0;
  int heavy_in_flight = 0;
  int progress_count = 0;
  Clock::time_point last_progress = Clock::now();
  Clock::time_point last_timing_line{};
  int wakeups = 0;  // at most pool_size pending signals
  std::condition_variable wake;  // the scheduler waits here

  // Follows the engine tasks of the job's document batches (made by the
  // first flush). Last: it is drained before the state its callbacks use goes.
  std::unique_ptr<TaskWatch> writes;  // set under mu, then used unlocked
};

}  // namespace nuvra::core::indexing
