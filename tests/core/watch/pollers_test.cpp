// The background pollers on a real database and a clock the test moves:
// rescans of stale local and SSH locations (with a real sshd), catch-up scans
// after an account switch, the midnight clean-up, and the Drive and OneDrive
// polls against their stand-ins.
#include "core/watch/pollers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/auth/active_user.h"
#include "core/indexing/job/index_jobs.h"
#include "core/manual_clock.h"
#include "core/queue/local_queue.h"
#include "core/storage/storage_fixture.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "db/time_text.h"
#include "helpers/server_fixture.h"
#include "storage/fake_drive.h"
#include "storage/fake_graph.h"
#include "storage/onedrive.h"
#include "storage/seal.h"
#include "storage/ssh_server.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using helpers::testing::CountOf;
using helpers::testing::Eventually;
using helpers::testing::LogWatch;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Exec;
using testing::ManualClock;
using testing::QueryInt;
using testing::QueryText;
using TimePoint = LoopClock::TimePoint;

// Sets the local time zone for the life of the object.
class ScopedZone {
 public:
  // tzset makes the C library reread TZ, so mktime and the local-time conversions used for
  // midnight see the zone set here rather than the one the process started with.
  explicit ScopedZone(const char* tz) : env_(std::make_unique<testutil::ScopedEnv>("TZ", tz)) { tzset(); }
  ~ScopedZone() {
    // The ScopedEnv is dropped before tzset; calling tzset first would reload the test's zone and
    // leave it in force after the object is gone.
    env_.reset();
    tzset();
  }

 private:
  // Held by pointer so the destructor can end the variable's scope inside its body; a plain member
  // would be destroyed only after the body, and so after tzset.
  std::unique_ptr<testutil::ScopedEnv> env_;
};

// Cuts a clock time to microseconds and formats it as the stored time text; for example, t0_ minus
// 13 hours becomes a job's completed_at value.
std::string Stored(TimePoint t) { return db::FormatStore(std::chrono::time_point_cast<std::chrono::microseconds>(t)); }

// The container, two users (u1 signed in), pollers on a manual clock whose
// watch and change seams record what they are asked.
class PollersTest : public ::testing::Test {
 protected:
  // u1 has a last_active_at value and u2 has none. The two seams turn each watch into "watch <id>"
  // and each recorded change into "<id> <item>", so tests compare plain strings.
  void SetUp() override {
    ASSERT_NE(app_.get(), nullptr);
    Exec(*app_, "INSERT INTO users(id, email, last_active_at) VALUES ('u1', 'a@x', '2020-01-01 00:00:00.000'), "
                "('u2', 'b@x', NULL)");
    Pollers::Seams& s = pollers_.seams();
    s.watch = [this](const base::Context&, const db::StorageLocation& row) { Record("watch " + row.id); };
    s.record_change = [this](const std::string& id, const std::string& item) { Record(id + " " + item); };
  }
  // Cancel comes before Wait so any loop started by Start is told to stop before the test blocks
  // on it.
  void TearDown() override {
    app_->ctx.Cancel();
    pollers_.Wait();
  }

