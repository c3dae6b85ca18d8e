// A backend that indexes a folder of heavy files, and a look at its worker's
// memory: for the tests that bound what such files take of the worker.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory and quarantine are no memory of the code.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The pid of parent's child that runs the indexing worker; nullopt while none.
inline std::optional<pid_t> WorkerOf(pid_t parent) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (argv.find(std::string("\0worker", 7)) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// A field of /proc/<pid>/status in kB; -1 when the process is gone.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class HeavyFolderTest : public LocalServersTest {
 protected:
  static bool Ok(const jsonobj::Value& reply) { return reply.Find("ok") && reply.Find("ok")->bool_value(); }
  static std::string Text(const jsonobj::Value* v) { return v && v->is_string() ? v->string_value() : ""; }

  // Starts the backend and waits for its worker (worker_).
  void StartWithWorker() {
    StartBackend(false, {"MEILISEARCH_DATA_PATH=" + (dir_.path() / "meili").string(),
                         "NUVRA_PDF_HELPER_PATH=" + (testutil::BinDir() / "nuvra-pdfx").string()});
    ASSERT_TRUE(PollUntil([&] { return (worker_ = WorkerOf(backend_->process().pid())).has_value(); },
                          std::chrono::seconds(120)))
        << "no worker process";
  }

  // Connects root as a local location and waits for its first job to end;
  // the job, or nullopt when it has not ended within four minutes (within
  // the test's own time limit, so that a job that never ends fails with its
  // state instead of being killed; `job` holds the last state seen).
  std::optional<jsonobj::Value> IndexFolder(const std::filesystem::path& root, jsonobj::Value& job) {
    jsonobj::Value connected = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" +
                                                          jsonobj::QuoteString(root.string()) + "}]");
    if (!Ok(connected)) return std::nullopt;
    const std::string location = Text(connected.Find("data")->Find("location")->Find("id"));
    const bool done = PollUntil(
        [&] {
          jsonobj::Value jobs = Request("storage.jobs", "[" + jsonobj::QuoteString(location) + "]");
          if (!Ok(jobs) || jobs.Find("data")->items().empty()) return false;
          job = jobs.Find("data")->items().front();
          const std::string status = Text(job.Find("status"));
          return status == "completed" || status == "failed";
        },
        std::chrono::seconds(240), std::chrono::milliseconds(250));
    if (!done) return std::nullopt;
    return job;
  }

  std::optional<pid_t> worker_;
};

}  // namespace nuvra::e2e
