// The storage channels over the line protocol: the built executable with
// pipes on its standard streams, a fresh database and a temporary sealing
// key. Its indexing worker is paused (SIGSTOP) before the first request, so
// queued tasks stay waiting and no job rows appear behind the test's back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/storage/storage_fixture.h"
#include "db/db.h"
#include "jsonobj/parse.h"
#include "main/backend.h"
#include "main/backend_reply.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;
using nuvra::testing::Issuer;

// Reads the whole file as raw bytes. A path that can't be opened, such as the stat file of a
// process that exited after /proc was listed, yields an empty string.
std::string ReadProcFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The state letter and parent of a process, from /proc/<pid>/stat.
std::pair<char, pid_t> ProcState(pid_t pid) {
  // A stat line looks like "123 (my prog) S 45 ...", and the command name may hold spaces or
  // parentheses. So the text is split at the last ')': skipping ") " leaves "S 45 ...", which
  // reads as state 'S' and parent 45.
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  // Empty or unreadable stat text answers {0, 0}, which matches neither a stopped state nor a real
  // parent pid.
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

// Polls every numeric entry in /proc every 10 ms, for up to 120 seconds, looking for a process
// whose parent is the given pid. It returns the first such process met in directory order, or
// nullopt when the time runs out.
std::optional<pid_t> WaitForChild(pid_t parent) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Entries such as "self" or "sys" are not processes, and skipping them keeps std::stoi from
      // seeing non-digits.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stoi(name));
      auto [state, ppid] = ProcState(pid);
      // A zombie child has already exited, so it can't be the worker that is to be paused.
      if (ppid == parent && state != 'Z') return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// True when nobody holds the database's write lock right now.
bool WriteLockFree(const fs::path& db_path) {
  // Opens without SQLITE_OPEN_CREATE, so a database file that doesn't exist yet makes the open
  // fail and the answer false. No busy timeout is set, so the lock probe answers at once instead
  // of waiting.
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that needs closing; closing a null handle does
    // nothing.
    sqlite3_close(conn);
    return false;
  }
  // BEGIN IMMEDIATE takes the write lock at once, so it fails with SQLITE_BUSY while any other
  // connection holds that lock.
  const bool free = sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Rolling back gives up the lock just taken, so the probe itself never blocks the api process.
  if (free) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(conn);
  return free;
}

