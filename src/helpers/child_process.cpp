/*
 * Starts child programs with posix_spawn and tracks how they end. Spawn resolves the program with
 * LookPath and plans each standard stream: the null device, inherited, or a pipe whose child end
 * is dup2'd onto 0, 1 or 2. It then closes every other descriptor, resets signals and starts a
 * detached waiter thread that shares a State with the ChildProcess. The waiter reaps the child
 * under State::mu, sets reaped, wakes waiters and runs OnExit callbacks; Signal, Exited, Outcome
 * and Wait read reaped under that same lock. RunProgram builds on Spawn with a poll loop that
 * feeds input, collects capped output and kills the child on cancellation.
 */
#include "helpers/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "httpclient/line_splitter.h"

extern char** environ;

namespace nuvra::helpers {

// The self-check matters: without it Reset would close the descriptor that Release then hands
// back, leaving a closed number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

// Gives up ownership without closing; the caller becomes responsible for closing the returned
// descriptor.
int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// 64 KiB, the read size of ReadCapped (a stack buffer) and of ReadLines.
constexpr std::size_t kReadBlock = 64u << 10;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool IsEntryOf(std::string_view entry, std::string_view name) {
  // Only a whole name followed by '=' matches. For name "PATH", "PATH=/bin" matches, but "PATHX=1"
  // and a bare "PATH" do not.
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A new pipe whose ends are both close-on-exec and above the standard
// streams, so that placing one end on 0, 1 or 2 in the child never clobbers
// another end.
Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs other threads spawn meanwhile. The child's copy
  // comes from dup2, which clears the flag on the new number.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::IO(fmt::format("creating a pipe: {}", ErrnoText(errno))));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    // F_DUPFD_CLOEXEC returns the lowest free number at or above 3; assigning to end then closes
    // the original low descriptor.
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(Error::IO(fmt::format("creating a pipe: {}", ErrnoText(errno))));
    end = UniqueFd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

// Owns the spawn attribute and file-action objects of one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Every signal unblocked and every disposition back at its default in the
// child; optionally a process group of its own.
void SetSignalsAndGroup(posix_spawnattr_t& attr, bool new_group) {
  sigset_t none;
  sigemptyset(&none);
  // An empty mask: the child starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  // SIGKILL and SIGSTOP are left out because their dispositions cannot be set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid, so the child leads a new group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
}

// Connects one standard stream of the child; for a pipe, `ours` receives
// this process's end.
Status PlanStream(posix_spawn_file_actions_t& actions, Stdio mode, int target, UniqueFd& ours, UniqueFd& theirs) {
  switch (mode) {
    case Stdio::kNull:
      // Standard input opens the null device read-only, and the two outputs open it write-only.
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stdio::kInherit:
      return {};
    case Stdio::kPipe: {
      UniqueFd read_end, write_end;
      if (auto st = MakePipe(read_end, write_end); !st) return st;
      // The child reads its stdin, so it gets the read end and this process keeps the write end;
      // for stdout and stderr it is the reverse.
      if (target == 0) {
        ours = std::move(write_end);
        theirs = std::move(read_end);
      } else {
        ours = std::move(read_end);
        theirs = std::move(write_end);
      }
      // theirs stays open here until Spawn returns, so the descriptor still exists when
      // posix_spawn performs this dup2.
      posix_spawn_file_actions_adddup2(&actions, theirs.get(), target);
      return {};
    }
  }
  return {};
}

// The pointers point into texts, so texts must outlive the list and stay unchanged while it is
// used. The trailing null ends the list as exec expects.
std::vector<char*> PointerList(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Writes to a pipe without this process getting SIGPIPE when the reader has
// gone: the signal is blocked on this thread for the write, and the one the
// write raised is taken back before unblocking. The kernel raises it also
// when a blocked write had written part of its data before the reader went
// (the write then returns that part), so a SIGPIPE that appeared during the
// write is taken back whatever the write returned.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // A SIGPIPE already pending before the write was not raised by it and is left in place.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  // The signal is taken back only when this thread did not already block SIGPIPE and none was
  // pending before, so only the one this write raised is consumed.
  if (!sigismember(&old, SIGPIPE) && !was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    timespec zero{};
    // A zero timeout makes sigtimedwait take the pending signal without ever waiting; EINTR is
    // retried.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // errno is restored after the signal calls so callers see the write's own error.
  errno = err;
  return n;
}

// Reads what is available into `into` up to `cap` bytes, dropping the rest.
// False at the end of the stream or on a read error.
bool ReadCapped(int fd, std::string& into, std::size_t cap, bool& truncated) {
  char buf[kReadBlock];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // EINTR and EAGAIN mean nothing was read yet, and the stream stays open; any other error ends
  // it.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Example: cap 10, into holds 8, read returns 5. Then room is 2 and keep is 2, truncated is set,
  // and the other 3 bytes are dropped, though still drained from the pipe.
  std::size_t room = into.size() < cap ? cap - into.size() : 0;
  std::size_t keep = std::min(room, static_cast<std::size_t>(n));
  into.append(buf, keep);
  if (keep < static_cast<std::size_t>(n)) truncated = true;
  return true;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void SetEnvEntry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // Removing first leaves exactly one entry for the name, placed at the end.
  UnsetEnvEntry(env, name);
  env.push_back(fmt::format("{}={}", name, value));
}

void UnsetEnvEntry(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) { return IsEntryOf(entry, name); });
}

Result<std::string> LookPath(std::string_view name) {
  std::string wanted(name);
  // A name with a slash skips the PATH search and is checked as given.
  if (wanted.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(wanted.c_str(), &st) != 0) {
      int err = errno;
      return Fail(Error(fmt::format("{}: {}", wanted, ErrnoText(err)),
                        err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kNone));
    }
    if (!S_ISREG(st.st_mode) || ::access(wanted.c_str(), X_OK) != 0) {
      // The file exists but is not a regular executable file, so it is reported as permission
      // denied.
      return Fail(Error(fmt::format("{}: {}", wanted, ErrnoText(EACCES))));
    }
    return wanted;
  }
  if (!wanted.empty()) {
    const char* env_path = std::getenv("PATH");
    // Without PATH, a default list of /bin and /usr/bin is searched.
    std::string_view dirs = env_path ? env_path : "/bin:/usr/bin";
    while (true) {
      std::size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // An empty PATH element, as in "/bin::/usr/bin" or a leading ':', means the current
      // directory.
      std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, wanted);
      if (IsExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  // An empty name skips the search and lands here directly.
  return Fail(Error::NotFound(fmt::format("exec: \"{}\": executable file not found in $PATH", wanted)));
}

std::string ExitStatus::Text() const {
  if (signal > 0) {
    // The description is lowered at its first letter, so "Terminated" gives "signal: terminated";
    // an undescribed signal falls back to its number.
    const char* described = ::sigdescr_np(signal);
    std::string name = described ? described : std::to_string(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return fmt::format("signal: {}", name);
  }
  // code is still -1 when waitpid could not report an end.
  if (code < 0) return "exit status unknown";
  return fmt::format("exit status {}", code);
}

// Shared through shared_ptr, so the waiter can outlive the ChildProcess. pid and group are written
// before the waiter thread starts.
struct ChildProcess::State {
  pid_t pid = -1;
  bool group = false;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool reaped = false;  // mu
  ExitStatus status;    // set once, before reaped
  std::vector<ExitFn> on_exit;  // mu
};

namespace {

// The child's one waiter: waits without reaping, then reaps under the lock
// that Signal takes, so no signal can reach a reused id.
void WaitForChild(const std::shared_ptr<ChildProcess::State>& s) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused while Signal may still target
  // it.
  while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::vector<ChildProcess::ExitFn> fns;
  {
    std::lock_guard lock(s->mu);
    int raw = 0;
    pid_t r;
    // The real reap happens under mu; from then on Signal sees reaped and sends nothing.
    while ((r = ::waitpid(s->pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    // If waitpid fails for another reason, status keeps code -1 and signal 0, which Text reports
    // as unknown.
    if (r == s->pid) {
      if (WIFEXITED(raw)) {
        s->status.code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        s->status.signal = WTERMSIG(raw);
      }
    }
    s->reaped = true;
    // Callbacks are moved out and run after the lock is released, so a callback can call Exited,
    // Wait or OnExit without blocking on mu.
    fns.swap(s->on_exit);
  }
  s->cv.notify_all();
  for (auto& fn : fns) fn(s->status);
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::Spawn(SpawnOptions options) {
  // The program is resolved first, so a missing program fails before any pipe is made.
  auto path = LookPath(options.program);
  if (!path) return Fail(path.error());
  if (!options.dir.empty()) {
    std::error_code ec;
    // A missing or non-directory dir fails here with ENOENT's text rather than inside the child.
    if (!std::filesystem::is_directory(options.dir, ec)) {
      return Fail(Error(fmt::format("working directory {}: {}", options.dir.string(), ErrnoText(ENOENT))));
    }
  }

  // Built with new because the constructor is private.
  std::shared_ptr<ChildProcess> child(new ChildProcess());
  SpawnSetup setup;
  // The child's ends of the pipes. They close when Spawn returns, leaving only the child's copies,
  // so this process's ends see end of stream once the child exits.
  UniqueFd theirs[3];
  if (auto st = PlanStream(setup.actions, options.in, 0, child->in_, theirs[0]); !st) return Fail(st.error());
  if (auto st = PlanStream(setup.actions, options.out, 1, child->out_, theirs[1]); !st) return Fail(st.error());
  if (auto st = PlanStream(setup.actions, options.err, 2, child->err_, theirs[2]); !st) return Fail(st.error());
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.dir.c_str());
  // File actions run in order, so closing from 3 comes after the dup2s and leaves the child only
  // 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  SetSignalsAndGroup(setup.attr, options.new_process_group);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  // argv[0] is the program as given, not the resolved path.
  argv_texts.push_back(options.program);
  for (auto& a : options.args) argv_texts.push_back(std::move(a));
  std::vector<char*> argv = PointerList(argv_texts);
  std::vector<char*> envp = PointerList(options.env);

  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno.
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    return Fail(Error(fmt::format("{}: {}", *path, ErrnoText(rc)), rc == ENOENT ? ErrorCode::kNotFound : ErrorCode::kNone));
  }

  child->pid_ = pid;
  child->path_ = std::move(*path);
  // State exists only after a successful spawn, so a failed Spawn starts no waiter.
  child->state_ = std::make_shared<State>();
  child->state_->pid = pid;
  child->state_->group = options.new_process_group;
  try {
    // The thread holds its own reference to State, so it may keep running after the ChildProcess
    // is destroyed.
    std::thread([s = child->state_] { WaitForChild(s); }).detach();
  } catch (const std::system_error& e) {
    // Without a waiter nobody would reap it: end it here.
    ::kill(pid, SIGKILL);
    int raw = 0;
    // The blocking waitpid reaps the killed child so no zombie is left.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error(fmt::format("{}: starting its waiter: {}", child->path_, e.what())));
  }
  return child;
}

ChildProcess::~ChildProcess() = default;

// Moving out leaves the member at -1, so a second call returns an invalid UniqueFd.
UniqueFd ChildProcess::TakeStdin() { return std::move(in_); }
UniqueFd ChildProcess::TakeStdout() { return std::move(out_); }
UniqueFd ChildProcess::TakeStderr() { return std::move(err_); }

Status ChildProcess::Signal(int sig) const {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail(Error::NotFound(fmt::format("process {} has already ended", pid_)));
  // A negative pid addresses the whole process group the child leads.
  pid_t target = state_->group ? -pid_ : pid_;
  if (::kill(target, sig) != 0) return Fail(Error(fmt::format("signalling process {}: {}", pid_, ErrnoText(errno))));
  return {};
}

bool ChildProcess::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

std::optional<ExitStatus> ChildProcess::Outcome() const {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) return std::nullopt;
  return state_->status;
}

ExitStatus ChildProcess::Wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate covers spurious wakeups and a reap that happened before the wait began.
  state_->cv.wait(lock, [&] { return state_->reaped; });
  return state_->status;
}

Result<ExitStatus> ChildProcess::Wait(const base::Context& ctx) const {
  std::unique_lock lock(state_->mu);
  // False means the context ended first; the child keeps running.
  if (!ctx.Wait(lock, state_->cv, [&] { return state_->reaped; })) return Fail(ctx.Err());
  return state_->status;
}

void ChildProcess::OnExit(ExitFn fn) {
  {
    std::lock_guard lock(state_->mu);
    // The check and the push share one lock with the waiter's swap, so fn is either queued before
    // the swap or run below, never both.
    if (!state_->reaped) {
      state_->on_exit.push_back(std::move(fn));
      return;
    }
  }
  // Runs on the caller's thread, outside the lock.
  fn(state_->status);
}

bool ReadLines(int fd, std::size_t max_line, const std::function<void(std::string_view)>& on_line) {
  httpclient::LineSplitter splitter(max_line);
  auto deliver = [&](std::string_view line) {
    on_line(line);
    return true;
  };
  std::string buf(kReadBlock, '\0');
  bool overlong = false;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After the first overlong line, reads continue only to drain the pipe so the writer never
    // blocks.
    if (!overlong && !splitter.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), deliver)) {
      overlong = true;
    }
  }
  // Finish hands over a last line that has no newline.
  if (!overlong && !splitter.Finish(deliver)) overlong = true;
  return overlong;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops only what was written, and the loop writes the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<RunResult> RunProgram(const base::Context& ctx, RunOptions options) {
  // A context that has already ended fails before anything is spawned.
  if (ctx.Done()) return Fail(ctx.Err());
  options.spawn.out = Stdio::kPipe;
  options.spawn.err = Stdio::kPipe;
  // With empty input, stdin keeps the spawn option's mode (the null device by default).
  if (!options.input.empty()) options.spawn.in = Stdio::kPipe;
  auto spawned = ChildProcess::Spawn(std::move(options.spawn));
  if (!spawned) return Fail(spawned.error());
  ChildProcess& child = **spawned;
  UniqueFd in = child.TakeStdin(), out = child.TakeStdout(), err = child.TakeStderr();
  // A non-blocking stdin lets the loop write only what fits, so a child that stops reading cannot
  // stall the loop while its outputs fill.
  if (in.valid()) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

  // The context's end wakes the poll below through this pipe.
  UniqueFd wake_read, wake_write;
  // The child is already running, so on failure it is killed and reaped before returning.
  if (auto st = MakePipe(wake_read, wake_write); !st) {
    (void)child.Signal(SIGKILL);
    child.Wait();
    return Fail(st.error());
  }
  // Writing one byte makes wake_read readable, which ends the poll below.
  auto on_done = ctx.OnDone([fd = wake_write.get()] {
    char b = 1;
    (void)!::write(fd, &b, 1);
  });

  RunResult result;
  std::size_t written = 0;
  bool cancelled = false;
  // Runs until every pipe is closed: outputs at end of stream or over the limit, input when fully
  // written or failed.
  while (!cancelled && (out.valid() || err.valid() || in.valid())) {
    // At most four entries: the wake pipe plus three streams. The *_i indexes record each stream's
    // slot, or -1 when it is absent.
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake_read.get(), POLLIN, 0};
    int out_i = out.valid() ? static_cast<int>(n) : -1;
    if (out.valid()) fds[n++] = {out.get(), POLLIN, 0};
    int err_i = err.valid() ? static_cast<int>(n) : -1;
    if (err.valid()) fds[n++] = {err.get(), POLLIN, 0};
    int in_i = in.valid() ? static_cast<int>(n) : -1;
    if (in.valid()) fds[n++] = {in.get(), POLLOUT, 0};
    // A deadline alone fires no cancellation callback: poll until it.
    int wait_ms = -1;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
      // Example: 2.3 s left rounds up to 2300 ms. A passed deadline gives 0, so poll returns at
      // once; the 60 s cap bounds each poll even far from the deadline.
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // A timeout rechecks the context, since reaching the deadline wrote nothing to the wake
      // pipe.
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      continue;
    }
    // Any event on the wake pipe means the context ended.
    if (fds[0].revents != 0) {
      cancelled = true;
      break;
    }
    // POLLHUP and POLLERR are included so that a closed writer still leads to a read that returns
    // 0 and closes the end.
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (out_i >= 0 && (fds[out_i].revents & kReadable) &&
        (!ReadCapped(out.get(), result.out, options.max_output, result.out_truncated) ||
         (options.close_over_limit && result.out_truncated))) {
      // Closing this end makes later writes by the child to that stream fail.
      out.Reset();
    }
    if (err_i >= 0 && (fds[err_i].revents & kReadable) &&
        (!ReadCapped(err.get(), result.err, options.max_output, result.err_truncated) ||
         (options.close_over_limit && result.err_truncated))) {
      err.Reset();
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // written carries progress across iterations; each write offers the remaining tail.
      ssize_t k = WriteNoSigpipe(in.get(), options.input.data() + written, options.input.size() - written);
      if (k > 0) written += static_cast<std::size_t>(k);
      // EAGAIN means the pipe is full: the end stays open and poll waits for POLLOUT again.
      bool again = k < 0 && (errno == EAGAIN || errno == EINTR);
      // A hard error such as EPIPE, or the whole input written, closes stdin so the child sees end
      // of input.
      if ((k < 0 && !again) || written == options.input.size()) in.Reset();
    }
  }
  if (!cancelled) {
    // Closed outputs do not mean the child has exited, so this wait still honours ctx.
    auto status = child.Wait(ctx);
    if (status) {
      result.status = *status;
      return result;
    }
  }
  (void)child.Signal(SIGKILL);
  // Reached on cancellation or when the wait was cut short by ctx. The blocking Wait lets the
  // waiter reap the killed child before returning.
  child.Wait();
  return Fail(ctx.Err());
}

}  // namespace nuvra::helpers
