// ChildProcess: the one way the backend starts another program (the indexing
// worker, the managed servers, ffmpeg, python and the other outside tools).
//
// A child starts without a shell, from an argument list, with exactly the
// environment it is given, with every signal unblocked and every signal
// disposition back at its default (so a SIGPIPE or SIGTERM that this process
// ignores or blocks does not leak into the child), and with no descriptor of
// this process besides its three standard streams. Each stream is the null
// device, a pipe to this process, or this process's own stream.
//
// Each child has one waiter thread of its own that reaps exactly that child
// (never waitpid(-1), which would steal other children's statuses). The child
// is reaped under the same lock that Signal takes, so a signal never reaches a
// process that merely reuses a finished child's id.
//
// RunProgram is the capped form for outside tools: it feeds an input, collects both
// outputs up to a limit (reading and dropping the rest so the tool never
// blocks on a full pipe), and kills the tool when the context ends.
//
// Thread-safety: every method of ChildProcess may be called from any thread.
// The pipe ends are handed out once (Take*) and belong to the taker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::helpers {

// A file descriptor owned by one object and closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// How one standard stream of a child is connected.
enum class Stdio {
  kNull,     // the null device
  kPipe,     // a pipe to this process, handed out by Take*
  kInherit,  // this process's own stream
};

struct SpawnOptions {
  // A path, or a bare name looked up on this process's PATH. It is also the
  // child's argv[0].
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries (see CurrentEnvironment).
  std::vector<std::string> env;
  // Working directory; empty: this process's.
  std::filesystem::path dir;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
  // The child leads a process group of its own, and Signal reaches the whole
  // group (a tool's own helpers included).
  bool new_process_group = false;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// Sets NAME in env, replacing every earlier entry of it.
void SetEnvEntry(std::vector<std::string>& env, std::string_view name, std::string_view value);
// Removes every entry of NAME from env.
void UnsetEnvEntry(std::vector<std::string>& env, std::string_view name);

// The program that a spawn of `name` would run: a name with a "/" is taken as
// it is (it must be an executable file); a bare name is searched for on PATH.
// Fails with kNotFound: exec: "<name>": executable file not found in $PATH.
Result<std::string> LookPath(std::string_view name);

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit status; -1 when ended by a signal or unknown
  int signal = 0;  // the signal that ended it; 0 when it exited

  bool Success() const { return code == 0; }
  // "exit status 3", "signal: terminated", "exit status unknown".
  std::string Text() const;
};

class ChildProcess {
 public:
  using ExitFn = std::function<void(const ExitStatus&)>;

  // Starts the program. Fails when it cannot be found or started; the error
  // names the program and the system's reason.
  static Result<std::shared_ptr<ChildProcess>> Spawn(SpawnOptions options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The file that was run (the PATH search resolved).
  const std::string& path() const { return path_; }

  // The parent's ends of the piped streams; invalid when the stream is not a
  // pipe or was taken already.
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Sends sig to the child (to its group when it leads one). Fails, sending
  // nothing, once the child has been reaped.
  Status Signal(int sig) const;

  bool Exited() const;
  // How it ended; nullopt while it runs.
  std::optional<ExitStatus> Outcome() const;
  // Waits for the end.
  ExitStatus Wait() const;
  // Waits for the end or for the context; the context's error when it ended
  // first (the child is left running).
  Result<ExitStatus> Wait(const base::Context& ctx) const;
  // Runs fn once the child has been reaped: on the waiter thread, or at once
  // on the caller's thread when it already has been.
  void OnExit(ExitFn fn);

  // The exit state shared with the child's waiter thread.
  struct State;

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  std::string path_;
  std::shared_ptr<State> state_;
  UniqueFd in_, out_, err_;
};

// Reads fd to its end and calls on_line for each line (ending at "\n", a "\r"
// before it dropped; a last line without "\n" included). Lines longer than
// max_line end the delivery: from there the stream is read to its end and
// dropped, so the writer never blocks. Returns true when that happened.
bool ReadLines(int fd, std::size_t max_line, const std::function<void(std::string_view)>& on_line);

// Writes all of data to fd (a blocking pipe or file), retrying short writes
// and interrupted calls, without this process getting SIGPIPE when the
// reading end has gone. False on a write error (EPIPE included).
bool WriteAll(int fd, std::string_view data);

struct RunOptions {
  // out and err are always pipes; in is a pipe when input is not empty.
  SpawnOptions spawn;
  std::string input;
  // Bytes kept of each output; the rest is read and dropped.
  std::size_t max_output = 16u << 20;
  // Instead, stop reading an output at its first byte past max_output and
  // close this end, so the program's further writes to it fail (SIGPIPE) and
  // a runaway writer ends at once rather than at its time-out.
  bool close_over_limit = false;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs a program to its end. When ctx ends first the child (its group when
// it leads one) is killed with SIGKILL and reaped, and ctx's error returned.
// A non-zero exit is not an error here: the caller reads status.
Result<RunResult> RunProgram(const base::Context& ctx, RunOptions options);

}  // namespace nuvra::helpers