  // provider_account_id is "acct-" plus the new id, which is why the disconnect messages checked
  // below read "acct-<id>".
  std::string AddLocation(const std::string& user_id, const std::string& provider,
                          const std::string& status = "active") {
    std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES (?, ?, ?, ?, ?)",
         {id, user_id, provider, "acct-" + id, status});
    return id;
  }
  // Only the status and completion time vary; every job is a full_index job for the given
  // location.
  void AddJob(const std::string& location_id, const std::string& status, TimePoint completed_at) {
    Exec(*app_,
         "INSERT INTO indexing_jobs(id, storage_location_id, job_type, status, completed_at) VALUES (?, ?, "
         "'full_index', ?, ?)",
         {db::NewID(), location_id, status, Stored(completed_at)});
  }
  // Counts queued tasks by the locationId and mode fields inside the JSON payload.
  int64_t Queued(const std::string& location_id, const std::string& mode) {
    return QueryInt(*app_,
                    "SELECT count(*) FROM queued_tasks WHERE json_extract(payload, '$.locationId') = ? AND "
                    "json_extract(payload, '$.mode') = ?",
                    {location_id, mode});
  }

  // Guarded by mu_ because the seams can be called from the pollers' own threads once Start has
  // run.
  void Record(std::string event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so callers compare without holding the lock.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

  testing::TestApp app_;
  // Whole seconds, as the midnight arithmetic works in them.
  TimePoint t0_ = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  // The same clock is shared with pollers_, so Set and Advance here move the pollers' time.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(t0_);
  // Declared after app_ and clock_ so both are built before the pollers that take them, since
  // members are initialised in declaration order.
  Pollers pollers_{app_.get(), clock_};

 private:
  // Guards events_ against the poller threads and the test thread.
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(PollersTest, TheHourlyCheckQueuesOnlyStaleLocationsWithoutATask) {
  struct Case {
    const char* name;
    std::string user = "u1", provider = "local", status = "active";
    std::vector<std::pair<std::string, hours>> jobs = {};  // status, age of completion
    bool waiting_incremental = false;
    bool queued;
  };
  // The 11 h and 13 h rows bracket the staleness cut-off. Four rows expect a queued full scan: 13
  // h, only failed, never scanned and ssh 13 h.
  const std::vector<Case> cases = {
      {.name = "scanned 11 h ago", .jobs = {{"completed", hours(11)}}, .queued = false},
      {.name = "scanned 13 h ago", .jobs = {{"completed", hours(13)}}, .queued = true},
      {.name = "newest scan counts", .jobs = {{"completed", hours(30)}, {"completed", hours(2)}}, .queued = false},
      {.name = "only failed scans", .jobs = {{"failed", hours(1)}, {"failed", hours(2)}}, .queued = true},
      {.name = "never scanned", .queued = true},
      {.name = "incremental task waiting", .waiting_incremental = true, .queued = false},
      {.name = "ssh scanned 13 h ago", .provider = "ssh", .jobs = {{"completed", hours(13)}}, .queued = true},
      {.name = "another account's", .user = "u2", .queued = false},
      {.name = "disconnected", .status = "disconnected", .queued = false},
      {.name = "a cloud drive", .provider = "google_drive", .queued = false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(AddLocation(c.user, c.provider, c.status));
    // Each completion time is t0_ minus the age, so the ages are measured on the pollers' clock.
    for (const auto& [status, age] : c.jobs) AddJob(ids.back(), status, t0_ - age);
    if (c.waiting_incremental) {
      // A waiting incremental task counts as a task for the location, so no full scan should be
      // added beside it.
      ASSERT_TRUE(app_->queue->Enqueue(app_->ctx, ids.back(), "incremental", {"/x"}, false).has_value());
    }
  }
  // A single direct check, with no Start and no timers.
  pollers_.PollLocalReindex();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Queued(ids[i], "full"), cases[i].queued ? 1 : 0) << cases[i].name;
  }
  // A queued scan is not queued twice.
  pollers_.PollLocalReindex();
  // Still 4 after the second check: each stale location already has its full task waiting, so none
  // is added again.
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM queued_tasks WHERE json_extract(payload, '$.mode') = 'full'"), 4);
}

TEST_F(PollersTest, RescansRunTwoMinutesAfterStartThenHourly) {
  const std::string id = AddLocation("u1", "local");
  pollers_.Start();
  // Waits until one loop sleeps until t0_ + 2 min and another until t0_ + 1 h before the clock
  // moves, so neither wake-up can be skipped.
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + minutes(2)));
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + hours(1)));
  clock_->Advance(minutes(2));
  ASSERT_TRUE(Eventually([&] { return Queued(id, "full") == 1; }));

  // The scan ran; the hourly check finds it fresh.
  Exec(*app_, "DELETE FROM queued_tasks");
  // Completed at t0_ + 2 min, the job is 58 minutes old at t0_ + 1 h, so that check counts it as
  // fresh.
  AddJob(id, "completed", t0_ + minutes(2));
  clock_->Set(t0_ + hours(1));
  // A sleeper for t0_ + 2 h shows the hourly check has run and gone back to waiting.
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + hours(2)));  // the check has run and waits again
  EXPECT_EQ(Queued(id, "full"), 0);

  // Thirteen hours on, ticks that passed meanwhile give one check at once,
  // and the next one is due on the hour.
  clock_->Set(t0_ + hours(13) + minutes(30));
  ASSERT_TRUE(clock_->WaitForSleeper(t0_ + hours(14)));
  // Exactly 1, not one per hour that was passed.
  EXPECT_EQ(Queued(id, "full"), 1);
}

