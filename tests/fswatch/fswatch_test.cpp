// The inotify watcher in temporary folders: events of writes, new folders
// and links, ignored names, Close, the watch limit (through the seam that
// refuses watches with ENOSPC) and a queue overflow (through the seam that
// pauses the reader). Every wait is bounded and waits for an event; a
// "sentinel" file written last tells that every earlier event has been
// delivered, as one thread delivers them in order.
#include "fswatch/fswatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace nuvra::fswatch {
namespace {

namespace fs = std::filesystem;
constexpr auto kBound = std::chrono::seconds(30);

bool Ignored(std::string_view name) { return name == "node_modules" || name == ".git" || name.starts_with('.'); }

// Collects what one watcher delivers.
class Recorder {
 public:
  ChangeFn OnChange() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  LossFn OnLoss() {
    return [this](const Loss& l) {
      std::lock_guard lock(mu_);
      losses_.push_back(l);
      cv_.notify_all();
    };
  }
  // Waits until an event names the path.
  bool WaitFor(const std::string& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      for (const Event& e : events_) {
        if (e.Path == path) return true;
      }
      return false;
    });
  }
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return done(events_); });
  }
  bool WaitForLosses(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return losses_.size() >= n; });
  }
  std::set<std::string> Paths() {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const Event& e : events_) out.insert(e.Path);
    return out;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Loss> Losses() {
    std::lock_guard lock(mu_);
    return losses_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Loss> losses_;
};

// Waits until the process holds n watches.
bool WaitForWatches(size_t n) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (seams::WatchCount() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void WriteFile(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::unique_ptr<Watcher> MustWatch(const fs::path& root, Recorder& r) {
  auto w = Watch(root.string(), Ignored, r.OnChange(), r.OnLoss());
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

TEST(FsWatchTest, AWriteIsAnEventUnderTheRootAsGiven) {
  testutil::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real / "sub");
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);

  Recorder r;
  auto w = MustWatch(link, r);
  WriteFile(real / "sub" / "a.txt", "hello");
  ASSERT_TRUE(r.WaitFor((link / "sub" / "a.txt").string()));
  for (const Event& e : r.Events()) {
    EXPECT_TRUE(e.Path.starts_with(link.string() + "/")) << e.Path;
    EXPECT_FALSE(e.Dir);
  }
  // Creating the file was structural; its write is not.
  EXPECT_TRUE(r.WaitUntil([](const std::vector<Event>& events) {
    bool structural = false, content = false;
    for (const Event& e : events) (e.Structural ? structural : content) = true;
    return structural && content;
  }));
}

TEST(FsWatchTest, NewFoldersAreWatchedAllTheWayDown) {
  testutil::TempDir dir;
  Recorder r;
  auto w = MustWatch(dir.path(), r);
  fs::create_directories(dir.path() / "a/b/c");
  ASSERT_TRUE(r.WaitFor((dir.path() / "a").string()));
  // b and c are watched through an event of their own or the walk of the
  // folder above them, whichever came first.
  ASSERT_TRUE(WaitForWatches(4));
  WriteFile(dir.path() / "a/b/c/deep.txt");
  ASSERT_TRUE(r.WaitFor((dir.path() / "a/b/c/deep.txt").string()));
  const std::vector<Event> events = r.Events();
  const auto a = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.Path == (dir.path() / "a").string(); });
  ASSERT_NE(a, events.end());
  EXPECT_TRUE(a->Dir);
  EXPECT_TRUE(a->Structural);

  // A folder moved in from outside is watched as well; one moved out no
  // longer reports.
  testutil::TempDir outside;
  fs::create_directories(outside.path() / "m/n");
  fs::rename(outside.path() / "m", dir.path() / "m");
  ASSERT_TRUE(r.WaitFor((dir.path() / "m").string()));
  ASSERT_TRUE(WaitForWatches(6));
  WriteFile(dir.path() / "m/n/moved.txt");
  ASSERT_TRUE(r.WaitFor((dir.path() / "m/n/moved.txt").string()));
  fs::rename(dir.path() / "m", outside.path() / "back");
  WriteFile(outside.path() / "back/n/after.txt");
  WriteFile(dir.path() / "sentinel");
  ASSERT_TRUE(r.WaitFor((dir.path() / "sentinel").string()));
  for (const std::string& p : r.Paths()) EXPECT_EQ(p.find("after.txt"), std::string::npos) << p;
}