// Stops the worker child at a moment when it holds no write lock, so the
// api process's writes never wait for it.
std::optional<pid_t> PauseWorker(pid_t backend, const fs::path& db_path) {
  // Without a worker child there is nothing to pause, and SetUp fails with its message.
  auto worker = WaitForChild(backend);
  if (!worker) return std::nullopt;
  // Each attempt stops the worker, waits until /proc shows it in state 'T', and checks the lock.
  // If the worker was caught inside a write, it is resumed for 20 ms to let it finish, and the
  // loop tries again, up to 500 times.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // The state is polled after SIGSTOP because the signal takes effect asynchronously; checking
    // the lock earlier could race a worker that is still running.
    kill(*worker, SIGSTOP);
    while (ProcState(*worker).first != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The existence check comes first because WriteLockFree cannot create the file and would only
    // report false.
    if (fs::exists(db_path) && WriteLockFree(db_path)) return worker;
    kill(*worker, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

using nuvra::testing::Reply;

// Turns a path into a JSON string literal, escapes included, so it can be spliced into the
// argument arrays built below.
std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

// A token for a second user; requests made with it should see none of the default user's
// locations.
std::string OtherToken() { return Issuer().Token("user-2", "two@example.com"); }

// Each test gets its own backend process and database. The helpers send one request line per Ask
// and inspect rows through a separate database connection.
class StorageChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first answered request proves the database exists before the pause.
    ASSERT_TRUE(Ask("storage.list").ok());
    worker_ = PauseWorker(b_.process().pid(), b_.db_path());
    ASSERT_TRUE(worker_.has_value()) << "no idle worker to pause";
  }
  // SIGKILL is used because a stopped process still ends on it, while other signals would stay
  // pending until it was continued. Closing stdin ends the request stream, and Wait collects the
  // backend process.
  void TearDown() override {
    if (worker_) kill(*worker_, SIGKILL);
    b_.process().CloseStdin();
    b_.process().Wait();
  }

  // Request ids run r1, r2, ... per fixture. The default token is the first user's, whose rows
  // carry user_id "user-1".
  Reply Ask(std::string_view channel, std::string_view args = "[]", std::string token = Backend::Token()) {
    return nuvra::testing::AskReply(b_, fmt::format("r{}", ++next_id_), channel, args, token);
  }

  // Connects a local folder and returns the new location's id.
  std::string Connect(const fs::path& root, std::string token = Backend::Token()) {
    Reply r = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root.string()) + "}]", token);
    EXPECT_TRUE(r.ok()) << r.line;
    // On a refused connect the id is empty and the failure is already recorded, so later steps
    // fail on that empty id instead of crashing.
    return r.ok() ? r.data().Find("location")->Find("id")->string_value() : std::string();
  }

  // A handle on the same database file, as a second process would have.
  db::DB& Database() {
    // Opened on first use, so tests that never look at rows open no second connection. A failed
    // open leaves db_ unset and records the failure.
    if (!db_) {
      auto opened = db::Open(b_.db_path().string());
      EXPECT_TRUE(opened.has_value());
      if (opened) db_ = std::move(*opened);
    }
    return db_;
  }
  void Exec(const std::string& sql, const db::Params& args = {}) {
    auto r = Database().Exec(base::Context::Background(), sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  int64_t Count(const std::string& sql, const db::Params& args = {}) {
    auto row = Database().QueryRow(base::Context::Background(), sql, args);
    // Answers -1 when there is no row or the first column is not an integer, so a bad query shows
    // up as a wrong count.
    return row && (*row)[0].kind() == db::Value::Kind::kInt ? (*row)[0].int_value() : -1;
  }

  testutil::TempDir dir_;
  Backend b_{{}, {std::string("ENCRYPTION_KEY=") + testing::kTestEncryptionKey}};
  std::optional<pid_t> worker_;
  db::DB db_;
  int next_id_ = 0;
};

TEST_F(StorageChannelsTest, ListAndConnectLocalFolders) {
  Reply empty = Ask("storage.list");
  // With no locations the reply is exactly the echoed id, ok, and an empty data array.
  EXPECT_EQ(empty.line, "{\"id\":\"" + empty.v.Find("id")->string_value() + "\",\"ok\":true,\"data\":[]}");

  // The folder name holds characters that are markup in HTML, to check how the reply line escapes
  // them.
  const fs::path root = dir_.path() / "Plans <b>&";
  fs::create_directories(root);
  Reply r = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root.string() + "/") + "}]");
  ASSERT_TRUE(r.ok()) << r.line;
  const jsonobj::Value& location = *r.data().Find("location");
  // The trailing slash in the request is dropped from the stored root.
  EXPECT_EQ(location.Find("provider_account_id")->string_value(), root.string());
  EXPECT_EQ(location.Find("provider")->string_value(), "local");
  EXPECT_EQ(location.Find("user_id")->string_value(), "user-1");
  EXPECT_EQ(location.Find("status")->string_value(), "active");
  const std::string task = r.data().Find("taskId")->string_value();
  EXPECT_FALSE(task.empty());
  // The worker is paused, so the connect scan task is still in the queue to be counted.
  EXPECT_EQ(Count("SELECT count(*) FROM queued_tasks WHERE id = ?", {task}), 1);
  // The reply line escapes what a browser would read as markup.
  EXPECT_NE(r.line.find("Plans \\u003cb\\u003e\\u0026"), std::string::npos) << r.line;

  // The same folder again is a second location with its own scan.
  Reply again = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root.string()) + "}]");
  ASSERT_TRUE(again.ok());
  // Connecting the same folder twice is not deduplicated: the second connect gets a new location
  // id and a new task.
  EXPECT_NE(again.data().Find("location")->Find("id")->string_value(), location.Find("id")->string_value());
  EXPECT_NE(again.data().Find("taskId")->string_value(), task);
  Reply listed = Ask("storage.list");
  ASSERT_EQ(listed.data().items().size(), 2u);
  // Locations are listed oldest first, so the first connected comes first.
  EXPECT_EQ(listed.data().items()[0].Find("id")->string_value(), location.Find("id")->string_value());
  // Another user sees none of them.
  EXPECT_EQ(Ask("storage.list", "[]", OtherToken()).DataJSON(), "[]");
}

