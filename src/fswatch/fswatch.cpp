#include "fswatch/fswatch.h"

#include "fswatch/inotify_hub.h"

namespace nuvra::fswatch {

namespace {

class InotifyWatcher final : public Watcher {
 public:
  explicit InotifyWatcher(std::shared_ptr<internal::WatcherState> state) : state_(std::move(state)) {}
  ~InotifyWatcher() override { (void)Close(); }

  Status Close() override {
    internal::InotifyHub::Get().Close(state_);
    return {};
  }

 private:
  std::shared_ptr<internal::WatcherState> state_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> Watch(const std::string& root, IgnoreFn ignore, ChangeFn on_change, LossFn on_loss) {
  auto state = internal::InotifyHub::Get().Add(root, std::move(ignore), std::move(on_change), std::move(on_loss));
  if (!state) return Fail(state.error());
  return std::unique_ptr<Watcher>(std::make_unique<InotifyWatcher>(std::move(*state)));
}

namespace seams {
void FailAddWatchFrom(std::optional<int> n) { internal::InotifyHub::Get().FailAddWatchFrom(n); }
void PauseReader(bool paused) { internal::InotifyHub::Get().PauseReader(paused); }
size_t WatchCount() { return internal::InotifyHub::Get().WatchCount(); }
}  // namespace seams

}  // namespace nuvra::fswatch
