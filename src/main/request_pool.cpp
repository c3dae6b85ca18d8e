#include "main/request_pool.h"

#include <algorithm>
#include <system_error>

namespace nuvra::main {

RequestPool::RequestPool(Options options) : options_(options) {}

RequestPool::~RequestPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_.size() == finished_.size(); });
  std::vector<std::thread> ended = TakeFinishedLocked();
  lock.unlock();
  for (std::thread& t : ended) t.join();
}

size_t RequestPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

std::vector<std::thread> RequestPool::TakeFinishedLocked() {
  std::vector<std::thread> ended;
  for (std::thread::id id : finished_) {
    auto it = threads_.find(id);
    ended.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  return ended;
}

bool RequestPool::RunnableLocked() const {
  return !quick_.empty() || (!shared_.empty() && running_shared_ < options_.max_threads);
}

void RequestPool::Submit(Lane lane, size_t bytes, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  std::vector<std::thread> ended = TakeFinishedLocked();
  if (!ended.empty()) {
    // Ended threads are past their last use of the lock once they are
    // joined; join them without holding it.
    lock.unlock();
    for (std::thread& t : ended) t.join();
    lock.lock();
  }
  std::deque<Task>& queue = lane == Lane::kQuick ? quick_ : shared_;
  if (lane == Lane::kQuick) {
    space_cv_.wait(lock, [&] { return quick_.size() < options_.max_queued; });
    bytes = 0;  // quick requests are small and brief; the queue bound holds them
  } else {
    space_cv_.wait(lock, [&] {
      return shared_.size() < options_.max_queued &&
             (shared_bytes_ == 0 || shared_bytes_ + bytes <= options_.max_bytes);
    });
    shared_bytes_ += bytes;
  }
  queue.push_back({std::move(fn), bytes});

  // Start another thread when more tasks could start now than there are
  // threads about to look for one.
  const size_t startable = quick_.size() + std::min(shared_.size(), options_.max_threads - running_shared_);
  const size_t alive = threads_.size() - finished_.size();
  if (startable > idle_ + starting_ && alive < options_.max_threads + options_.quick_threads) {
    try {
      std::thread t([this] { Run(); });
      ++starting_;  // before Run can take the lock, which this thread holds
      threads_.emplace(t.get_id(), std::move(t));
    } catch (const std::system_error&) {
      // No thread to be had. With none alive nobody would ever take the task:
      // run it here rather than lose it. Otherwise a running thread takes it
      // when it comes back to the queue.
      if (alive == 0) {
        Task task = std::move(queue.back());
        queue.pop_back();
        shared_bytes_ -= task.bytes;
        lock.unlock();
        task.fn();
        return;
      }
    }
  }
  work_cv_.notify_one();
}

void RequestPool::Run() {
  std::unique_lock lock(mu_);
  --starting_;
  while (true) {
    if (RunnableLocked()) {
      // Quick tasks go first: they must never wait behind slow ones.
      const bool quick = !quick_.empty();
      std::deque<Task>& queue = quick ? quick_ : shared_;
      Task task = std::move(queue.front());
      queue.pop_front();
      if (!quick) ++running_shared_;
      space_cv_.notify_all();
      lock.unlock();
      task.fn();
      task.fn = nullptr;  // release what the task held before taking the lock
      lock.lock();
      if (!quick) {
        --running_shared_;
        shared_bytes_ -= task.bytes;
        if (task.bytes != 0) space_cv_.notify_all();
      }
      continue;
    }
    // Shared tasks that wait for a running one to end are taken by the
    // threads that run those, so an idle thread may leave at closing.
    if (closing_) break;
    ++idle_;
    const bool woken =
        work_cv_.wait_for(lock, options_.idle_timeout, [&] { return RunnableLocked() || closing_; });
    --idle_;
    if (!woken) break;
  }
  finished_.push_back(std::this_thread::get_id());
  done_cv_.notify_all();
}

}  // namespace nuvra::main
