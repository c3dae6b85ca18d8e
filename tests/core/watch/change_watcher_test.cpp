// The change watcher on a real database: local folders watched through
// inotify (copied trees, deletions, renames, a root reached through a link,
// the subfolder bound, the watch limit and a queue overflow through fswatch's
// seams), Google Drive channels against the Drive stand-in (stored channel,
// stop, a stop that hangs, a refused channel that still leaves a page
// token, an authentication failure), and unreachable SSH servers.
// Local changes land in a tracker whose clock the test holds, so nothing is
// flushed behind its back; a file written last (the sentinel) shows that
// every earlier event has been handled, as one thread handles them in order.
#include "core/watch/change_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/storage/storage_fixture.h"
#include "core/watch/dirty_file_tracker.h"
#include "fswatch/fswatch.h"
#include "storage/fake_drive.h"
#include "storage/fake_graph.h"
#include "storage/ssh_server.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Exec;
using testing::QueryInt;
using testing::QueryText;

constexpr auto kBound = 30s;

void WriteFile(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

bool PollUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ChangeWatcherTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    DirtyFileTracker::Options o;
    o.clock = [] { return std::chrono::steady_clock::time_point{}; };  // never due on its own
    app_->dirty = std::make_unique<DirtyFileTracker>(app_.get(), o);
    root_ = fs::weakly_canonical(dir_.path()) / "root";
    fs::create_directories(root_);
  }
  void TearDown() override { app_->watcher->StopAll(); }

  ChangeWatcher& watcher() { return *app_->watcher; }

  std::string AddLocal(const fs::path& root) {
    const std::string id = AddLocation("u1", "local");
    Exec(*app_, "UPDATE storage_locations SET provider_account_id = ? WHERE id = ?", {root.string(), id});
    return id;
  }

  std::set<std::string> Pending(const std::string& id) {
    auto items = app_->dirty->PendingItems(id);
    return {items.begin(), items.end()};
  }
  // Writes the sentinel into the folder and waits until it is recorded.
  bool Settle(const std::string& id, const fs::path& folder) {
    const fs::path sentinel = folder / "zz-sentinel.txt";
    WriteFile(sentinel, std::to_string(++sentinels_));
    return PollUntil([&] { return Pending(id).contains(sentinel.string()); });
  }

  testutil::TempDir dir_;
  fs::path root_;
  int sentinels_ = 0;
};

TEST_F(ChangeWatcherTest, ACopiedTreeRecordsExactlyItsVisibleRegularFiles) {
  const std::string id = AddLocal(root_);
  testutil::TempDir src_dir;
  const fs::path src = src_dir.path() / "project";
  for (const char* f : {"a.txt", "sub/b.md", "sub/deep/c.cpp", ".hidden", ".git/config", "node_modules/m/index.js",
                        "sub/.cache/x", "venv/bin/python", "Thumbs.db"}) {
    WriteFile(src / f, f);
  }
  fs::create_symlink("a.txt", src / "link-to-file");
  fs::create_directory_symlink("sub", src / "link-to-folder");

  testutil::StderrCapture log;
  watcher().Watch(app_->ctx, Row(id));
  const std::string out = log.Take();
  ASSERT_TRUE(watcher().Watching(id).has_value()) << out;
  EXPECT_NE(out.find("Setting up watch for folder: " + root_.string()), std::string::npos) << out;
  EXPECT_NE(out.find("Watch established with ID: tovk-local-"), std::string::npos) << out;
  EXPECT_NE(out.find("Watching storage location " + id + " (local)"), std::string::npos) << out;
  EXPECT_TRUE(watcher().Watching(id)->watch_id.starts_with("tovk-local-"));

  ASSERT_EQ(std::system(("cp -r '" + src.string() + "' '" + root_.string() + "/'").c_str()), 0);
  const fs::path copy = root_ / "project";
  WriteFile(copy / "node_modules/m/later.js");  // inside node_modules: nothing
  ASSERT_TRUE(Settle(id, root_));
  EXPECT_EQ(Pending(id), (std::set<std::string>{(copy / "a.txt").string(), (copy / "sub/b.md").string(),
                                                (copy / "sub/deep/c.cpp").string(),
                                                (root_ / "zz-sentinel.txt").string()}));
}

