// FileWorkers: the indexing worker's file-processing threads, kept for the
// life of the job runner and shared by its jobs, which post one task per
// file and bound how many of theirs run at once.
//
// When the pool follows a resource budget, its threads take background
// priority (helpers/priority.h) while the budget is slow and normal priority
// while it is fast; a speed change wakes the idle threads, so they follow
// it between files even when no job runs. A thread that may not return to
// normal priority (no CAP_SYS_NICE) ends, and a keeper thread, which never
// leaves normal priority, starts a fresh one in its place. Everything else
// in the process keeps normal priority.
//
// Thread-safety: Reserve and Post may be called from any thread; the
// destructor waits for the posted tasks and joins every thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::helpers {
class ResourceBudget;
}

namespace nuvra::core::indexing {

class FileWorkers {
 public:
  // The name each file thread carries (/proc/<pid>/task/<tid>/comm).
  static constexpr const char* kThreadName = "nuvra-file";

  // budget: the budget whose speed the threads follow; nullptr: they keep
  // the priority they start with.
  explicit FileWorkers(helpers::ResourceBudget* budget);
  FileWorkers(const FileWorkers&) = delete;
  FileWorkers& operator=(const FileWorkers&) = delete;
  ~FileWorkers();

  // Starts threads until at least n run.
  void Reserve(int n);
  // Runs the task on a file thread; tasks start in the order posted.
  void Post(std::function<void()> task);

 private:
  // One file thread, until closing or until it ends to be replaced.
  void Loop();
  // Starts replacements and joins the threads that ended.
  void Keep();
  // Starts one thread (mu_ held).
  void StartLocked();

  helpers::ResourceBudget* budget_;
  int follower_ = 0;

  std::mutex mu_;
  std::condition_variable work_;   // file threads wait here
  std::condition_variable keeper_;  // the keeper waits here
  std::deque<std::function<void()>> tasks_;
  bool fast_ = true;      // the budget's last told speed
  bool closing_ = false;
  int running_ = 0;       // threads in Loop
  int wanted_ = 0;        // threads asked for by Reserve
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;
  std::thread keeper_thread_;
};

}  // namespace nuvra::core::indexing
