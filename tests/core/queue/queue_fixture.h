// Helpers of the queue tests: rows of users, locations, tasks and jobs on a
// test container's database, a reader of JSON lines from a pipe with a time
// limit, and small fake worker programs. Header-only (the core test program
// compiles only *_test.cpp files).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/queue/worker_message.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "helpers/child_process.h"
#include "testutil/testutil.h"

namespace nuvra::core::queue_testing {

using testing::Exec;

inline void AddUser(const App& app, const std::string& id, std::optional<std::string> last_active = std::nullopt) {
  Exec(app, "INSERT INTO users(id, email, last_active_at) VALUES (?, ?, ?)", {id, id + "@example.com", last_active});
}

// A location of the user; indexed when last_indexed is given.
inline void AddLocation(const App& app, const std::string& id, const std::string& user_id,
                        const std::string& root = "/nonexistent",
                        std::optional<std::string> last_indexed = std::nullopt,
                        const std::string& provider = "local") {
  Exec(app,
       "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, last_indexed_at) "
       "VALUES (?, ?, ?, ?, ?)",
       {id, user_id, provider, root, last_indexed});
}

// A task row with the given payload and created_at (whole seconds, as the
// database writes it).
inline void AddTask(const App& app, const std::string& id, const IndexJobData& data, const std::string& created_at,
                    std::optional<std::string> started_at = std::nullopt) {
  Exec(app, "INSERT INTO queued_tasks(id, payload, created_at, started_at) VALUES (?, ?, ?, ?)",
       {id, data.ToJSON(), created_at, started_at});
}

inline int64_t CountTasks(const App& app) { return testing::QueryInt(app, "SELECT count(*) FROM queued_tasks"); }

// Reads "\n"-ended lines from a descriptor, each with a time limit.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}

  // The next line, or nothing at the end of the stream or after limit.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next message of that type for that task (other lines are passed
  // over and kept in skipped()).
  std::optional<WorkerMessage> NextOf(std::string_view type, const std::string& task_id = {}) {
    while (auto line = Next()) {
      auto m = ParseWorkerMessage(*line);
      if (m && m->type == type && (task_id.empty() || m->task_id == task_id)) return *m;
      skipped_.push_back(*line);
    }
    return std::nullopt;
  }

  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  int fd_;
  std::string buf_;
  std::vector<std::string> skipped_;
};

// A pipe whose ends close with the object.
struct Pipe {
  helpers::UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = helpers::UniqueFd(fds[0]);
    write = helpers::UniqueFd(fds[1]);
  }
};

// Writes an executable shell script and returns its path.
inline std::filesystem::path WriteScript(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& body) {
  auto path = dir / name;
  {
    std::ofstream f(path, std::ios::binary);
    f << "#!/bin/sh\n" << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

inline std::string JobLine(const std::string& task_id, const IndexJobData& data) {
  WorkerMessage m;
  m.type = "job";
  m.task_id = task_id;
  m.data = data;
  return m.ToJSON() + "\n";
}

}  // namespace nuvra::core::queue_testing
