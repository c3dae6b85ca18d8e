// fswatch: change events of one folder tree, for live change watching.
//
// Watch puts an inotify watch on the root and on every folder below it
// (folders whose name the ignore test refuses, and everything under them,
// are left out; links are never followed). Folders created or moved in
// later are watched as soon as their event is read, before the event is
// delivered, so a callback that walks such a folder misses nothing created
// after the walk began. Paths are reported under the root exactly as it was
// given (a root reached through a link keeps its own spelling).
//
// One inotify descriptor and one reader thread serve the whole process: the
// callbacks of every watcher run on that thread, one at a time. A watch is
// all or nothing: when the kernel's watch limit (fs.inotify.max_user_watches)
// refuses a folder, Watch fails and keeps none of its watches; when it
// refuses one later, the watcher closes itself and tells on_loss. When the
// kernel's event queue overflows, every watcher is told through on_loss
// (the overflow is logged once) and goes on.
//
// Thread-safety: Watch and Close may be called from any thread, also from a
// callback. Once Close has returned no callback of that watcher runs (a
// Close called from the watcher's own callback returns while that callback
// is still on its way out).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace nuvra::fswatch {

struct Event {
  std::string Path;         // the root as given, "/", the path below it
  bool Dir = false;         // the item is a folder
  bool Structural = false;  // the item was created, removed or renamed
};

enum class LossKind {
  // The kernel dropped events: changes anywhere in the tree may have been
  // missed. The watch goes on (folders made meanwhile are watched again).
  kOverflow,
  // A new folder could not be watched (the watch limit): the watcher has
  // closed and sees nothing more.
  kWatchLimit,
};

struct Loss {
  LossKind kind = LossKind::kOverflow;
  Error error;
};

// A name test: true leaves the entry (and, for a folder, its tree) out.
using IgnoreFn = std::function<bool(std::string_view name)>;
using ChangeFn = std::function<void(const Event&)>;
using LossFn = std::function<void(const Loss&)>;

// A running watch. Destroying it closes it.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Stops the watch; always succeeds; a second call does nothing.
  virtual Status Close() = 0;
};

// Watches the tree under root. Fails, naming inotify, when the descriptor
// cannot be made, the root cannot be watched, or the watch limit refuses
// any folder of the tree (the error then names fs.inotify.max_user_watches).
Result<std::unique_ptr<Watcher>> Watch(const std::string& root, IgnoreFn ignore, ChangeFn on_change,
                                       LossFn on_loss = {});

// Test seams (process-wide; tests only).
namespace seams {
// The nth inotify_add_watch from now on (1: the next one) and every later
// one fail with ENOSPC, as if the watch limit had been reached; nullopt
// lifts the limit.
void FailAddWatchFrom(std::optional<int> n);
// While paused, the reader thread takes no events off the descriptor, so
// the kernel queues them (and overflows once its queue is full). Returns
// once the reader has paused, or resumed.
void PauseReader(bool paused);
// The inotify watches held right now, over all watchers.
size_t WatchCount();
}  // namespace seams

}  // namespace nuvra::fswatch