TEST_F(PollersTest, CatchUpScansFollowASwitchBetweenAccountsOnly) {
  // With no account marked active yet, the first MarkActive below has no previous account to
  // switch from.
  Exec(*app_, "UPDATE users SET last_active_at = NULL");
  const std::string a_local = AddLocation("u1", "local");
  const std::string b_local = AddLocation("u2", "local");
  const std::string b_ssh = AddLocation("u2", "ssh");
  const std::string b_off = AddLocation("u2", "local", "disconnected");
  const std::string b_drive = AddLocation("u2", "google_drive");
  pollers_.Start();

  // A first sign-in is not a switch, so no catch-up scan may be queued.
  app_->active_user->MarkActive("u1");  // the first account on this computer
  app_->active_user->WaitForSubscribers();
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM queued_tasks"), 0);

  // Switching to u2 queues full scans only for u2's active local and ssh locations. The total of 2
  // also shows that the disconnected and Drive locations, and u1's location, are left alone.
  app_->active_user->MarkActive("u2");
  app_->active_user->WaitForSubscribers();
  EXPECT_EQ(Queued(b_local, "full"), 1);
  EXPECT_EQ(Queued(b_ssh, "full"), 1);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM queued_tasks"), 2);
}

TEST_F(PollersTest, TheSystemLogIsCleanedAtLocalMidnight) {
  // In a POSIX TZ string a negative offset means east, so "XST-3" is UTC+3.
  ScopedZone zone("XST-3");  // three hours east of UTC, no summer time
  // Builds 23:59:59 local time, one second before midnight. tm_mon counts from zero, and tm_isdst
  // -1 lets mktime decide whether summer time applies.
  std::tm late{};
  late.tm_year = 2031 - 1900;
  late.tm_mon = 5;
  late.tm_mday = 14;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 59;
  late.tm_isdst = -1;
  const TimePoint start = std::chrono::system_clock::from_time_t(std::mktime(&late));
  clock_->Set(start);
  // These times come from SQLite's real 'now', not the manual clock, so one row is eight days old
  // and the other is new whatever the clock says.
  Exec(*app_,
       "INSERT INTO system_logs(id, user_id, level, category, message, created_at) VALUES "
       "('old', 'u1', 'info', 'indexing', 'old', strftime('%Y-%m-%d %H:%M:%f', 'now', '-8 days')), "
       "('new', 'u1', 'info', 'indexing', 'new', strftime('%Y-%m-%d %H:%M:%f', 'now'))");
  pollers_.Start();
  // The pollers should sleep until the next local midnight, one second after start.
  ASSERT_TRUE(clock_->WaitForSleeper(start + seconds(1)));
  clock_->Advance(seconds(1));
  // Polled with Eventually because the clean-up runs on a poller thread after the clock wakes it.
  ASSERT_TRUE(Eventually([&] { return QueryInt(*app_, "SELECT count(*) FROM system_logs WHERE id = 'old'") == 0; }));
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM system_logs WHERE id = 'new'"), 1);
  // Then the next midnight.
  EXPECT_TRUE(clock_->WaitForSleeper(start + seconds(1) + hours(24)));
  // Stopped here, not in TearDown, so the loop ends while the zone above is still in force;
  // TearDown runs after the zone object is destroyed.
  app_->ctx.Cancel();
  pollers_.Wait();
}

TEST(PollersMidnight, NextLocalMidnightFollowsTheZone) {
  ScopedZone zone("UTC");
  // Builds a UTC time point from calendar fields, with no time zone involved.
  const auto at = [](int y, int mo, int d, int h, int mi, int s) {
    return std::chrono::sys_days{std::chrono::year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s);
  };
  // The last second of a year rolls over to midnight of the next year.
  EXPECT_EQ(Pollers::NextLocalMidnight(at(2031, 12, 31, 23, 59, 59)), at(2032, 1, 1, 0, 0, 0));
  // A time that is exactly midnight yields the following midnight, not itself.
  EXPECT_EQ(Pollers::NextLocalMidnight(at(2031, 3, 1, 0, 0, 0)), at(2031, 3, 2, 0, 0, 0));
  {
    // "XST+5" is five hours west, so local midnight falls at 05:00 UTC. 04:00 UTC is 23:00 local
    // on the previous day, so the answer is 05:00 UTC the same day.
    ScopedZone west("XST+5");
    EXPECT_EQ(Pollers::NextLocalMidnight(at(2031, 3, 1, 4, 0, 0)), at(2031, 3, 1, 5, 0, 0));
  }
}