TEST_F(StorageChannelsTest, ConnectRefusals) {
  const fs::path file = dir_.Write("notes.txt", "x");
  const std::string missing = (dir_.path() / "missing").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"provider\":\"local\",\"rootPath\":" + Quote(file.string()) + "}",
       "400 " + file.string() + " is not an accessible directory"},
      {"{\"provider\":\"local\",\"rootPath\":" + Quote(missing) + "}",
       "400 " + missing + " is not an accessible directory"},
      {R"({"provider":"onedrive"})",
       "400 Only the local provider can be registered until the OAuth connect flow is built."},
      {R"({"provider":"google_drive","rootPath":"/"})",
       "400 Only the local provider can be registered until the OAuth connect flow is built."},
      {R"({"provider":"ssh"})", "400 Missing SSH connection details."},
      {R"({"provider":"ssh","ssh":{"host":"127.0.0.1","port":1,"username":"u","authType":"password","password":"p"}})",
       "400 SSH authentication failed: getConnection: connect ECONNREFUSED 127.0.0.1:1"},
      {R"({"provider":"local","rootPath":7})",
       "400 json: cannot unmarshal number 7 into field ConnectStorageBody.rootPath of type string"},
  };
  // Answer renders a refusal as "<status> <message>". Streaming the body names the failing case.
  for (const auto& [body, answer] : cases) EXPECT_EQ(Ask("storage.connect", "[" + body + "]").Answer(), answer) << body;
  // None of the refused bodies left a location behind.
  EXPECT_EQ(Ask("storage.list").DataJSON(), "[]");
  // An SSH test that fails is still a successful reply, with reachable false and the error as its
  // message.
  EXPECT_EQ(Ask("storage.testSshConnection", R"([{"host":"127.0.0.1","port":1,"username":"u"}])").DataJSON(),
            R"({"reachable":false,"message":"SSH authentication failed: getConnection: connect ECONNREFUSED 127.0.0.1:1"})");
}

TEST_F(StorageChannelsTest, JobsAndJobBatchesOfOwnedLocations) {
  const std::string a = Connect(dir_.path());
  const std::string b = Connect(dir_.path());
  // All three locations share one folder; only the owning user separates the foreign one.
  const std::string foreign = Connect(dir_.path(), OtherToken());
  EXPECT_EQ(Ask("storage.jobs", "[" + Quote(a) + "]").DataJSON(), "[]");
  // Seven completed jobs dated Jan 1 through Jan 7 at the same hour.
  for (int day = 1; day <= 7; ++day) {
    Exec(
        "INSERT INTO indexing_jobs(id, storage_location_id, job_type, status, created_at) VALUES (?, ?, 'full', "
        "'completed', ?)",
        {fmt::format("job-{}", day), a, fmt::format("2024-01-0{} 08:00:00", day)});
  }
  Reply jobs = Ask("storage.jobs", "[" + Quote(a) + "]");
  ASSERT_EQ(jobs.data().items().size(), 5u) << jobs.line;
  // Only the five newest come back, newest first: i = 0 gives job-7, and i = 4 gives job-3.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(jobs.data().items()[i].Find("id")->string_value(), fmt::format("job-{}", 7 - i));
  }

  EXPECT_EQ(Ask("storage.jobsBatch", "[[]]").DataJSON(), "{}");
  // The batch answers an object keyed by location id. Location b has no job rows, since its scan
  // is still queued behind the paused worker.
  Reply batch = Ask("storage.jobsBatch", "[[" + Quote(b) + "," + Quote(a) + "]]");
  ASSERT_TRUE(batch.ok()) << batch.line;
  EXPECT_EQ(batch.data().members().size(), 2u);
  EXPECT_EQ(batch.data().Find(a)->items().size(), 5u);
  EXPECT_EQ(jsonobj::ToJSON(*batch.data().Find(b)), "[]");
  // One id not owned by the caller turns the whole batch into a 404. The message names foreign,
  // which comes before "nope" in the list.
  EXPECT_EQ(Ask("storage.jobsBatch", "[[" + Quote(a) + "," + Quote(foreign) + "," + Quote("nope") + "]]").Answer(),
            "404 Storage location " + foreign + " not found");
}

