// WorkerMessage: one line of the protocol between the api process and its
// indexing worker, in either direction. Each message is one JSON object
// followed by "\n".
//
// Keys in this order: "type" (always written), "taskId", "data", "processed",
// "total", "filename", "message", "totalFiles", "processedFiles",
// "failedFiles", "cpuPercent", "memoryMB", "active". Every field but the type
// is left out when empty (empty text, zero number, absent data); "active" is
// written whenever present, also when false.
//
// Types: "job" {taskId, data} and "activity" {active} go to the worker;
// "progress" {taskId, processed, total}, "file-error" {taskId, filename,
// message}, "job-failed" {taskId, message}, "complete" {taskId, totalFiles,
// processedFiles, failedFiles} and "resource-stat" {cpuPercent, memoryMB}
// come back. Readers ignore keys they do not know and skip a line that does
// not decode.
//
// Plain value type; the functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "core/queue/index_job_data.h"

namespace nuvra::core {

// The longest line the api process reads from its worker.
inline constexpr std::size_t kWorkerOutputLineLimit = std::size_t{8} << 20;
// The longest line the worker reads from the api process (a "job" line
// carries the changed paths of an incremental task).
inline constexpr std::size_t kWorkerInputLineLimit = std::size_t{64} << 20;

// Message types.
inline constexpr std::string_view kMsgJob = "job";
inline constexpr std::string_view kMsgActivity = "activity";
inline constexpr std::string_view kMsgProgress = "progress";
inline constexpr std::string_view kMsgFileError = "file-error";
inline constexpr std::string_view kMsgJobFailed = "job-failed";
inline constexpr std::string_view kMsgComplete = "complete";
inline constexpr std::string_view kMsgResourceStat = "resource-stat";

struct WorkerMessage {
  std::string type;
  std::string task_id;
  std::optional<IndexJobData> data;
  int64_t processed = 0;
  int64_t total = 0;
  std::string filename;
  std::string message;
  int64_t total_files = 0;
  int64_t processed_files = 0;
  int64_t failed_files = 0;
  double cpu_percent = 0;
  double memory_mb = 0;
  std::optional<bool> active;

  // The JSON object, without the line end.
  std::string ToJSON() const;

  friend bool operator==(const WorkerMessage&, const WorkerMessage&) = default;
};

// Decodes one line (without its "\n"). Fails when the line is not a JSON
// object or a known key holds the wrong kind of value (an integer field
// takes only a whole number that fits 64 bits); null counts as absent.
Result<WorkerMessage> ParseWorkerMessage(std::string_view line);

}  // namespace nuvra::core
