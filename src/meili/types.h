// The records the search engine answers with, as the backend reads them:
// Task (every write's answer and the resource WaitTask polls), Stats and
// SearchResponse (whose hits stay raw JSON, byte for byte as the engine
// sent them).
//
// Plain value types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meili/error.h"

namespace nuvra::meili {

// Query parameters: key -> values (encoded with keys sorted).
using Query = std::map<std::string, std::vector<std::string>>;

struct TaskError {
  std::string message;
};

struct Task {
  int64_t task_uid = 0;  // "taskUid": the enqueue answer
  int64_t uid = 0;       // "uid": the task resource
  std::string status;    // enqueued, processing, succeeded, failed, canceled
  std::optional<TaskError> error;

  // The task's id: task_uid when it is not 0, otherwise uid.
  int64_t ID() const { return task_uid != 0 ? task_uid : uid; }
};

struct Stats {
  int64_t number_of_documents = 0;
};

struct SearchResponse {
  std::vector<std::string> hits;  // raw JSON objects
  std::optional<int64_t> estimated_total_hits;
  int64_t processing_time_ms = 0;
  std::string query;
};

// Decoders of answer bodies; a body that does not decode is an error.
Result<Task> DecodeTask(std::string_view body);
Result<Stats> DecodeStats(std::string_view body);
Result<SearchResponse> DecodeSearchResponse(std::string_view body);

}  // namespace nuvra::meili
