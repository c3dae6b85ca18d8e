// TerminalShell: one interactive login shell on an SSH connection, for the
// terminal WebSocket.
//
// libssh lets one thread at a time drive a connection, so a single pump
// thread does all the library calls once the shell runs: it reads the
// shell's standard output and standard error without blocking, hands each
// read (at most kTerminalFrameBytes) to the sender and waits until it has
// been sent before reading on, so a client that reads slowly holds the shell
// back instead of filling memory; it writes queued keyboard input as far as
// the server's window allows and applies window changes. Between events it
// sleeps in poll() on the socket and a wake-up descriptor.
//
// Thread-safety: Write, Resize and Stop may be called from any thread while
// the pump runs; Start and Run from the owning thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "apperr/error.h"
#include "base/context.h"
#include "storage/ssh_connection.h"

struct ssh_channel_struct;

namespace nuvra::server {

// The largest binary frame of shell output.
inline constexpr std::size_t kTerminalFrameBytes = 32768;
// Keyboard input queued beyond this makes the reader wait, so a client that
// types faster than the server reads is held back by its own connection.
inline constexpr std::size_t kTerminalMaxQueuedInput = std::size_t{1} << 20;

class TerminalShell {
 public:
  // Sends one frame of output; false when the client is gone.
  using Sender = std::function<bool(std::string_view bytes)>;

  // Opens a session on the connection, requests a pseudo-terminal
  // "xterm-256color" of the size and starts a login shell, all within 10 s
  // (the socket is shut down when that passes or ctx ends). The error's
  // message is the library's or the time-out's text.
  static Result<std::unique_ptr<TerminalShell>> Start(const base::Context& ctx, storage::SSHConnectionPtr conn,
                                                      int cols, int rows);

  ~TerminalShell();  // Stop(), then closes the session
  TerminalShell(const TerminalShell&) = delete;
  TerminalShell& operator=(const TerminalShell&) = delete;

  // Starts the pump thread. on_end runs on it once the shell has ended (the
  // remote shell exited or the connection broke) and its output has been
  // sent; not when Stop ended the pump or a send failed.
  void Run(Sender send, std::function<void()> on_end);

  // Queues keyboard input; waits while kTerminalMaxQueuedInput bytes are
  // queued, until the pump takes them, the pump ends or ctx ends.
  void Write(const base::Context& ctx, std::string_view bytes);
  // Asks for a window change (the latest one wins).
  void Resize(int cols, int rows);
  // Ends the pump and waits for it.
  void Stop();

 private:
  TerminalShell(storage::SSHConnectionPtr conn, ssh_channel_struct* channel);
  void Pump(const Sender& send, const std::function<void()>& on_end);
  void Wake();

  storage::SSHConnectionPtr conn_;
  ssh_channel_struct* channel_;
  int wake_fd_ = -1;

  std::mutex mu_;  // guards the queue below
  std::condition_variable cv_;
  std::string input_;
  std::optional<std::pair<int, int>> resize_;  // cols, rows
  bool stop_ = false;
  bool ended_ = false;  // the pump has returned

  std::thread pump_;
};

}  // namespace nuvra::server
