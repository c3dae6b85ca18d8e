// Helpers shared by the end-to-end tests: a free loopback port for the
// servers the backend starts, a bounded poll for an event, a read of the
// backend's database, and a fixture running the backend with this build's
// local servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jsonobj/parse.h"
#include "main/backend.h"
#include "testutil/testutil.h"

namespace nuvra::e2e {

// A loopback port nobody listens on right now.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Polls until done() holds or the bound has passed; the last answer of done().
inline bool PollUntil(const std::function<bool()>& done, std::chrono::seconds bound,
                      std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  return testutil::PollUntil(done, bound, every);
}

// Every row of a query on a database, read-only, columns joined by "|", rows
// ended by a line feed (NULL for a null column); empty on an error.
inline std::string QueryRows(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          out += c > 0 ? "|" : "";
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out += "\n";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// A test with one backend that runs its worker, this build's nuvra-searchd
// and, when asked, nuvra-embedd at 64 dimensions, each on a free port; the
// resource budget and headroom are off so that jobs run at once.
class LocalServersTest : public ::testing::Test {
 protected:
  // args: the backend's mode ({"http"} for the development server);
  // launcher: a command line the backend is started through.
  void StartBackend(bool with_embedder, std::vector<std::string> extra_env = {},
                    std::vector<std::string> args = {}, std::vector<std::string> launcher = {}) {
    const std::filesystem::path bin = testutil::BinDir();
    std::vector<std::string> env = {
        "MEILISEARCH_BINARY_PATH=" + (bin / "nuvra-searchd").string(),
        fmt::format("MEILISEARCH_URL=http://127.0.0.1:{}", FreeLoopbackPort()),
        "MEILISEARCH_API_KEY",
        "LLM_URL=http://127.0.0.1:9",
        "NUVRA_RESOURCE_BUDGET=off",
        "TOVK_HEADROOM=off",
    };
    if (with_embedder) {
      const auto model = dir_.Write("model.txt", "nuvra-embedd dimensions=64\n");
      env.insert(env.end(), {"EMBEDDING_BINARY_PATH=" + (bin / "nuvra-embedd").string(),
                             fmt::format("EMBEDDING_URL=http://127.0.0.1:{}", FreeLoopbackPort()),
                             "EMBEDDING_MODEL_PATH=" + model.string(), "EMBEDDING_DIMENSIONS=64"});
    } else {
      env.push_back("EMBEDDING_BINARY_PATH=/nonexistent/llama-server");
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    backend_ = std::make_unique<testing::Backend>(std::move(args), std::move(env), std::move(launcher));
  }

  void TearDown() override {
    if (!backend_) return;
    if (HasFailure()) ADD_FAILURE() << "backend log:\n" << backend_->process().Stderr().substr(0, 20000);
    backend_->process().CloseStdin();
    if (!backend_->process().Wait(std::chrono::seconds(30))) backend_->process().Signal(SIGKILL);
  }

  // The reply to one request, whatever it is.
  jsonobj::Value Request(std::string_view channel, std::string_view args = "[]",
                         const std::string& token = testing::Backend::Token()) {
    const std::string line = backend_->Ask(fmt::format("r{}", ++next_id_), channel, args, token);
    auto v = jsonobj::ParseValue(line);
    EXPECT_TRUE(v.has_value()) << channel << ": " << line;
    return v ? std::move(*v) : jsonobj::Value();
  }

  // The reply to one request, which must be ok.
  jsonobj::Value Ask(std::string_view channel, std::string_view args = "[]",
                     const std::string& token = testing::Backend::Token()) {
    const std::string line = backend_->Ask(fmt::format("r{}", ++next_id_), channel, args, token);
    auto v = jsonobj::ParseValue(line);
    EXPECT_TRUE(v.has_value() && v->Find("ok") && v->Find("ok")->bool_value()) << channel << ": " << line;
    return v ? *v : jsonobj::Value();
  }

  testutil::TempDir dir_;
  std::unique_ptr<testing::Backend> backend_;
  int next_id_ = 0;
};

}  // namespace nuvra::e2e
