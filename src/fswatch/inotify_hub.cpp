#include "fswatch/inotify_hub.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace nuvra::fswatch::internal {

namespace {

// Folders only, never through a link; content changes, attribute changes
// and the four structural events. IN_EXCL_UNLINK keeps removed files that
// are still open from reporting further writes.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
// Below the root a folder is never watched through a link; the root
// itself may be reached through one.
constexpr uint32_t kMask = kFolderMask | IN_DONT_FOLLOW;
constexpr uint32_t kStructural = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string ErrnoText(int err) { return std::strerror(err); }

Error AddWatchError(const std::string& path, int err) {
  if (err == ENOSPC) {
    return Error::Unavailable(fmt::format(
        "inotify_add_watch {}: the limit of inotify watches is reached - raise fs.inotify.max_user_watches "
        "to watch this folder",
        path));
  }
  return Error(fmt::format("inotify_add_watch {}: {}", path, ErrnoText(err)));
}

// The refusal of the watch limit (the only failure with this code here).
bool IsWatchLimit(const Error& e) { return e.code() == ErrorCode::kUnavailable; }

bool IsFolder(const std::string& parent, const dirent* d) {
  if (d->d_type == DT_DIR) return true;
  if (d->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return lstat(Join(parent, d->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

InotifyHub& InotifyHub::Get() {
  static InotifyHub* hub = new InotifyHub();
  return *hub;
}

Status InotifyHub::StartLocked() {
  if (fd_ >= 0) return {};
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error(fmt::format("inotify_init1: {}", ErrnoText(errno))));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    close(fd);
    return Fail(Error(fmt::format("inotify reader: eventfd: {}", ErrnoText(err))));
  }
  fd_ = fd;
  wake_fd_ = wake;
  reader_ = std::thread([this] { Run(); });
  reader_id_ = reader_.get_id();
  reader_.detach();
  return {};
}

void InotifyHub::Wake() {
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

int InotifyHub::AddWatchLocked(const std::string& path, bool root) {
  if (adds_before_limit_) {
    if (*adds_before_limit_ <= 0) return -ENOSPC;
    --*adds_before_limit_;
  }
  const int wd = inotify_add_watch(fd_, path.c_str(), root ? kFolderMask : kMask);
  return wd < 0 ? -errno : wd;
}

Status InotifyHub::AddTreeLocked(WatcherState& state, const std::string& rel) {
  std::vector<std::string> pending{rel};
  std::set<int> seen;  // a folder met twice (a bind mount of its parent) is walked once
  while (!pending.empty()) {
    const std::string dir_rel = std::move(pending.back());
    pending.pop_back();
    const std::string dir = Join(state.root, dir_rel);
    const int wd = AddWatchLocked(dir, dir_rel.empty());
    if (wd < 0) {
      // A folder that went away or cannot be read is not watched; the
      // rescans cover it. The root and the watch limit are the caller's.
      if (-wd == ENOSPC || dir_rel == rel) return Fail(AddWatchError(dir, -wd));
      continue;
    }
    std::vector<Entry>& entries = by_wd_[wd];
    bool known = false;
    for (Entry& e : entries) {
      if (e.watcher == state.id) {
        e.rel = dir_rel;  // moved within the tree: the new name holds
        known = true;
      }
    }
    if (!known) entries.push_back(Entry{state.id, dir_rel});
    wds_of_[state.id].insert(wd);
    if (!seen.insert(wd).second) continue;

    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (state.ignore && state.ignore(name)) continue;
      if (IsFolder(dir, e)) pending.push_back(Join(dir_rel, std::string(name)));
    }
    closedir(d);
  }
  return {};
}

void InotifyHub::ForgetWatchLocked(int wd, uint64_t watcher) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.watcher == watcher; });
  if (it->second.empty()) {
    inotify_rm_watch(fd_, wd);
    by_wd_.erase(it);
  }
}

void InotifyHub::RemoveSubtreeLocked(uint64_t watcher, const std::string& rel) {
  auto owned = wds_of_.find(watcher);
  if (owned == wds_of_.end()) return;
  const std::string prefix = rel + "/";
  std::vector<int> gone;
  for (int wd : owned->second) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) continue;
    for (const Entry& e : it->second) {
      if (e.watcher == watcher && (e.rel == rel || e.rel.starts_with(prefix))) gone.push_back(wd);
    }
  }
  for (int wd : gone) {
    ForgetWatchLocked(wd, watcher);
    owned->second.erase(wd);
  }
}

void InotifyHub::RemoveWatcherLocked(uint64_t watcher) {
  if (auto owned = wds_of_.find(watcher); owned != wds_of_.end()) {
    for (int wd : owned->second) ForgetWatchLocked(wd, watcher);
    wds_of_.erase(owned);
  }
  watchers_.erase(watcher);
}

Result<std::shared_ptr<WatcherState>> InotifyHub::Add(const std::string& root, IgnoreFn ignore, ChangeFn on_change,
                                                      LossFn on_loss) {
  auto state = std::make_shared<WatcherState>();
  state->root = root;
  while (state->root.size() > 1 && state->root.back() == '/') state->root.pop_back();
  state->ignore = std::move(ignore);
  state->on_change = std::move(on_change);
  state->on_loss = std::move(on_loss);

  std::lock_guard lock(mu_);
  if (auto st = StartLocked(); !st) return Fail(st.error());
  state->id = next_id_++;
  watchers_[state->id] = state;
  if (auto st = AddTreeLocked(*state, ""); !st) {
    RemoveWatcherLocked(state->id);
    return Fail(st.error());
  }
  return state;
}

