// LineServer: the line-protocol loop of the desktop front end.
//
// Reads standard input line by line; a line that does not parse as a
// request, or whose id is empty, is dropped without a reply. Every other
// request is counted in flight and handled on the request pool: the
// dispatcher answers it (with a background context that is never
// cancelled) and the reply writer sends the reply as one line. Replies leave
// in the order their requests finish. "health" and "app.activity" take the
// pool's quick lane, so they are answered at once however many slow
// requests (a question to the language model, a remote drive) are in
// flight; everything else shares the other lane. At the end of input (or a read error)
// Serve waits for the requests in flight, at most the drain time, and
// returns; the caller then shuts the process down.
//
// Thread-safety: Serve runs on one thread; the requests run on the pool.
// The destructor waits for the requests still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "ipc/dispatcher.h"
#include "main/reply_writer.h"
#include "main/request_pool.h"

namespace nuvra::main {

struct LineServerOptions {
  int in_fd = 0;
  size_t buffer_size = 1 << 20;    // 1 MiB
  size_t max_line = size_t{256} << 20;
  std::chrono::milliseconds drain{3000};
  RequestPool::Options pool;
};

class LineServer {
 public:
  LineServer(const ipc::Dispatcher& dispatcher, ReplyWriter& writer, LineServerOptions options = {});
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Reads to the end of input; returns once the requests in flight have
  // finished or the drain time has passed.
  void Serve();

  // Requests in flight now.
  size_t InFlight() const;

 private:
  void Handle(ipc::Request request);
  void Done();

  const ipc::Dispatcher& dispatcher_;
  ReplyWriter& writer_;
  LineServerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  size_t in_flight_ = 0;
  RequestPool pool_;  // last: its destructor waits for the requests, which use the members above
};

}  // namespace nuvra::main