TEST_F(ChangeWatcherTest, DeletionsAndRenamesRecordTheGonePaths) {
  WriteFile(root_ / "keep/one.txt");
  WriteFile(root_ / "old/two.txt");
  WriteFile(root_ / "gone.txt");
  const std::string id = AddLocal(root_);
  watcher().Watch(app_->ctx, Row(id));
  ASSERT_TRUE(watcher().Watching(id).has_value());

  fs::remove(root_ / "gone.txt");
  fs::rename(root_ / "old", root_ / "new");
  fs::remove_all(root_ / "keep");
  ASSERT_TRUE(Settle(id, root_));
  EXPECT_EQ(Pending(id), (std::set<std::string>{(root_ / "gone.txt").string(), (root_ / "old").string(),
                                                (root_ / "new/two.txt").string(), (root_ / "keep").string(),
                                                (root_ / "keep/one.txt").string(),
                                                (root_ / "zz-sentinel.txt").string()}));
  // The renamed folder is still watched under its new name.
  WriteFile(root_ / "new/three.txt");
  ASSERT_TRUE(Settle(id, root_ / "new"));
  EXPECT_TRUE(Pending(id).contains((root_ / "new/three.txt").string()));
}

TEST_F(ChangeWatcherTest, ARootReachedThroughALinkRecordsPathsUnderTheLink) {
  WriteFile(root_ / "doc.txt");
  const fs::path link = dir_.path() / "linked-root";
  fs::create_directory_symlink(root_, link);
  const std::string id = AddLocal(link);
  watcher().Watch(app_->ctx, Row(id));
  ASSERT_TRUE(watcher().Watching(id).has_value());
  WriteFile(root_ / "doc.txt", "changed");
  ASSERT_TRUE(Settle(id, link));
  EXPECT_EQ(Pending(id), (std::set<std::string>{(link / "doc.txt").string(), (link / "zz-sentinel.txt").string()}));
}

TEST_F(ChangeWatcherTest, TooManySubfoldersLeaveTheFolderToTheRescans) {
  for (int i = 0; i <= 1000; ++i) fs::create_directories(root_ / ("d" + std::to_string(i)));
  const std::string id = AddLocal(root_);
  testutil::StderrCapture log;
  watcher().Watch(app_->ctx, Row(id));
  const std::string out = log.Take();
  EXPECT_FALSE(watcher().Watching(id).has_value());
  EXPECT_NE(out.find("WARN [ChangeWatcherService] Failed to watch storage location " + id +
                     ": Error: Failed to set up local filesystem watch: " + root_.string() +
                     " has more than 1000 subdirectories - skipping live change detection to avoid exhausting file "
                     "handles. Periodic re-indexing still covers it."),
            std::string::npos)
      << out;
  EXPECT_EQ(Row(id).status, "active");
  EXPECT_EQ(fswatch::seams::WatchCount(), 0u);
}

