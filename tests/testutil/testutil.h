// Small helpers shared by the test programs: temporary folders, environment
// overrides, capture of standard error, running a program of our build.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nuvra::testutil {

// A fresh private folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder (creating parents) and returns its path.
  std::filesystem::path Write(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Redirects standard error into a temporary file until Take() or destruction.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Restores standard error and returns what was written meanwhile.
  std::string Take();

 private:
  int saved_fd_ = -1;
  std::string file_;
};

std::string ReadFile(const std::filesystem::path& path);

// Takes the right to raise scheduling priority (CAP_SYS_NICE) out of the
// calling thread's effective set for the life of the object; threads it
// starts meanwhile inherit the lack. Held() is false when a thread without
// the capability could still raise priority (an RLIMIT_NICE of 20 or more)
// or the capability could not be dropped.
class ScopedNoNiceRight {
 public:
  ScopedNoNiceRight();
  ~ScopedNoNiceRight();
  ScopedNoNiceRight(const ScopedNoNiceRight&) = delete;
  ScopedNoNiceRight& operator=(const ScopedNoNiceRight&) = delete;
  bool Held() const { return held_; }

 private:
  bool dropped_ = false;
  bool held_ = false;
};

// Polls cond every `every` until it holds or `limit` passes; returns cond().
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
               std::chrono::milliseconds every = std::chrono::milliseconds(1));

// The threads of a process and the system call each one is blocked in, read
// from /proc/<pid>/task/<tid>/syscall (-1 while the thread runs). This is how
// a test sees that another process or thread has reached the point where it
// waits (a busy database, the end of its input, a full queue) instead of
// guessing how long that takes.
struct ThreadCall {
  pid_t tid = 0;
  long call = -1;
  long first_arg = 0;
};
std::vector<ThreadCall> ThreadCalls(pid_t pid);
// The call one thread is blocked in; nullopt when it runs or has ended.
std::optional<ThreadCall> BlockedCall(pid_t pid, pid_t tid);

// The folder of the executables of this build (build/bin).
std::filesystem::path BinDir();

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};
// Runs a program with arguments, standard input from `input`, and waits.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::vector<std::string>& extra_env = {});

// A program run with pipes on its three standard streams, for tests that
// talk to it line by line, signal it and watch it end. Its standard error is
// collected by a thread of its own. The destructor kills the program (and
// reaps it) if it still runs. Used from one test thread.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // "NAME=value" entries set on top of this process's environment
    // (replacing what it has); a bare "NAME" removes the variable.
    std::vector<std::string> env;
    std::filesystem::path dir;  // working directory; empty: this process's
  };

  explicit Subprocess(const Options& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to its standard input (ignoring a closed pipe).
  void Write(std::string_view text);
  void CloseStdin();

  // The next line of its standard output, without the line feed; nullopt at
  // the end of the output or when none came within the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Its standard error so far.
  std::string Stderr() const;
  // Waits until its standard error holds the text; false after the timeout.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  void Signal(int sig) const;
  // Its exit status once it has ended (-1 when a signal ended it); nullopt
  // while it still runs after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The signal that ended it; 0 when it exited or still runs.
  int term_signal() const { return term_signal_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string out_buf_;
  bool out_eof_ = false;
  std::optional<int> exit_code_;
  int term_signal_ = 0;

  mutable std::mutex err_mu_;
  mutable std::condition_variable err_cv_;
  std::string err_;
  std::thread err_reader_;
};

}  // namespace nuvra::testutil