// An SSH location's reachability follows the scans that the hourly check
// queues: 1 while its server answers, 0 once it is stopped.
TEST_F(PollersTest, RescansOfAnSSHLocationRecordItsReachability) {
  std::string skip;
  // Start fills skip with a reason when no SSH server can be run, and the test is then skipped.
  auto server = storage::testing::SSHServer::Start(&skip);
  if (!server) GTEST_SKIP() << skip;
  testutil::ScopedEnv key("ENCRYPTION_KEY", testing::kTestEncryptionKey);
  testutil::TempDir remote;
  std::filesystem::permissions(remote.path(), std::filesystem::perms(0755));
  // The server's client key is sealed with the test key and stored as the location's private key.
  auto sealed = storage::EncryptToken(server->client_key());
  ASSERT_TRUE(sealed.has_value());
  const std::string id = AddLocation("u1", "ssh");
  Exec(*app_,
       "UPDATE storage_locations SET ssh_host = '127.0.0.1', ssh_port = ?, ssh_username = ?, ssh_auth_type = "
       "'private_key', ssh_private_key_encrypted = ?, ssh_remote_path = ? WHERE id = ?",
       {int64_t{server->port()}, storage::testing::CurrentUser(), *sealed, remote.path().string(), id});

  // The worker's part: run each queued task, then drop its row.
  indexing::JobSeams seams = indexing::DefaultJobSeams(*app_);
  // The search, task-watch and vector parts are stubbed out, so running a task only scans the
  // location and records its state.
  seams.add_documents = [](const base::Context&, const std::vector<jsonobj::Value>&) {
    return Result<std::optional<meili::Task>>(std::nullopt);
  };
  seams.new_task_watch = [](const base::Context&) { return std::unique_ptr<TaskWatch>(); };
  seams.new_vector_sink = [](const base::Context&) { return std::unique_ptr<indexing::VectorSink>(); };
  indexing::IndexJobs::Options options;
  options.use_process_gates = false;
  indexing::IndexJobs jobs(app_.get(), seams, options);
  // Expects exactly one queued task, runs it with the mode from its payload, and then deletes it,
  // so the next check starts from an empty queue.
  const auto run_queued = [&] {
    auto rows = app_->db.Query(app_->ctx, "SELECT id, json_extract(payload, '$.mode') FROM queued_tasks");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    (void)jobs.IndexStorageLocation(app_->ctx, id, (*rows)[0][1].bytes(), {}, {});
    Exec(*app_, "DELETE FROM queued_tasks");
  };

  // Moves the manual clock to the real time, to line it up with the times the scan run below
  // writes.
  clock_->Set(std::chrono::system_clock::now());
  pollers_.PollLocalReindex();
  run_queued();
  EXPECT_EQ(QueryText(*app_, "SELECT ssh_reachable FROM storage_locations WHERE id = ?", {id}), "1");

  // Fresh: the next check leaves it alone.
  pollers_.PollLocalReindex();
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM queued_tasks"), 0);

  // Stopping the server makes the next scan find the host unreachable.
  server.reset();
  // Thirteen hours on, the last scan is stale, so the check queues another.
  clock_->Set(std::chrono::system_clock::now() + hours(13));
  pollers_.PollLocalReindex();
  run_queued();
  EXPECT_EQ(QueryText(*app_, "SELECT ssh_reachable FROM storage_locations WHERE id = ?", {id}), "0");
}

// ---- cloud drives ----

