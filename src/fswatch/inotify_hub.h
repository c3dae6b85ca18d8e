// InotifyHub: the process's one inotify descriptor, its reader thread and
// the table from watch descriptors to the watchers and folders they stand
// for. Internal to fswatch (see fswatch.h for the contract).
//
// Thread-safety: mu_ guards the tables and every inotify_add_watch and
// inotify_rm_watch call; it is never held while a callback runs. Each
// watcher's `closed` flag has its own mutex, and its deliver_mu is held
// while one of its callbacks runs, so that Close can wait for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "fswatch/fswatch.h"
#include "logx/logger.h"

namespace nuvra::fswatch::internal {

struct WatcherState {
  uint64_t id = 0;
  std::string root;  // as given, without a trailing "/" (but "/" itself)
  IgnoreFn ignore;
  ChangeFn on_change;
  LossFn on_loss;

  std::mutex mu;  // guards closed
  bool closed = false;
  std::mutex deliver_mu;  // held while a callback of this watcher runs

  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

class InotifyHub {
 public:
  // The process's hub, made at first use and never destroyed (its thread
  // blocks in poll for the life of the process).
  static InotifyHub& Get();

  // Registers a watcher and watches its tree; all or nothing.
  Result<std::shared_ptr<WatcherState>> Add(const std::string& root, IgnoreFn ignore, ChangeFn on_change,
                                            LossFn on_loss);
  // Drops the watcher's watches; waits for a callback of it under way
  // unless called on the reader thread.
  void Close(const std::shared_ptr<WatcherState>& state);

  void FailAddWatchFrom(std::optional<int> n);
  void PauseReader(bool paused);
  size_t WatchCount();

 private:
  struct Entry {
    uint64_t watcher = 0;
    std::string rel;  // the folder below the watcher's root; "" for the root
  };
  // One finished event or loss, handed to a callback once the lock is free.
  struct Delivery {
    std::shared_ptr<WatcherState> state;
    std::optional<Event> event;
    std::optional<Loss> loss;
  };

  InotifyHub() = default;
  Status StartLocked();
  void Run();
  void Wake();
  void HandleBuffer(const char* data, size_t size, std::vector<Delivery>& out);
  void HandleOverflow(std::vector<Delivery>& out);

  // inotify_add_watch through the test seam: the descriptor or -errno.
  int AddWatchLocked(const std::string& path, bool root);
  // Watches the folder rel of the watcher and every folder below it. A
  // folder that cannot be watched is passed over, except the root and a
  // refusal of the watch limit, which fail the call.
  Status AddTreeLocked(WatcherState& state, const std::string& rel);
  void ForgetWatchLocked(int wd, uint64_t watcher);
  void RemoveSubtreeLocked(uint64_t watcher, const std::string& rel);
  void RemoveWatcherLocked(uint64_t watcher);
  // Closes the watcher after a refused watch and queues its loss.
  void CloseForLimitLocked(const std::shared_ptr<WatcherState>& state, Error error, std::vector<Delivery>& out);

  logx::Logger log_{"FsWatch"};
  std::mutex mu_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::thread reader_;
  std::thread::id reader_id_;
  uint64_t next_id_ = 1;
  std::map<int, std::vector<Entry>> by_wd_;
  std::map<uint64_t, std::set<int>> wds_of_;
  std::map<uint64_t, std::shared_ptr<WatcherState>> watchers_;
  // Test seam: adds left before ENOSPC.
  std::optional<int> adds_before_limit_;

  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  bool pause_wanted_ = false;
  bool paused_ = false;
};

}  // namespace nuvra::fswatch::internal
