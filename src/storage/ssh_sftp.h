// The SFTP and remote-command steps of the SSH provider, each on a shared
// connection. Each takes the connection's lock only for its own library
// calls, so several threads may share one connection. Internal to the
// storage library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "storage/ssh_connection.h"
#include "storage/timeout.h"

namespace nuvra::storage::internal {

enum class RemoteType { kFile, kFolder, kOther };

struct RemoteEntry {
  std::string name;
  RemoteType type = RemoteType::kOther;
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds since 1970
};

// The entries of a folder, "." and ".." left out.
Result<std::vector<RemoteEntry>> ReadFolder(SSHConnection& conn, const std::string& path);
// The attributes of a path, following links.
Result<RemoteEntry> StatPath(SSHConnection& conn, const std::string& path);
Status RemovePath(SSHConnection& conn, const std::string& path);
Result<std::string> RealPath(SSHConnection& conn, const std::string& path);

// Streams a whole file to sink with up to kSSHReadsInFlight reads pending;
// size_hint receives the size the server states (or -1) before any byte.
// Counts the bytes into counter. Holds the connection's lock for the whole
// transfer and reads every answer it asked for before it closes the file, so
// no answer is left for another caller's wait.
Status StreamFile(SSHConnection& conn, const std::string& path, const std::function<void(int64_t)>& size_hint,
                  const std::function<void(const char*, size_t)>& sink, std::atomic<int64_t>& counter);

// What a remote command gave: its standard output (cut at the caller's
// bound), whether it ended, and its exit status when it did (else -1).
struct CommandRun {
  std::string out;
  bool finished = false;
  int status = -1;
};

// Runs a command on the connection with input, when not empty, as its
// standard input (then end of input). It is given up on when limit passes,
// counted from the start or, with output_extends, from the last output.
CommandRun RunCommandFed(SSHConnection& conn, const std::string& command, std::string_view input,
                         std::chrono::milliseconds limit, bool output_extends, size_t max_output);

// Runs a command on the connection and returns its standard output, or
// empty when it cannot run, ends with a failure status or passes the limit.
std::string RunCommand(SSHConnection& conn, const std::string& command, std::chrono::milliseconds limit);

// Runs op(conn) on a task of its own within the limit; on a time-out shuts
// the connection down, which ends the abandoned step.
template <class F>
auto Timed(const SSHConnectionPtr& conn, std::chrono::milliseconds limit, std::string_view label, F op) {
  auto result = WithTimeout(limit, label, [conn, op = std::move(op)]() mutable { return op(*conn); });
  if (!result && result.error().code() == ErrorCode::kTimeout) conn->Shutdown();
  return result;
}

}  // namespace nuvra::storage::internal