// The cloud polls: tokens sealed with the test key, and a location's columns.
class CloudPollTest : public PollersTest {
 protected:
  // On failure it returns an empty string after recording the failed expectation, so the test goes
  // on.
  static std::string Seal(const std::string& plain) {
    auto sealed = storage::EncryptToken(plain);
    EXPECT_TRUE(sealed.has_value());
    return sealed ? *sealed : "";
  }
  // The column name is pasted into the SQL. A NULL value reads back as the text "NULL", which the
  // OneDrive test relies on.
  std::string Column(const std::string& id, const std::string& column) {
    return QueryText(*app_, "SELECT " + column + " FROM storage_locations WHERE id = ?", {id});
  }

  // A base-class member, so ENCRYPTION_KEY is set before the derived fixtures' members are built
  // and stays set for every cloud test.
  testutil::ScopedEnv key_{"ENCRYPTION_KEY", testing::kTestEncryptionKey};
};

class DrivePollTest : public CloudPollTest {
 protected:
  void SetUp() override {
    CloudPollTest::SetUp();
    // Registers the same client id, secret and callback that the environment members below give.
    fake_.SetClient("client-1.apps.example", "secret-1", "http://127.0.0.1:4000/oauth/google/callback");
  }

  // A Drive location with live tokens, the given page token and channel expiry.
  std::string AddDrive(const std::string& page_token, std::optional<TimePoint> expiry) {
    // An empty page token and a missing expiry are stored as NULL. Tokens valid for another hour
    // mean no refresh is needed.
    const std::string id = AddLocation("u1", "google_drive");
    Exec(*app_,
         "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = "
         "strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 hour'), drive_page_token = ?, webhook_expiration = ? WHERE id = ?",
         {Seal(fake_.IssueAccessToken()), Seal(fake_.IssueRefreshToken()),
          page_token.empty() ? db::Value() : db::Value(page_token), expiry ? db::Value(Stored(*expiry)) : db::Value(),
          id});
    return id;
  }
  testutil::FakeDrive fake_;
  // These come after fake_, so its URL exists when they are built.
  testutil::ScopedEnv api_{"NUVRA_GOOGLE_API_URL", fake_.url()};
  testutil::ScopedEnv accounts_{"NUVRA_GOOGLE_ACCOUNTS_URL", fake_.url()};
  testutil::ScopedEnv token_url_{"NUVRA_GOOGLE_TOKEN_URL", fake_.url()};
  testutil::ScopedEnv client_{"GOOGLE_CLIENT_ID", "client-1.apps.example"};
  testutil::ScopedEnv secret_{"GOOGLE_SECRET", "secret-1"};
  testutil::ScopedEnv callback_{"GOOGLE_CALLBACK_URL", "http://127.0.0.1:4000/oauth/google/callback"};
};

TEST_F(DrivePollTest, APollRecordsChangedAndRemovedFilesAndStoresTheNewToken) {
  // "gone" is added before the start token is taken, so deleting it later shows up as a removal.
  fake_.PutFile({.id = "gone", .name = "gone.txt"});
  const std::string start = fake_.StartPageToken();
  const std::string id = AddDrive(start, t0_ + hours(48));
  for (const char* f : {"a", "b", "c"}) fake_.PutFile({.id = f, .name = std::string(f) + ".txt"});
  fake_.DeleteFile("gone");

  LogWatch log;
  pollers_.PollDrive();
  // Changed files come in creation order, followed by the removed one.
  EXPECT_EQ(Events(), (std::vector<std::string>{id + " a", id + " b", id + " c", id + " gone"}));
  EXPECT_EQ(Column(id, "drive_page_token"), fake_.StartPageToken());
  EXPECT_NE(Column(id, "drive_page_token"), start);
  const std::string line = "Drive poll for location " + id + ": 3 changed, 1 removed";
  EXPECT_EQ(CountOf(log.Text(), line), 1) << log.Text();
  // A channel expiring in 48 h is not renewed.
  EXPECT_EQ(CountOf(log.Text(), "Renewed Drive webhook channel"), 0);

  // Nothing new: the token is stored again, nothing recorded or logged.
  ClearEvents();
  pollers_.PollDrive();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(CountOf(log.Text(), "Drive poll for location"), 1);
}