TEST_F(StorageChannelsTest, ReindexingQueuesOneWaitingScanPerLocation) {
  const std::string a = Connect(dir_.path());
  const std::string b = Connect(dir_.path());
  const std::string off = Connect(dir_.path());
  Exec("UPDATE storage_locations SET status = 'disconnected' WHERE id = ?", {off});
  // Each connection queued a full scan that still waits.
  const std::string first = Ask("storage.reindex", "[" + Quote(a) + "]").data().Find("taskId")->string_value();
  const std::string second = Ask("storage.reindex", "[" + Quote(a) + "]").data().Find("taskId")->string_value();
  EXPECT_EQ(first, second);
  // Three tasks, one per connect; the repeated reindex added none.
  EXPECT_EQ(Count("SELECT count(*) FROM queued_tasks"), 3);

  // The disconnected location is left out: a and b each already have a waiting scan.
  EXPECT_EQ(Ask("storage.reindexAll").DataJSON(), R"({"queued":0,"alreadyQueued":2})");
  // Once the worker has taken b's scan, a new one is queued behind it.
  Exec("UPDATE queued_tasks SET started_at = '2024-01-01 00:00:00.000' WHERE payload LIKE ?", {"%" + b + "%"});
  // A task with started_at set no longer counts as waiting, so b gets a new scan while a keeps its
  // old one.
  EXPECT_EQ(Ask("storage.reindexAll").DataJSON(), R"({"queued":1,"alreadyQueued":1})");
  EXPECT_EQ(Ask("storage.reindexAll", "[]", OtherToken()).DataJSON(), R"({"queued":0,"alreadyQueued":0})");

  // Reindexing with AI is refused until the user's contextEnabled setting is on.
  EXPECT_EQ(Ask("storage.reindexAllWithAI").Answer(),
            "400 Turn on Context first: reindexing with AI uses the local AI model.");
  ASSERT_TRUE(Ask("settings.update", R"([{"contextEnabled":true}])").ok());
  // AI scans don't count the plain full scans already waiting, so both active locations get one; a
  // second call finds both queued.
  EXPECT_EQ(Ask("storage.reindexAllWithAI").DataJSON(), R"({"queued":2,"alreadyQueued":0})");
  EXPECT_EQ(Ask("storage.reindexAllWithAI").DataJSON(), R"({"queued":0,"alreadyQueued":2})");
  // The disconnected location is still queued by a reindex of its own.
  EXPECT_TRUE(Ask("storage.reindex", "[" + Quote(off) + "]").ok());
}

