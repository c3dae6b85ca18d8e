// The built nuvra-backend run as the desktop front end runs it: pipes on its
// standard streams, a fresh data folder as working directory and database
// location, the test issuer's public key, and managed servers that cannot
// start (no search or embedding server is reached). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/session_tokens.h"
#include "jsonobj/writer.h"
#include "testutil/testutil.h"

namespace nuvra::testing {

inline std::string BackendPath() { return (testutil::BinDir() / "nuvra-backend").string(); }

class Backend {
 public:
  // launcher: a command line the backend is started through (it must exec
  // the backend in its own process), e.g. one that drops privileges.
  explicit Backend(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                   std::vector<std::string> launcher = {}) {
    std::vector<std::string> argv = std::move(launcher);
    argv.push_back(BackendPath());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> full_env = {
        "CLOUD_JWT_PUBLIC_KEY_PATH=" + Issuer().public_pem().string(),
        "OFFLINE_JWT_PUBLIC_KEY_PATH",
        "DATABASE_PATH=" + db_path().string(),
        "PREVIEWS_PATH=" + (dir_.path() / "data/previews").string(),
        "MEILISEARCH_BINARY_PATH=/nonexistent/meilisearch",
        "MEILISEARCH_DATA_PATH=" + (dir_.path() / "data/meilisearch").string(),
        "MEILISEARCH_URL=http://127.0.0.1:9",
        "EMBEDDING_URL=http://127.0.0.1:9",
        "EMBEDDING_MODEL_PATH",
        "TOVK_TEAM_FEATURES",
        "TOVK_EXPERIMENTAL_FEATURES",
        "IS_INDEXING_WORKER",
        "NODE_ENV",
        // The resource budget at its defaults, whatever the test runner sets.
        "NUVRA_RESOURCE_BUDGET",
        "NUVRA_IDLE_BUDGET",
        "NUVRA_ACTIVE_BUDGET",
        "NUVRA_MAX_BUDGET",
        "NUVRA_ASSUME_ACTIVE",
        "NUVRA_ASSUME_IDLE",
        "TOVK_HEADROOM",
        "NUVRA_PPROF_ADDR",
    };
    full_env.insert(full_env.end(), env.begin(), env.end());
    argv_ = std::move(argv);
    env_ = std::move(full_env);
    Start();
  }

  // Ends the backend as the front end does (its input closed) and starts it
  // again on the same data folder and settings; false when it did not end.
  bool Restart() {
    process_->CloseStdin();
    if (!process_->Wait(std::chrono::seconds(60))) return false;
    Start();
    return true;
  }

  testutil::Subprocess& process() { return *process_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path db_path() const { return dir_.path() / "data/tovk.sqlite"; }

  static std::string Token() { return Issuer().Token("user-1", "one@example.com"); }

  // One request line: {"id","channel","token","args"}.
  static std::string Line(std::string_view id, std::string_view channel, std::string_view args_json = "[]",
                          std::optional<std::string> token = Token()) {
    std::string line = "{\"id\":" + jsonobj::QuoteString(id) + ",\"channel\":" + jsonobj::QuoteString(channel);
    line += ",\"token\":" + (token ? jsonobj::QuoteString(*token) : std::string("null"));
    line += ",\"args\":" + std::string(args_json) + "}\n";
    return line;
  }

  void Send(std::string_view id, std::string_view channel, std::string_view args_json = "[]",
            std::optional<std::string> token = Token()) {
    process_->Write(Line(id, channel, args_json, std::move(token)));
  }

  // Sends a request and reads the next reply line.
  std::string Ask(std::string_view id, std::string_view channel, std::string_view args_json = "[]",
                  std::optional<std::string> token = Token()) {
    Send(id, channel, args_json, std::move(token));
    return process_->ReadLine().value_or("<no reply>");
  }

 private:
  void Start() {
    process_ = std::make_unique<testutil::Subprocess>(testutil::Subprocess::Options{argv_, env_, dir_.path()});
  }

  testutil::TempDir dir_;
  std::vector<std::string> argv_, env_;
  std::unique_ptr<testutil::Subprocess> process_;
};

// The reply with its random request id replaced by "R".
inline std::string WithoutRequestID(std::string json) {
  const std::string key = "\"requestId\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return json;
  const size_t start = at + key.size();
  json.replace(start, json.find('"', start) - start, "R");
  return json;
}

}  // namespace nuvra::testing
