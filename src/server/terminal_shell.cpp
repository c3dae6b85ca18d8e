#include "server/terminal_shell.h"

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/watchdog.h"

namespace nuvra::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = std::chrono::seconds(10);
// Closing the session and waiting for the pump after Stop are bounded too:
// a server or client that stops reading must not keep the terminal's thread.
constexpr auto kCloseLimit = std::chrono::seconds(5);
// poll() wakes at least this often, in case the library holds data that
// arrived while the other stream was read.
constexpr int kIdleWakeMs = 250;

// Shuts the connection's socket down when the time passes or the context
// ends, until disarmed; a blocked library call then fails at once.
base::Watchdog ShutdownTimer(const base::Context& ctx, storage::SSHConnection& conn, Clock::duration limit) {
  return base::Watchdog(ctx, Clock::now() + limit, [&conn] { conn.Shutdown(); });
}

}  // namespace

Result<std::unique_ptr<TerminalShell>> TerminalShell::Start(const base::Context& ctx, storage::SSHConnectionPtr conn,
                                                            int cols, int rows) {
  base::Watchdog timer = ShutdownTimer(ctx, *conn, kStartLimit);
  ssh_channel channel = nullptr;
  std::string failure;
  {
    std::lock_guard lock(conn->mu());
    ssh_session session = conn->session();
    channel = ssh_channel_new(session);
    if (channel == nullptr) {
      failure = ssh_get_error(session);
    } else if (ssh_channel_open_session(channel) != SSH_OK ||
               ssh_channel_request_pty_size(channel, "xterm-256color", cols, rows) != SSH_OK ||
               ssh_channel_request_shell(channel) != SSH_OK) {
      failure = ssh_get_error(session);
      ssh_channel_free(channel);
      channel = nullptr;
    }
  }
  timer.Disarm();
  if (channel == nullptr || timer.fired()) {
    if (channel != nullptr) {
      std::lock_guard lock(conn->mu());
      ssh_channel_free(channel);
    }
    if (ctx.Done()) return Fail(ctx.Err());
    if (timer.fired()) return Fail("Timed out while starting the shell");
    if (failure.empty()) failure = "The shell could not be started";
    return Fail(std::move(failure));
  }
  auto shell = std::unique_ptr<TerminalShell>(new TerminalShell(std::move(conn), channel));
  if (shell->wake_fd_ < 0) return Fail("cannot create the terminal's wake-up descriptor");
  return shell;
}

TerminalShell::TerminalShell(storage::SSHConnectionPtr conn, ssh_channel_struct* channel)
    : conn_(std::move(conn)), channel_(channel), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TerminalShell::~TerminalShell() {
  Stop();
  {
    // Closing tells the server to end the shell (it hangs up the terminal).
    base::Watchdog timer = ShutdownTimer(base::Context::Background(), *conn_, kCloseLimit);
    std::lock_guard lock(conn_->mu());
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TerminalShell::Run(Sender send, std::function<void()> on_end) {
  pump_ = std::thread([this, send = std::move(send), on_end = std::move(on_end)] {
    Pump(send, on_end);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  });
}

void TerminalShell::Write(const base::Context& ctx, std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mu_);
  ctx.Wait(lock, cv_, [&] { return input_.size() < kTerminalMaxQueuedInput || stop_ || ended_; });
  if (stop_ || ended_ || ctx.Done()) return;
  input_.append(bytes);
  lock.unlock();
  Wake();
}

void TerminalShell::Resize(int cols, int rows) {
  {
    std::lock_guard lock(mu_);
    resize_ = std::make_pair(cols, rows);
  }
  Wake();
}

void TerminalShell::Stop() {
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  Wake();
  if (!pump_.joinable()) return;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kCloseLimit, [this] { return ended_; })) {
      // Stuck in a library call: failing the socket releases it.
      lock.unlock();
      conn_->Shutdown();
    }
  }
  pump_.join();
}

void TerminalShell::Wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void TerminalShell::Pump(const Sender& send, const std::function<void()>& on_end) {
  std::string pending;  // input taken from the queue, not yet written
  std::string buffer(kTerminalFrameBytes, '\0');
  int fd = -1;
  {
    std::lock_guard lock(conn_->mu());
    fd = ssh_get_fd(conn_->session());
  }
  for (;;) {
    std::optional<std::pair<int, int>> resize;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      resize = std::exchange(resize_, std::nullopt);
      if (pending.empty() && !input_.empty()) {
        pending.swap(input_);
        cv_.notify_all();
      }
    }

    bool progress = false;
    bool closed = false;
    int read[2] = {0, 0};  // by stream: 0 standard output, 1 standard error
    {
      std::lock_guard lock(conn_->mu());
      // A failed window change or write changes nothing for the shell; the
      // client is not told.
      if (resize) ssh_channel_change_pty_size(channel_, resize->first, resize->second);
      if (!pending.empty()) {
        // Never more than the server's window: a blocking write could wait
        // for a shell that itself waits for us to read its output.
        const std::size_t room = std::min<std::size_t>(ssh_channel_window_size(channel_), kTerminalFrameBytes);
        if (room > 0) {
          const int n = ssh_channel_write(channel_, pending.data(),
                                          static_cast<std::uint32_t>(std::min(pending.size(), room)));
          pending.erase(0, n > 0 ? static_cast<std::size_t>(n) : pending.size());
          progress = true;
        }
      }
    }
    // Standard error first: reading standard output last leaves no output
    // waiting in the library when the socket has nothing more.
    for (int is_stderr : {1, 0}) {
      int n = 0;
      {
        std::lock_guard lock(conn_->mu());
        n = ssh_channel_read_nonblocking(channel_, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                         is_stderr);
      }
      read[is_stderr] = n;
      if (n > 0) {
        progress = true;
        if (!send(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
      }
    }
    if (progress) continue;
    // Nothing to read: the end of the shell (end of file, a broken or closed
    // connection), or a wait for the socket or new input.
    if (read[0] < 0 || read[1] < 0) break;
    {
      std::lock_guard lock(conn_->mu());
      closed = ssh_channel_is_closed(channel_) != 0;
    }
    if (closed) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, kIdleWakeMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
  }
  on_end();
}

}  // namespace nuvra::server