TEST_F(ChangeWatcherTest, TheWatchLimitNeverLeavesAPartialWatch) {
  for (const char* d : {"a", "b", "c"}) fs::create_directories(root_ / d);
  const std::string id = AddLocal(root_);
  testutil::StderrCapture log;
  fswatch::seams::FailAddWatchFrom(3);
  watcher().Watch(app_->ctx, Row(id));
  fswatch::seams::FailAddWatchFrom(std::nullopt);
  std::string out = log.Take();
  EXPECT_FALSE(watcher().Watching(id).has_value());
  EXPECT_EQ(fswatch::seams::WatchCount(), 0u);
  EXPECT_NE(out.find("Failed to watch storage location " + id + ": Error: Failed to set up local filesystem watch: "
                     "inotify_add_watch"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("fs.inotify.max_user_watches"), std::string::npos) << out;
  EXPECT_EQ(Row(id).status, "active");

  // Refused later, for a new folder: the watch ends and a full scan is queued.
  watcher().Watch(app_->ctx, Row(id));
  ASSERT_TRUE(watcher().Watching(id).has_value());
  testutil::StderrCapture later;
  fswatch::seams::FailAddWatchFrom(1);
  fs::create_directories(root_ / "new");
  const bool ended = PollUntil([&] {
    return !watcher().Watching(id).has_value() && QueryInt(*app_, "SELECT count(*) FROM queued_tasks") == 1;
  });
  fswatch::seams::FailAddWatchFrom(std::nullopt);
  out = later.Take();
  ASSERT_TRUE(ended);
  EXPECT_NE(out.find("fs.inotify.max_user_watches"), std::string::npos) << out;
  EXPECT_EQ(fswatch::seams::WatchCount(), 0u);
  EXPECT_EQ(QueryText(*app_, "SELECT json_extract(payload, '$.locationId') || ' ' || json_extract(payload, '$.mode') "
                             "FROM queued_tasks"),
            id + " full");
}

TEST_F(ChangeWatcherTest, AnOverflowQueuesOneFullScanOfEachWatchedFolder) {
  const fs::path second = dir_.path() / "second";
  fs::create_directories(second);
  const std::string a = AddLocal(root_), b = AddLocal(second);
  watcher().Watch(app_->ctx, Row(a));
  watcher().Watch(app_->ctx, Row(b));
  int limit = 16384;
  if (std::ifstream f("/proc/sys/fs/inotify/max_queued_events"); f) f >> limit;
  testutil::StderrCapture log;
  fswatch::seams::PauseReader(true);
  for (int i = 0; i <= limit; ++i) std::ofstream(root_ / ("f" + std::to_string(i)));
  fswatch::seams::PauseReader(false);
  ASSERT_TRUE(PollUntil([&] { return QueryInt(*app_, "SELECT count(*) FROM queued_tasks") == 2; }));
  ASSERT_TRUE(Settle(a, root_));
  ASSERT_TRUE(Settle(b, second));
  const std::string out = log.Take();
  EXPECT_EQ(QueryText(*app_, "SELECT group_concat(json_extract(payload, '$.mode')) FROM queued_tasks"), "full,full");
  size_t lines = 0;
  for (size_t at = out.find("overflowed"); at != std::string::npos; at = out.find("overflowed", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
}

TEST_F(ChangeWatcherTest, UnwatchStopsALocalWatch) {
  const std::string id = AddLocal(root_);
  watcher().Watch(app_->ctx, Row(id));
  const std::string watch_id = watcher().Watching(id)->watch_id;
  testutil::StderrCapture log;
  watcher().Unwatch(id);
  const std::string out = log.Take();
  EXPECT_NE(out.find("Stopping watch: " + watch_id), std::string::npos) << out;
  EXPECT_FALSE(watcher().Watching(id).has_value());
  EXPECT_EQ(fswatch::seams::WatchCount(), 0u);
  WriteFile(root_ / "after.txt");
  EXPECT_TRUE(Pending(id).empty());
  watcher().Unwatch(id);  // none: nothing happens
}

TEST_F(ChangeWatcherTest, IgnoredNamesAndTheWebhookAddress) {
  for (const char* name : {".git", "node_modules", ".DS_Store", "Thumbs.db", "venv", "__pycache__", ".env", "."}) {
    EXPECT_TRUE(ChangeWatcher::IsWatchIgnored(name)) << name;
  }
  for (const char* name : {"src", "Node_modules", "git", "a.b"}) EXPECT_FALSE(ChangeWatcher::IsWatchIgnored(name));
  {
    testutil::ScopedEnv url("PUBLIC_WEBHOOK_URL", "https://hooks.example.com/base//");
    EXPECT_EQ(ChangeWatcher::DriveWebhookURL(), "https://hooks.example.com/base/webhooks/google-drive");
  }
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testutil::ScopedEnv url("PUBLIC_WEBHOOK_URL", unset);
    EXPECT_EQ(ChangeWatcher::DriveWebhookURL(), "https://nuvra-webhook.invalid/webhooks/google-drive");
  }
}

TEST_F(ChangeWatcherTest, AnUnreachableSSHServerIsRecorded) {
  const std::string id = AddLocation("u1", "ssh");
  Exec(*app_,
       "UPDATE storage_locations SET ssh_host = '127.0.0.1', ssh_port = 9, ssh_username = 'u', ssh_auth_type = "
       "'password', ssh_password_encrypted = ?, ssh_remote_path = '/' WHERE id = ?",
       {Seal("pw"), id});
  testutil::StderrCapture log;
  watcher().Watch(app_->ctx, Row(id));
  const std::string out = log.Take();
  EXPECT_EQ(QueryText(*app_, "SELECT ssh_reachable FROM storage_locations WHERE id = ?", {id}), "0");
  EXPECT_NE(QueryText(*app_, "SELECT ssh_last_checked_at FROM storage_locations WHERE id = ?", {id}), "NULL");
  EXPECT_NE(out.find("Failed to watch storage location " + id + ": Error: "), std::string::npos) << out;
  EXPECT_FALSE(watcher().Watching(id).has_value());
  EXPECT_EQ(Row(id).status, "active");
}

TEST_F(ChangeWatcherTest, AnSSHServerIsProbedAndItsKeyKept) {
  std::string skip;
  auto server = storage::testing::SSHServer::Start(&skip);
  if (!server) GTEST_SKIP() << skip;
  const std::string id = AddLocation("u1", "ssh");
  Exec(*app_,
       "UPDATE storage_locations SET ssh_host = '127.0.0.1', ssh_port = ?, ssh_username = ?, ssh_auth_type = "
       "'private_key', ssh_private_key_encrypted = ?, ssh_remote_path = '/' WHERE id = ?",
       {static_cast<int64_t>(server->port()), storage::testing::CurrentUser(), Seal(server->client_key()), id});
  testutil::StderrCapture log;
  watcher().Watch(app_->ctx, Row(id));
  std::string out = log.Take();
  EXPECT_EQ(QueryText(*app_, "SELECT ssh_reachable FROM storage_locations WHERE id = ?", {id}), "1") << out;
  EXPECT_EQ(QueryText(*app_, "SELECT host_key FROM ssh_host_keys WHERE storage_location_id = ?", {id}),
            server->host_key());
  EXPECT_EQ(out.find("Failed to watch"), std::string::npos) << out;  // no live watch, in silence
  EXPECT_FALSE(watcher().Watching(id).has_value());

  server.reset();  // the server stops
  testutil::StderrCapture again;
  watcher().Watch(app_->ctx, Row(id));
  out = again.Take();
  EXPECT_EQ(QueryText(*app_, "SELECT ssh_reachable FROM storage_locations WHERE id = ?", {id}), "0");
  EXPECT_NE(out.find("Failed to watch storage location " + id + ": Error: "), std::string::npos) << out;
  EXPECT_EQ(Row(id).status, "active");
}

class DriveWatchTest : public ChangeWatcherTest {
 protected:
  void SetUp() override {
    ChangeWatcherTest::SetUp();
    fake_.SetClient("client-1", "secret-1", "http://127.0.0.1:4000/cb");
  }
  std::string AddDrive(const std::string& page_token = "") {
    const std::string id = AddLocation("u1", "google_drive");
    Exec(*app_,
         "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = ?, "
         "drive_page_token = ? WHERE id = ?",
         {Seal(fake_.IssueAccessToken()), Seal(fake_.IssueRefreshToken()),
          db::TimeOf(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                     1h),
          page_token.empty() ? db::Value() : db::Value(page_token), id});
    return id;
  }

  testutil::FakeDrive fake_;
  testutil::ScopedEnv api_{"NUVRA_GOOGLE_API_URL", fake_.url()};
  testutil::ScopedEnv accounts_{"NUVRA_GOOGLE_ACCOUNTS_URL", fake_.url()};
  testutil::ScopedEnv token_{"NUVRA_GOOGLE_TOKEN_URL", fake_.url()};
  testutil::ScopedEnv client_{"GOOGLE_CLIENT_ID", "client-1"};
  testutil::ScopedEnv secret_{"GOOGLE_SECRET", "secret-1"};
  testutil::ScopedEnv callback_{"GOOGLE_CALLBACK_URL", "http://127.0.0.1:4000/cb"};
  testutil::ScopedEnv webhook_{"PUBLIC_WEBHOOK_URL", "https://hooks.example.com"};
};

TEST_F(DriveWatchTest, AChannelIsStoredAndStoppedAtGoogle) {
  const std::string id = AddDrive();
  fake_.SetWatchExpiration("1700000000000");
  watcher().Watch(app_->ctx, Row(id));
  auto info = watcher().Watching(id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->provider, "google_drive");
  const auto watches = fake_.Requests("/changes/watch");
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_NE(watches[0].body.find("https://hooks.example.com/webhooks/google-drive"), std::string::npos);
  const db::StorageLocation row = Row(id);
  EXPECT_EQ(row.webhook_id.S, info->watch_id);
  EXPECT_TRUE(row.webhook_channel_token.Valid);
  EXPECT_EQ(row.webhook_expiration.ISO(), "2023-11-14T22:13:20.000Z");
  EXPECT_FALSE(row.drive_page_token.S.empty());

  watcher().Unwatch(id);
  const auto stops = fake_.Requests("/channels/stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].body.find(info->watch_id), std::string::npos);
  EXPECT_FALSE(watcher().Watching(id).has_value());
}

TEST_F(DriveWatchTest, AStopThatHangsIsGivenUp) {
  const std::string id = AddDrive("tok-1");
  watcher().Watch(app_->ctx, Row(id));
  ASSERT_TRUE(watcher().Watching(id).has_value());
  fake_.SetStall("/channels/stop", true);
  testutil::StderrCapture log;
  watcher().Unwatch(id, 50ms);  // the wait is the caller's; 10 s by default
  const std::string out = log.Take();
  EXPECT_NE(out.find("Failed to stop watch for location " + id + ", continuing anyway: stopWatch timed out"),
            std::string::npos)
      << out;
  EXPECT_FALSE(watcher().Watching(id).has_value());
  fake_.SetStall("/channels/stop", false);
  watcher().WaitForTasks();
  EXPECT_EQ(ChangeWatcher::kStopWait, 10s);
}

TEST_F(DriveWatchTest, ARefusedChannelStillLeavesAPageToken) {
  testutil::ScopedEnv no_webhook("PUBLIC_WEBHOOK_URL", std::nullopt);
  const std::string id = AddDrive();
  fake_.FailNext("/changes/watch", 400, 1);
  testutil::StderrCapture log;
  watcher().Watch(app_->ctx, Row(id));
  const std::string out = log.Take();
  EXPECT_FALSE(watcher().Watching(id).has_value());
  EXPECT_NE(out.find("Failed to watch storage location " + id + ": Error: Failed to set up Google Drive watch"),
            std::string::npos)
      << out;
  EXPECT_EQ(Row(id).drive_page_token.S, fake_.StartPageToken());
  EXPECT_FALSE(Row(id).webhook_id.Valid);
  EXPECT_EQ(Row(id).status, "active");
  // A stored token is kept as it is.
  Exec(*app_, "UPDATE storage_locations SET drive_page_token = 'kept' WHERE id = ?", {id});
  fake_.FailNext("/changes/watch", 400, 1);
  watcher().Watch(app_->ctx, Row(id));
  EXPECT_EQ(Row(id).drive_page_token.S, "kept");
}

TEST_F(DriveWatchTest, AnAuthenticationFailureDisconnects) {
  const std::string id = AddLocation("u1", "google_drive");
  const std::string refresh = fake_.IssueRefreshToken();
  fake_.RevokeRefreshToken(refresh);
  Exec(*app_,
       "UPDATE storage_locations SET provider_account_id = 'me@example.com', access_token_encrypted = ?, "
       "refresh_token_encrypted = ?, token_expires_at = '2020-01-01 00:00:00.000' WHERE id = ?",
       {Seal("expired"), Seal(refresh), id});
  testutil::StderrCapture log;
  watcher().Watch(app_->ctx, Row(id));
  const std::string out = log.Take();
  EXPECT_EQ(Row(id).status, "disconnected") << out;
  EXPECT_NE(out.find("Storage location " + id + " marked disconnected - reauthorization needed: Error: "),
            std::string::npos)
      << out;
  EXPECT_EQ(QueryText(*app_, "SELECT level || ' ' || category || ' ' || message FROM system_logs WHERE user_id = 'u1'"),
            "error auth me@example.com (google_drive) disconnected - reconnect to keep indexing");
}

TEST_F(ChangeWatcherTest, AOneDriveWatchKeepsItsDeltaLink) {
  testutil::FakeGraph graph;
  testutil::ScopedEnv graph_url("NUVRA_GRAPH_URL", graph.url());
  testutil::ScopedEnv login_url("NUVRA_MICROSOFT_LOGIN_URL", graph.url());
  testutil::FakeDriveItem plan;
  plan.id = "f1";
  plan.name = "plan.txt";
  plan.content = "plan";
  graph.Put(plan);
  const std::string id = AddLocation("u1", "onedrive");
  Exec(*app_,
       "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = ? "
       "WHERE id = ?",
       {Seal(graph.IssueAccessToken()), Seal("rt"),
        db::TimeOf(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) + 1h),
        id});
  watcher().Watch(app_->ctx, Row(id));
  auto info = watcher().Watching(id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->provider, "onedrive");
  const std::string link = Row(id).onedrive_delta_link.S;
  EXPECT_NE(link.find("delta"), std::string::npos) << link;
  // Watched again, it goes on from the stored link (no new one is asked for).
  const size_t deltas = graph.CountRequests("/v1.0/me/drive/root/delta");
  watcher().Watch(app_->ctx, Row(id));
  EXPECT_EQ(Row(id).onedrive_delta_link.S, link);
  EXPECT_EQ(graph.CountRequests("/v1.0/me/drive/root/delta"), deltas);
  // A cloud watch needs nothing at Google or Microsoft to stop.
  watcher().Unwatch(id);
  EXPECT_FALSE(watcher().Watching(id).has_value());
}

}  // namespace
}  // namespace nuvra::core