TEST_F(DrivePollTest, ChannelsCloseToExpiryAreRenewedAtEveryPoll) {
  const std::string start = fake_.StartPageToken();
  const std::string soon = AddDrive(start, t0_ + hours(23));
  const std::string later = AddDrive(start, t0_ + hours(25));
  const std::string unknown = AddDrive(start, std::nullopt);
  LogWatch log;
  // Renewal repeats on every poll because the watch seam never updates webhook_expiration. The 23
  // h and 25 h rows bracket the renewal window, and an unknown expiry is renewed too.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ClearEvents();
    pollers_.PollDrive();
    EXPECT_EQ(Events(), (std::vector<std::string>{"watch " + soon, "watch " + unknown})) << cycle;
  }
  EXPECT_EQ(CountOf(log.Text(), "Renewed Drive webhook channel for location " + soon), 2);
  EXPECT_EQ(CountOf(log.Text(), "Renewed Drive webhook channel for location " + later), 0);
}

// The renewal runs before the listing and may store the token it uses; a
// cycle that outlasts its period says so.
TEST_F(DrivePollTest, TheRenewedChannelsTokenIsUsedAndASlowCycleIsReported) {
  const std::string id = AddDrive("", std::nullopt);
  // The token is taken before "f" is added, so listing from it reports "f".
  const std::string token = fake_.StartPageToken();
  fake_.PutFile({.id = "f", .name = "f.txt"});
  pollers_.seams().watch = [&](const base::Context&, const db::StorageLocation& row) {
    // The seam stores that token and then advances the clock 6 minutes. 360000 ms is over the
    // 300000 ms interval, which produces the slow-cycle message.
    Exec(*app_, "UPDATE storage_locations SET drive_page_token = ? WHERE id = ?", {token, row.id});
    clock_->Advance(minutes(6));
  };
  LogWatch log;
  pollers_.PollDrive();
  EXPECT_EQ(Events(), (std::vector<std::string>{id + " f"}));
  EXPECT_EQ(CountOf(log.Text(),
                    "Drive polling cycle took 360000ms across 1 location(s) - longer than the 300000ms interval, so "
                    "detection latency for at least one location exceeded Requirement 1.11's 5-minute target this "
                    "cycle"),
            1)
      << log.Text();
}

// A location whose watch never stored a page token (Google refused the
// channel) still has its changes polled, from the first poll on.
TEST_F(DrivePollTest, ALocationWithoutAPageTokenStartsFromTheCurrentOne) {
  const std::string id = AddDrive("", t0_ + hours(48));
  // The first poll only stores the current token: no changes request is made and nothing is
  // recorded.
  pollers_.PollDrive();
  EXPECT_EQ(Column(id, "drive_page_token"), fake_.StartPageToken());
  EXPECT_TRUE(fake_.Requests("/changes?").empty());
  EXPECT_TRUE(Events().empty());

  fake_.PutFile({.id = "new", .name = "new.txt"});
  pollers_.PollDrive();
  EXPECT_EQ(Events(), (std::vector<std::string>{id + " new"}));
}

TEST_F(DrivePollTest, ARevokedGrantDisconnectsTheLocationOnce) {
  const std::string id = AddDrive(fake_.StartPageToken(), t0_ + hours(48));
  // A separate refresh token is revoked, so only this location's refresh fails.
  const std::string refresh = fake_.IssueRefreshToken();
  fake_.RevokeRefreshToken(refresh);
  // A zero-lifetime access token and an expiry a minute in the past force a refresh, which the
  // revoked grant rejects.
  Exec(*app_,
       "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = "
       "strftime('%Y-%m-%d %H:%M:%f', 'now', '-1 minute') WHERE id = ?",
       {Seal(fake_.IssueAccessToken(std::chrono::milliseconds(0))), Seal(refresh), id});
  // A second, healthy location shows that one failure does not stop the cycle.
  const std::string other = AddDrive(fake_.StartPageToken(), t0_ + hours(48));
  fake_.PutFile({.id = "f", .name = "f.txt"});

  LogWatch log;
  pollers_.PollDrive();
  EXPECT_EQ(Column(id, "status"), "disconnected");
  EXPECT_EQ(Column(other, "status"), "active");
  EXPECT_EQ(Events(), (std::vector<std::string>{other + " f"}));
  EXPECT_EQ(CountOf(log.Text(), "Storage location " + id + " marked disconnected - reauthorization needed: "), 1)
      << log.Text();
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM system_logs"), 1);
  EXPECT_EQ(QueryText(*app_, "SELECT level || ' ' || category || ' ' || message FROM system_logs"),
            "error auth acct-" + id + " (Google Drive) disconnected - reconnect to keep indexing");
  EXPECT_EQ(QueryText(*app_, "SELECT json(context) FROM system_logs"),
            "{\"provider\":\"google_drive\",\"storageLocationId\":\"" + id + "\"}");

  // Later cycles pass it over.
  const size_t requests = fake_.Requests().size();
  const int grants = fake_.Grants("refresh_token");
  pollers_.PollDrive();
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM system_logs"), 1);
  EXPECT_EQ(fake_.Grants("refresh_token"), grants);
  EXPECT_GT(fake_.Requests().size(), requests);  // the other location was polled
  EXPECT_EQ(CountOf(log.Text(), "marked disconnected"), 1);
}