TEST(FsWatchTest, IgnoredNamesAndTheirTreesGiveNothing) {
  testutil::TempDir dir;
  fs::create_directories(dir.path() / "node_modules/pkg");
  fs::create_directories(dir.path() / ".cache");
  Recorder r;
  auto w = MustWatch(dir.path(), r);
  WriteFile(dir.path() / "node_modules/pkg/index.js");
  WriteFile(dir.path() / ".cache/blob");
  WriteFile(dir.path() / ".hidden");
  fs::create_directories(dir.path() / ".git/objects");
  WriteFile(dir.path() / ".git/objects/1");
  WriteFile(dir.path() / "sentinel");
  ASSERT_TRUE(r.WaitFor((dir.path() / "sentinel").string()));
  EXPECT_EQ(r.Paths(), std::set<std::string>{(dir.path() / "sentinel").string()});
}

TEST(FsWatchTest, NoCallbackAfterCloseReturns) {
  testutil::TempDir dir, other;
  Recorder r, witness;
  auto w = MustWatch(dir.path(), r);
  auto w2 = MustWatch(other.path(), witness);
  WriteFile(dir.path() / "before");
  ASSERT_TRUE(r.WaitFor((dir.path() / "before").string()));
  ASSERT_TRUE(w->Close().has_value());
  r.Clear();
  EXPECT_TRUE(w->Close().has_value());  // a second call does nothing
  WriteFile(dir.path() / "after");
  fs::create_directories(dir.path() / "folder-after");
  // The other watcher's event comes after anything the closed one could
  // still have been handed.
  WriteFile(other.path() / "sentinel");
  ASSERT_TRUE(witness.WaitFor((other.path() / "sentinel").string()));
  EXPECT_TRUE(r.Events().empty());
  w2.reset();
  EXPECT_EQ(seams::WatchCount(), 0u);
}

TEST(FsWatchTest, TheWatchLimitAtSetUpLeavesNoWatch) {
  testutil::TempDir dir;
  for (const char* d : {"a", "b", "c", "c/d"}) fs::create_directories(dir.path() / d);
  seams::FailAddWatchFrom(3);
  Recorder r;
  auto w = Watch(dir.path().string(), Ignored, r.OnChange(), r.OnLoss());
  seams::FailAddWatchFrom(std::nullopt);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message().find("inotify_add_watch"), std::string::npos) << w.error().message();
  EXPECT_NE(w.error().message().find("fs.inotify.max_user_watches"), std::string::npos) << w.error().message();
  EXPECT_EQ(seams::WatchCount(), 0u);

  // A root that cannot be watched names inotify as well.
  auto missing = Watch((dir.path() / "missing").string(), Ignored, r.OnChange(), r.OnLoss());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("inotify_add_watch"), std::string::npos);
}

TEST(FsWatchTest, TheWatchLimitLaterClosesTheWatcher) {
  testutil::TempDir dir;
  Recorder r;
  auto w = MustWatch(dir.path(), r);
  ASSERT_EQ(seams::WatchCount(), 1u);
  seams::FailAddWatchFrom(1);
  fs::create_directories(dir.path() / "new");
  ASSERT_TRUE(r.WaitForLosses(1));
  seams::FailAddWatchFrom(std::nullopt);
  const std::vector<Loss> losses = r.Losses();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].kind, LossKind::kWatchLimit);
  EXPECT_NE(losses[0].error.message().find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_EQ(seams::WatchCount(), 0u);
  EXPECT_TRUE(r.Paths().empty());  // the folder that could not be watched is not reported
}

TEST(FsWatchTest, AnOverflowIsReportedOnce) {
  testutil::TempDir dir;
  Recorder r;
  auto w = MustWatch(dir.path(), r);
  int limit = 16384;
  if (std::ifstream f("/proc/sys/fs/inotify/max_queued_events"); f) f >> limit;
  seams::PauseReader(true);
  fs::create_directories(dir.path() / "made-during-the-gap");
  for (int i = 0; i <= limit; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i)));
  seams::PauseReader(false);
  ASSERT_TRUE(r.WaitForLosses(1));
  WriteFile(dir.path() / "sentinel");
  ASSERT_TRUE(r.WaitFor((dir.path() / "sentinel").string()));
  const std::vector<Loss> losses = r.Losses();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].kind, LossKind::kOverflow);
  // The folder made while events were lost is watched now.
  WriteFile(dir.path() / "made-during-the-gap/late.txt");
  EXPECT_TRUE(r.WaitFor((dir.path() / "made-during-the-gap/late.txt").string()));
}

}  // namespace
}  // namespace nuvra::fswatch
