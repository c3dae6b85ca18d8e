// RequestPool: the threads that handle line-protocol requests.
//
// Tasks come in two lanes. A shared-lane task starts at once on an idle
// thread, or on a new thread while fewer than max_threads shared tasks run,
// so a slow request (one that waits on the language model or the network)
// never holds up the ones behind it until that many are running; threads
// blocked on I/O cost little more than the stack pages they touched, which
// is why the bound is generous. A quick-lane task (one that never waits on
// anything) goes before every waiting shared task and may also use
// quick_threads further threads that shared tasks never take, so it runs at
// once however many slow tasks fill the shared lane.
//
// Memory stays bounded: at most max_threads + quick_threads threads; at most
// max_queued waiting tasks per lane; and the shared lane holds at most
// max_bytes of request bytes, waiting or running (a single larger request is
// let in alone). Submit blocks while its lane is full, which holds the
// reader back instead of letting a burst grow memory without bound. A
// thread idle for idle_timeout ends, so the pool shrinks again after a
// burst.
//
// Thread-safe: Submit may be called from any thread. The destructor stops
// taking tasks, lets the queued and running ones finish, and joins every
// thread; it must not run on a pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvra::main {

class RequestPool {
 public:
  enum class Lane { kShared, kQuick };

  struct Options {
    size_t max_threads = 256;  // shared-lane tasks running at once
    size_t quick_threads = 16;  // further threads, for quick-lane tasks only
    size_t max_queued = 1024;  // waiting tasks, per lane
    size_t max_bytes = size_t{512} << 20;  // shared-lane request bytes held
    std::chrono::milliseconds idle_timeout{30'000};
  };

  explicit RequestPool(Options options);
  RequestPool() : RequestPool(Options{}) {}
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // A shared-lane task that holds no request bytes.
  void Submit(std::function<void()> task) { Submit(Lane::kShared, 0, std::move(task)); }
  // bytes: the size of the request the task holds until it ends (counted
  // against max_bytes in the shared lane).
  void Submit(Lane lane, size_t bytes, std::function<void()> task);

  // Threads alive now (tests and diagnostics).
  size_t threads() const;

 private:
  struct Task {
    std::function<void()> fn;
    size_t bytes = 0;
  };

  void Run();
  // A waiting task some thread may start now (mu_ held).
  bool RunnableLocked() const;
  // Takes the threads that have ended out of the table (mu_ held).
  std::vector<std::thread> TakeFinishedLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // a task was queued, or closing
  std::condition_variable space_cv_;  // a lane has room
  std::condition_variable done_cv_;   // a thread ended
  std::deque<Task> shared_, quick_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t starting_ = 0;  // threads made that have not taken the lock yet
  size_t idle_ = 0;
  size_t running_shared_ = 0;
  size_t shared_bytes_ = 0;  // waiting and running shared tasks
  bool closing_ = false;
};

}  // namespace nuvra::main