class OneDrivePollTest : public CloudPollTest {
 protected:
  static testutil::FakeDriveItem Item(const std::string& id) {
    testutil::FakeDriveItem item;
    item.id = id;
    item.name = id + ".txt";
    return item;
  }
  std::string AddOneDrive(const std::string& refresh_token) {
    // The fake accepts only refresh tokens registered here; "rt-revoked" below is never
    // registered.
    fake_.AddRefreshToken(refresh_token);
    const std::string id = AddLocation("u1", "onedrive");
    Exec(*app_,
         "UPDATE storage_locations SET access_token_encrypted = ?, refresh_token_encrypted = ?, token_expires_at = "
         "strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 hour') WHERE id = ?",
         {Seal(fake_.IssueAccessToken()), Seal(refresh_token), id});
    return id;
  }
  testutil::FakeGraph fake_;
  testutil::ScopedEnv graph_{"NUVRA_GRAPH_URL", fake_.url()};
  testutil::ScopedEnv login_{"NUVRA_MICROSOFT_LOGIN_URL", fake_.url()};
};

TEST_F(OneDrivePollTest, APollFollowsTheDeltaLink) {
  fake_.Put(Item("gone"));
  const std::string id = AddOneDrive("rt-1");
  LogWatch log;
  // Its watch never stored a link: the first poll takes the current one.
  pollers_.PollOneDrive();
  const std::string first = Column(id, "onedrive_delta_link");
  ASSERT_NE(first, "NULL");
  EXPECT_TRUE(Events().empty());

  for (const char* f : {"a", "b", "c"}) fake_.Put(Item(f));
  // The folder change is not in the expected events; only the files and the removal are recorded.
  fake_.PutFolder("dir", "dir");
  fake_.Remove("gone", true);
  pollers_.PollOneDrive();
  EXPECT_EQ(Events(), (std::vector<std::string>{id + " a", id + " b", id + " c", id + " gone"}));
  EXPECT_NE(Column(id, "onedrive_delta_link"), first);
  EXPECT_EQ(CountOf(log.Text(), "OneDrive poll for location " + id + ": 3 changed, 1 removed"), 1) << log.Text();

  ClearEvents();
  pollers_.PollOneDrive();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(CountOf(log.Text(), "OneDrive poll for location"), 1);
}

TEST_F(OneDrivePollTest, ARevokedGrantDisconnectsTheLocationOnce) {
  const std::string id = AddOneDrive("rt-1");
  pollers_.PollOneDrive();  // takes the delta link
  // The access token runs out and the refresh token was revoked.
  Exec(*app_, "UPDATE storage_locations SET token_expires_at = NULL, refresh_token_encrypted = ? WHERE id = ?",
       {Seal("rt-revoked"), id});
  LogWatch log;
  pollers_.PollOneDrive();
  EXPECT_EQ(Column(id, "status"), "disconnected");
  EXPECT_EQ(CountOf(log.Text(), "Storage location " + id + " marked disconnected - reauthorization needed: "), 1)
      << log.Text();
  EXPECT_EQ(QueryText(*app_, "SELECT level || ' ' || category || ' ' || message FROM system_logs"),
            "error auth acct-" + id + " (OneDrive) disconnected - reconnect to keep indexing");

  const size_t requests = fake_.requests().size();
  pollers_.PollOneDrive();
  // No requests at all reach the fake for a disconnected location.
  EXPECT_EQ(fake_.requests().size(), requests);
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM system_logs"), 1);
}

}  // namespace
}  // namespace nuvra::core