void InotifyHub::Close(const std::shared_ptr<WatcherState>& state) {
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return;
    state->closed = true;
  }
  {
    std::lock_guard lock(mu_);
    RemoveWatcherLocked(state->id);
  }
  // A callback already under way finishes before Close returns.
  if (std::this_thread::get_id() != reader_id_) std::lock_guard wait(state->deliver_mu);
}

void InotifyHub::CloseForLimitLocked(const std::shared_ptr<WatcherState>& state, Error error,
                                     std::vector<Delivery>& out) {
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return;
    state->closed = true;
  }
  RemoveWatcherLocked(state->id);
  log_.Warn("Stopped watching {}: {}", state->root, error.message());
  out.push_back(Delivery{state, std::nullopt, Loss{LossKind::kWatchLimit, std::move(error)}});
}

void InotifyHub::HandleOverflow(std::vector<Delivery>& out) {
  log_.Warn("The inotify event queue overflowed - changes may have been missed; every watched folder is scanned again");
  std::vector<std::shared_ptr<WatcherState>> all;
  for (auto& [id, state] : watchers_) all.push_back(state);
  for (const auto& state : all) {
    if (state->IsClosed()) continue;
    // Folders made while events were lost have no watch yet.
    if (auto st = AddTreeLocked(*state, ""); !st) {
      CloseForLimitLocked(state, st.error(), out);
      continue;
    }
    out.push_back(Delivery{state, std::nullopt, Loss{LossKind::kOverflow, Error("inotify event queue overflowed")}});
  }
}

void InotifyHub::HandleBuffer(const char* data, size_t size, std::vector<Delivery>& out) {
  std::lock_guard lock(mu_);
  size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    inotify_event ev;
    std::memcpy(&ev, data + at, sizeof ev);
    const char* name_ptr = data + at + sizeof(inotify_event);
    at += sizeof(inotify_event) + ev.len;
    const std::string name = ev.len > 0 ? std::string(name_ptr, strnlen(name_ptr, ev.len)) : std::string();

    if (ev.mask & IN_Q_OVERFLOW) {
      HandleOverflow(out);
      continue;
    }
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped the watch (folder removed, file system gone).
      if (auto it = by_wd_.find(ev.wd); it != by_wd_.end()) {
        for (const Entry& e : it->second) {
          if (auto owned = wds_of_.find(e.watcher); owned != wds_of_.end()) owned->second.erase(ev.wd);
        }
        by_wd_.erase(it);
      }
      continue;
    }
    // An unmounted file system changed nothing; its folders' own removal
    // or move shows in their parent's events.
    if (ev.mask & (IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) continue;

    auto it = by_wd_.find(ev.wd);
    if (it == by_wd_.end()) continue;
    const std::vector<Entry> entries = it->second;
    for (const Entry& entry : entries) {
      auto w = watchers_.find(entry.watcher);
      if (w == watchers_.end()) continue;
      std::shared_ptr<WatcherState> state = w->second;
      if (!name.empty() && state->ignore && state->ignore(name)) continue;
      const std::string rel = Join(entry.rel, name);
      const bool dir = (ev.mask & IN_ISDIR) != 0;
      if (dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        if (auto st = AddTreeLocked(*state, rel); !st) {
          // The folder itself may have gone again; only the limit ends the watch.
          if (IsWatchLimit(st.error())) {
            CloseForLimitLocked(state, st.error(), out);
            continue;
          }
        }
      } else if (dir && (ev.mask & IN_MOVED_FROM)) {
        RemoveSubtreeLocked(state->id, rel);
      }
      out.push_back(Delivery{state, Event{Join(state->root, rel), dir, (ev.mask & kStructural) != 0}, std::nullopt});
    }
  }
}

void InotifyHub::Run() {
  alignas(inotify_event) char buf[64 * 1024];
  std::vector<Delivery> deliveries;
  for (;;) {
    {
      std::unique_lock lock(pause_mu_);
      if (pause_wanted_) {
        paused_ = true;
        pause_cv_.notify_all();
        pause_cv_.wait(lock, [&] { return !pause_wanted_; });
        paused_ = false;
        pause_cv_.notify_all();
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      (void)!read(wake_fd_, &n, sizeof n);
      continue;  // look at the pause request first
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t got = read(fd_, buf, sizeof buf);
    if (got <= 0) continue;
    deliveries.clear();
    HandleBuffer(buf, static_cast<size_t>(got), deliveries);
    for (Delivery& d : deliveries) {
      std::lock_guard deliver(d.state->deliver_mu);
      try {
        if (d.loss) {
          if (d.state->on_loss) d.state->on_loss(*d.loss);
        } else if (!d.state->IsClosed() && d.state->on_change) {
          d.state->on_change(*d.event);
        }
      } catch (const std::exception& e) {
        log_.Error("A change callback failed: {}", e.what());
      } catch (...) {
        log_.Error("A change callback failed");
      }
    }
    deliveries.clear();
  }
}

void InotifyHub::FailAddWatchFrom(std::optional<int> n) {
  std::lock_guard lock(mu_);
  if (n) {
    adds_before_limit_ = std::max(0, *n - 1);
  } else {
    adds_before_limit_.reset();
  }
}

void InotifyHub::PauseReader(bool paused) {
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;  // no reader yet
  }
  std::unique_lock lock(pause_mu_);
  pause_wanted_ = paused;
  if (paused) {
    lock.unlock();
    Wake();
    lock.lock();
  }
  pause_cv_.notify_all();
  pause_cv_.wait(lock, [&] { return paused_ == paused; });
}

size_t InotifyHub::WatchCount() {
  std::lock_guard lock(mu_);
  return by_wd_.size();
}

}  // namespace nuvra::fswatch::internal
