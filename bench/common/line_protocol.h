// The built backend as the benchmarks run it: a child on pipes, sent
// requests of its line protocol and read reply by reply. Header-only.
#pragma once

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "helpers/child_process.h"

namespace nuvra::bench {

// One request line, its newline included.
inline std::string RequestLine(uint64_t id, std::string_view channel, std::string_view token,
                               std::string_view args = "[]") {
  return fmt::format(R"({{"id":"{}","channel":"{}","token":"{}","args":{}}})", id, channel, token, args) + "\n";
}

// The backend's pipes, line by line.
class LinePipe {
 public:
  LinePipe(int in, int out) : in_(in), out_(out) {}

  void Write(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("the backend stopped reading");
      done += static_cast<size_t>(n);
    }
  }

  std::string ReadLine() {
    size_t looked = 0;  // a long answer is searched for its end once
    while (true) {
      const size_t nl = buf_.find('\n', looked);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      looked = buf_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the backend ended");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Writes the request and reads the next reply; the reply and the
  // milliseconds from the write to the read.
  std::pair<std::string, double> Exchange(const std::string& request) {
    const auto start = std::chrono::steady_clock::now();
    Write(request);
    std::string reply = ReadLine();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {std::move(reply), ms};
  }

 private:
  int in_;
  int out_;
  std::string buf_;
};

// The backend started on pipes: requests go through `pipe`; resetting `in`
// ends it.
struct PipedBackend {
  std::shared_ptr<helpers::ChildProcess> child;
  helpers::UniqueFd in, out;
  LinePipe pipe{-1, -1};
};

// Settings for a backend with its data in `dir` that reaches no search or
// embedding server: nothing listens on port 9 of loopback.
inline std::vector<std::pair<std::string, std::string>> SettingsWithoutServers(
    const std::filesystem::path& dir, const std::filesystem::path& public_key) {
  return {{"CLOUD_JWT_PUBLIC_KEY_PATH", public_key.string()},
          {"DATABASE_PATH", (dir / "data/tovk.sqlite").string()},
          {"PREVIEWS_PATH", (dir / "data/previews").string()},
          {"MEILISEARCH_BINARY_PATH", "/nonexistent/meilisearch"},
          {"MEILISEARCH_DATA_PATH", (dir / "data/meilisearch").string()},
          {"MEILISEARCH_URL", "http://127.0.0.1:9"},
          {"EMBEDDING_URL", "http://127.0.0.1:9"}};
}

// Starts the backend at `program` in `dir` with this process's environment
// less `unset` and with `set`; the spawner's error when it cannot.
inline Result<PipedBackend> StartBackend(const std::filesystem::path& program, const std::filesystem::path& dir,
                                         const std::vector<std::string>& unset,
                                         const std::vector<std::pair<std::string, std::string>>& set,
                                         helpers::Stdio err) {
  helpers::SpawnOptions spawn;
  spawn.program = program.string();
  spawn.env = helpers::CurrentEnvironment();
  for (const std::string& name : unset) helpers::UnsetEnvEntry(spawn.env, name);
  for (const auto& [name, value] : set) helpers::SetEnvEntry(spawn.env, name, value);
  spawn.dir = dir;
  spawn.in = helpers::Stdio::kPipe;
  spawn.out = helpers::Stdio::kPipe;
  spawn.err = err;
  auto child = helpers::ChildProcess::Spawn(std::move(spawn));
  if (!child) return std::unexpected(child.error());
  PipedBackend b;
  b.child = *child;
  b.in = b.child->TakeStdin();
  b.out = b.child->TakeStdout();
  b.pipe = LinePipe(b.in.get(), b.out.get());
  return b;
}

}  // namespace nuvra::bench
