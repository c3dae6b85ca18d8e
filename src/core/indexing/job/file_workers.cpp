#include "core/indexing/job/file_workers.h"

#include <pthread.h>

#include "helpers/priority.h"
#include "helpers/resource_budget.h"
#include "logx/logger.h"

namespace nuvra::core::indexing {

FileWorkers::FileWorkers(helpers::ResourceBudget* budget) : budget_(budget) {
  if (budget_ == nullptr) return;
  follower_ = budget_->AddPriorityFollower([this](bool fast) {
    {
      std::lock_guard lock(mu_);
      if (fast_ == fast) return;
      fast_ = fast;
    }
    work_.notify_all();
  });
  // Read under the lock, so a change told meanwhile is not overwritten.
  std::lock_guard lock(mu_);
  fast_ = budget_->Fast();
}

FileWorkers::~FileWorkers() {
  if (budget_ != nullptr) budget_->RemovePriorityFollower(follower_);
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_.notify_all();
  keeper_.notify_all();
  if (keeper_thread_.joinable()) keeper_thread_.join();
  // The keeper has ended: no thread starts any more.
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& [id, t] : threads) t.join();
}

void FileWorkers::Reserve(int n) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  if (!keeper_thread_.joinable()) keeper_thread_ = std::thread([this] { Keep(); });
  while (wanted_ < n) {
    ++wanted_;
    StartLocked();
  }
}

void FileWorkers::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
}

void FileWorkers::StartLocked() {
  ++running_;
  std::thread t([this] { Loop(); });
  // Named here rather than by the thread itself, so it carries its name from
  // the moment Reserve returns, before it has been scheduled at all.
  ::pthread_setname_np(t.native_handle(), kThreadName);
  const std::thread::id id = t.get_id();
  threads_.emplace(id, std::move(t));
}

void FileWorkers::Loop() {
  const logx::Logger log("FileWorkers");
  bool background = false;
  std::unique_lock lock(mu_);
  for (;;) {
    const bool follow = budget_ != nullptr;
    work_.wait(lock, [&] { return closing_ || !tasks_.empty() || (follow && fast_ == background); });
    if (follow && !closing_ && fast_ == background) {
      lock.unlock();
      if (background) {
        if (helpers::EnterThreadForeground()) {
          background = false;
        } else {
          // This thread may not leave the idle class: a fresh one from the
          // keeper takes its place (when closing, it stays to finish the
          // tasks left).
          lock.lock();
          if (closing_) continue;
          --running_;
          ended_.push_back(std::this_thread::get_id());
          lock.unlock();
          keeper_.notify_one();
          return;
        }
      } else {
        if (Status st = helpers::EnterThreadBackground(); !st) log.Warn("{}", st.error().message());
        background = true;
      }
      lock.lock();
      continue;
    }
    if (tasks_.empty()) break;  // closing, nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --running_;
}

void FileWorkers::Keep() {
  ::pthread_setname_np(::pthread_self(), "nuvra-filekeep");
  std::unique_lock lock(mu_);
  for (;;) {
    keeper_.wait(lock, [&] { return closing_ || !ended_.empty(); });
    std::vector<std::thread> done;
    for (const std::thread::id id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
    if (!closing_) {
      while (running_ < wanted_) StartLocked();
    }
    lock.unlock();
    for (std::thread& t : done) t.join();
    lock.lock();
    if (closing_ && ended_.empty()) return;
  }
}

}  // namespace nuvra::core::indexing
