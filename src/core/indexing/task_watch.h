// TaskWatch: follows the search engine's tasks that carry index writes the
// database already holds (an indexing job's document batches, deletions,
// the back-fills' documents and vectors). The engine accepts a write at once
// and applies it later; a task that fails then would leave the index behind
// the database until the next start. So each watched task is polled until it
// ends: a failed one is logged with the engine's error and its write is sent
// again once; when that second task fails too, or cannot be sent, the write
// counts as lost and its owner is told (a job lists the files in its error
// log). A task whose end cannot be learnt (engine gone, time-out) is logged
// and left to the start-up repair; so are the writes still unsettled when a
// bounded drain gives up.
//
// One polling thread per watch, started by the constructor and ended by the
// destructor; tasks are checked in the order they were watched,
// which is the order the engine runs them in.
//
// Thread-safety: Watch may be called from any thread, also from a callback
// of this watch; Drain and the destructor from a thread that is not the
// watch's own. Callbacks run on the watch's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apperr/error.h"
#include "base/context.h"
#include "logx/logger.h"
#include "meili/types.h"

namespace nuvra::core {

class TaskWatch {
 public:
  // Polls a task until it is no longer enqueued or processing.
  using WaitFn = std::function<meili::Result<meili::Task>(const base::Context&, const meili::Task&)>;

  // One write to follow.
  struct Write {
    std::string what;  // for log lines: "12 document(s)", "the deletion of <id>"
    // Sends the write again; none when nothing is left to send (the rows
    // went meanwhile). Empty: the write is not sent again.
    std::function<Result<std::optional<meili::Task>>(const base::Context&)> resend;
    // The engine applied the write (or its second sending).
    std::function<void()> on_applied;
    // Both sendings failed: the engine's last error text.
    std::function<void(const std::string& error)> on_lost;
  };

  // ctx bounds every wait (a cancelled job stops watching at once).
  TaskWatch(base::Context ctx, WaitFn wait, logx::Logger log);
  ~TaskWatch();
  TaskWatch(const TaskWatch&) = delete;
  TaskWatch& operator=(const TaskWatch&) = delete;

  void Watch(const meili::Task& task, Write write);
  // Returns once every watched task, and every second sending, has ended or
  // the context has.
  void Drain();
  // Drain with one deadline for all the waits: once bound has passed, the
  // writes whose end is still unknown are given up (left to the start-up
  // repair) and the watch follows nothing more. Returns the number of
  // watched writes whose end was never learnt, the given-up ones included.
  size_t DrainWithin(std::chrono::steady_clock::duration bound);

 private:
  struct Item {
    meili::Task task;
    Write write;
    bool second = false;  // the write's second sending
  };

  void Loop();
  // False when the write's end stays unknown.
  bool Settle(Item& item);

  base::Context ctx_;  // a child of the creator's, so a drain can give up
  WaitFn wait_;
  logx::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;  // mu_
  bool busy_ = false;       // mu_: an item is being settled
  bool stop_ = false;       // mu_
  size_t unknown_ = 0;      // mu_: writes whose end was never learnt
  std::thread thread_;      // started by the constructor; the last member, so it sees the others built
};

}  // namespace nuvra::core