TEST_F(StorageChannelsTest, AnotherUsersLocationIsNotFoundEverywhere) {
  const std::string foreign = Connect(dir_.path(), OtherToken());
  const std::string id = Quote(foreign);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"storage.jobs", "[" + id + "]"},
      {"storage.jobsBatch", "[[" + id + "]]"},
      {"storage.reindex", "[" + id + "]"},
      {"storage.remove", "[" + id + "]"},
      {"storage.setDriveFolders", "[" + id + ",[]]"},
      {"storage.driveAccessToken", "[" + id + "]"},
      {"storage.oneDriveFolders", "[" + id + "]"},
  };
  for (const auto& [channel, args] : calls) {
    EXPECT_EQ(Ask(channel, args).Answer(), "404 Storage location " + foreign + " not found") << channel;
  }
  // The location survives the refused remove, and the only queued task is the one from its
  // connect, so no refused call wrote anything.
  EXPECT_EQ(Count("SELECT count(*) FROM storage_locations WHERE id = ?", {foreign}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM queued_tasks"), 1);
}

TEST_F(StorageChannelsTest, RemoveDeletesTheLocationWithItsFilesJobsAndVersions) {
  const std::string gone = Connect(dir_.path());
  const std::string kept = Connect(dir_.path());
  // Each location gets one file, one version of that file and one job, so the delete can be
  // checked for leaks in both directions.
  for (const std::string& loc : {gone, kept}) {
    Exec(
        "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash) "
        "VALUES (?, ?, '/f', 'f', 'document', 'h')",
        {"file-" + loc, loc});
    Exec(
        "INSERT INTO file_versions(id, file_id, storage_file_id, filename, content_hash, modified_at) VALUES (?, ?, "
        "'/f', 'f', 'h', '2024-01-01 00:00:00.000')",
        {"version-" + loc, "file-" + loc});
    Exec("INSERT INTO indexing_jobs(id, storage_location_id, job_type) VALUES (?, ?, 'full')", {"job-" + loc, loc});
  }
  Reply r = Ask("storage.remove", "[" + Quote(gone) + "]");
  // A successful remove replies ok with no data member.
  EXPECT_EQ(r.line, "{\"id\":\"" + r.v.Find("id")->string_value() + "\",\"ok\":true}");
  for (const char* table : {"indexed_files", "indexing_jobs"}) {
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM {} WHERE storage_location_id = ?", table), {gone}), 0) << table;
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM {} WHERE storage_location_id = ?", table), {kept}), 1) << table;
  }
  // file_versions has no location column; the version of gone's file goes with its file.
  EXPECT_EQ(Count("SELECT count(*) FROM file_versions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM file_versions WHERE id = ?", {"version-" + kept}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_locations"), 1);
  // A second remove of the same id finds nothing to remove and answers 404.
  EXPECT_EQ(Ask("storage.remove", "[" + Quote(gone) + "]").Answer(), "404 Storage location " + gone + " not found");
}

// The bound and the counting rules are the service's; the channel passes the
// path in and the estimate or the error out.
TEST_F(StorageChannelsTest, EstimateAnswersTheServicesEstimate) {
  // Three empty files under some/, counted exactly, so approximate is false.
  for (int f = 0; f < 3; ++f) dir_.Write(fmt::format("some/{}.txt", f), "");
  EXPECT_EQ(Ask("storage.estimate", "[" + Quote((dir_.path() / "some").string()) + "]").DataJSON(),
            R"({"fileCount":3,"approximate":false})");
  const std::string file = (dir_.path() / "some/1.txt").string();
  EXPECT_EQ(Ask("storage.estimate", "[" + Quote(file) + "]").Answer(),
            "400 " + file + " is not an accessible directory");
}

// The backend itself runs without root's privileges here (root reads every
// folder), in a data folder of its own user.
TEST(StorageChannelsUnprivileged, AnUnreadableFolderGetsThePermissionMessage) {
  testutil::TempDir dir;
  // Root reads every folder regardless of mode bits, so the setup below differs when the test runs
  // as root.
  const bool root = geteuid() == 0;
  const fs::path home = dir.path() / "home";
  const fs::path locked = dir.path() / "locked";
  const fs::path open = dir.path() / "open";
  fs::create_directories(home);
  fs::create_directories(locked);
  fs::create_directories(open);
  fs::copy_file(Issuer().public_pem(), home / "session.pem");
  // Mode 0711 lets another user pass through the temp folder to the subfolders without listing it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  // As root, locked keeps root as owner with 0700, which the dropped user (uid 65534) cannot read;
  // otherwise mode 0000 shuts out the current user.
  ASSERT_EQ(chmod(locked.c_str(), root ? 0700 : 0000), 0);
  ASSERT_EQ(chmod((home / "session.pem").c_str(), 0644), 0);
  if (root) {
    // The home folder must belong to the dropped user, or the backend couldn't create its data
    // folder there.
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  }

  std::vector<std::string> argv;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv (util-linux) to drop root";
  // setpriv runs the backend as uid and gid 65534 with no supplementary groups, so none of root's
  // rights remain.
  if (root) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(nuvra::testing::BackendPath());
  testutil::Subprocess p(testutil::Subprocess::Options{
      argv,
      {"CLOUD_JWT_PUBLIC_KEY_PATH=" + (home / "session.pem").string(), "OFFLINE_JWT_PUBLIC_KEY_PATH",
       "DATABASE_PATH=" + (home / "data/tovk.sqlite").string(), "PREVIEWS_PATH=" + (home / "data/previews").string(),
       "MEILISEARCH_BINARY_PATH=/nonexistent/meilisearch",
       "MEILISEARCH_DATA_PATH=" + (home / "data/meilisearch").string(), "MEILISEARCH_URL=http://127.0.0.1:9",
       "EMBEDDING_URL=http://127.0.0.1:9", "EMBEDDING_MODEL_PATH", "IS_INDEXING_WORKER", "NODE_ENV",
       "HOME=" + home.string(), std::string("ENCRYPTION_KEY=") + testing::kTestEncryptionKey},
      home});
  // Sends one connect request and reads one reply line. "<no reply>" stands in when the process
  // closes its output, so the check below fails with readable text.
  auto connect = [&p](const fs::path& folder) {
    p.Write(Backend::Line("c", "storage.connect",
                          "[{\"provider\":\"local\",\"rootPath\":" + Quote(folder.string()) + "}]"));
    return p.ReadLine().value_or("<no reply>");
  };
  const std::string refused = connect(locked);
  EXPECT_NE(
      refused.find("\"statusCode\":400,\"message\":\"Nuvra Engine doesn't have permission to read " + locked.string() +
                   ". Allow access in your system's privacy settings, then try attaching it again.\""),
      std::string::npos)
      << refused << "\n"
      << p.Stderr();
  // An ordinary readable folder still connects under the same unprivileged user.
  EXPECT_NE(connect(open).find("\"ok\":true"), std::string::npos);
  p.CloseStdin();
  // With stdin closed the backend finishes and should exit with status 0.
  EXPECT_EQ(p.Wait(), 0);
  chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace nuvra::core
