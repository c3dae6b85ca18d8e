// "storage.removableVolumes" and "storage.eject" over the line protocol: the
// built executable pointed at a stand-in mount table and sysfs tree, with a
// USB stick that is listed, holds a connected folder, is unplugged and comes
// back under another mount path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "helpers/child_process.h"

#include "core/storage/storage_fixture.h"
#include "db/db.h"
#include "e2e/e2e_support.h"
#include "jsonobj/parse.h"
#include "main/backend.h"
#include "storage/fake_drives.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::Backend;
using nuvra::testing::FakeDrives;

// Waits for cond, at most 60 s; the monitor scans every 5 s.
bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// "ok", "ok with data" or "<status> <message>".
std::string AnswerOf(const jsonobj::Value& reply) {
  if (reply.Find("ok") && reply.Find("ok")->bool_value()) return reply.Find("data") ? "ok with data" : "ok";
  const jsonobj::Value* e = reply.Find("error");
  if (!e) return "<no error>";
  return e->Find("statusCode")->number_text() + " " + e->Find("message")->string_value();
}

// The first column of a query's first row as text ("NULL" for a null); the
// handle is opened on the backend's database on first use.
std::string FirstColumn(db::DB& db, const fs::path& db_path, const std::string& sql, const db::Params& args) {
  if (!db) {
    auto opened = db::Open(db_path.string());
    if (!opened) return "<no database>";
    db = std::move(*opened);
  }
  auto row = db.QueryRow(base::Context::Background(), sql, args);
  if (!row) return "<no row>";
  const db::Value& v = (*row)[0];
  if (v.kind() == db::Value::Kind::kNull) return "NULL";
  if (v.kind() == db::Value::Kind::kInt) return std::to_string(v.int_value());
  return v.bytes();
}

class RemovableVolumesChannelsTest : public ::testing::Test {
 protected:
  RemovableVolumesChannelsTest() {
    drives_.AddDevice({"sdb1", "8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/block/sdb", true,
                       true, "1234-ABCD", "STICK"});
    drives_.Mount("8:17", "/dev/sdb1", drives_.root() / "STICK");
    fs::create_directories(drives_.root() / "STICK" / "Photos");
    std::vector<std::string> env = drives_.Env();
    env.push_back(std::string("ENCRYPTION_KEY=") + testing::kTestEncryptionKey);
    // The test waits for scans to end; the budget and the pause while other
    // programs keep the machine busy would hold them back on a busy machine,
    // and neither is under test here.
    env.insert(env.end(), {"NUVRA_RESOURCE_BUDGET=off", "TOVK_HEADROOM=off"});
    b_ = std::make_unique<Backend>(std::vector<std::string>{}, env);
  }
  void TearDown() override {
    b_->process().CloseStdin();
    b_->process().Wait();
  }

  jsonobj::Value Ask(std::string_view channel, std::string_view args = "[]") {
    const std::string line = b_->Ask(fmt::format("r{}", ++next_id_), channel, args, Backend::Token());
    auto parsed = jsonobj::ParseValue(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    return parsed ? std::move(*parsed) : jsonobj::Value();
  }
  static std::string Answer(const jsonobj::Value& reply) { return AnswerOf(reply); }
  std::string Query(const std::string& sql, const db::Params& args = {}) {
    return FirstColumn(db_, b_->db_path(), sql, args);
  }

  testutil::TempDir dir_;
  FakeDrives drives_{dir_.path()};
  std::unique_ptr<Backend> b_;
  db::DB db_;
  int next_id_ = 0;
};

TEST_F(RemovableVolumesChannelsTest, StickIsListedConnectedUnpluggedAndFoundAgain) {
  const fs::path stick = drives_.root() / "STICK";
  jsonobj::Value listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Ask("storage.removableVolumes");
    return listed.Find("data") && !listed.Find("data")->items().empty();
  })) << jsonobj::ToJSON(listed);
  const jsonobj::Value& drive = listed.Find("data")->items().at(0);
  EXPECT_EQ(drive.Find("mountPath")->string_value(), stick.string());
  EXPECT_EQ(drive.Find("label")->string_value(), "STICK");
  EXPECT_EQ(drive.Find("volumeId")->string_value(), "1234-ABCD");
  EXPECT_EQ(drive.Find("kind")->string_value(), "usb");
  EXPECT_FALSE(drive.Find("totalBytes")->is_null());
  EXPECT_TRUE(drive.Find("attachedLocationId")->is_null());

  // A folder on it is connected with the drive's columns, online.
  const jsonobj::Value connected = Ask(
      "storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString((stick / "Photos").string()) +
                             "}]");
  ASSERT_EQ(Answer(connected), "ok with data");
  const std::string id = connected.Find("data")->Find("location")->Find("id")->string_value();
  EXPECT_EQ(Query("SELECT volume_uuid || ' ' || volume_mount_path || ' ' || volume_kind || ' ' || volume_online "
                  "FROM storage_locations WHERE id = ?",
                  {id}),
            "1234-ABCD " + stick.string() + " usb 1");
  const jsonobj::Value attached = Ask("storage.removableVolumes");
  EXPECT_EQ(attached.Find("data")->items().at(0).Find("attachedLocationId")->string_value(), id);

  // A folder on no drive has nothing to eject.
  const jsonobj::Value plain =
      Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString(dir_.path().string()) + "}]");
  ASSERT_EQ(Answer(plain), "ok with data");
  EXPECT_EQ(Answer(Ask("storage.eject", "[" + jsonobj::QuoteString(
                                                 plain.Find("data")->Find("location")->Find("id")->string_value()) +
                                            "]")),
            "400 This location isn't on a removable drive, so there's nothing to eject.");
  EXPECT_EQ(Answer(Ask("storage.eject", "[\"nope\"]")), "404 Storage location nope not found");

  // Unplugged once its first scan is over: offline with the "disconnected"
  // row; ejecting it now is done at once.
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT count(*) FROM indexing_jobs WHERE status NOT IN ('pending', 'processing')") == "2";
  }));
  drives_.Unmount(stick);
  fs::rename(stick, dir_.path() / "away");
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT count(*) FROM system_logs WHERE message = 'STICK disconnected - its files stay in your "
                 "index'") == "1";
  }));
  EXPECT_EQ(Query("SELECT volume_online FROM storage_locations WHERE id = ?", {id}), "0");
  EXPECT_EQ(Answer(Ask("storage.removableVolumes")), "ok with data");
  EXPECT_EQ(jsonobj::ToJSON(*Ask("storage.removableVolumes").Find("data")), "[]");
  const jsonobj::Value offline_eject = Ask("storage.eject", "[" + jsonobj::QuoteString(id) + "]");
  EXPECT_EQ(Answer(offline_eject), "ok");

  // Back under another mount path: the root follows it.
  const fs::path moved = drives_.root() / "STICK 1";
  fs::rename(dir_.path() / "away", moved);
  drives_.Mount("8:17", "/dev/sdb1", moved, false);
  // The monitor moves the root, then queues the catch-up scan, then writes
  // the "connected" row: waiting for that row sees all three.
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT count(*) FROM system_logs WHERE message = 'STICK connected - catching up on changes'") == "1";
  }));
  EXPECT_EQ(Query("SELECT provider_account_id FROM storage_locations WHERE id = ?", {id}), (moved / "Photos").string());
  EXPECT_EQ(Query("SELECT volume_online FROM storage_locations WHERE id = ?", {id}), "1");
  // A drive being scanned is not ejected: the catch-up scan ends first.
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT (SELECT count(*) FROM queued_tasks) + (SELECT count(*) FROM indexing_jobs WHERE status IN "
                 "('pending', 'processing'))") == "0";
  }));

  // The stand-in drive is no real mount, so the system refuses to unmount
  // it; the answer names the drive.
  const std::string refused = Answer(Ask("storage.eject", "[" + jsonobj::QuoteString(id) + "]"));
  EXPECT_TRUE(refused.starts_with("409 Couldn't eject STICK 1: ")) << refused;
  EXPECT_EQ(Query("SELECT volume_online FROM storage_locations WHERE id = ?", {id}), "1");
}


// Runs a system tool; its standard output, trimmed, or nothing on failure.
std::optional<std::string> Tool(std::vector<std::string> argv) {
  helpers::RunOptions o;
  o.spawn.program = argv.front();
  o.spawn.args.assign(argv.begin() + 1, argv.end());
  o.spawn.env = helpers::CurrentEnvironment();
  auto run = helpers::RunProgram(base::Context::Background().WithTimeout(std::chrono::seconds(60)), std::move(o));
  if (!run || !run->status.Success()) return std::nullopt;
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A real drive: an ext4 image labelled "My Stick", loop-mounted under a
// temporary removable root with disk images counted, behind a backend with
// this build's search server, so that the drive's files are searchable.
// Needs root and loop devices; skipped otherwise.
class LoopDriveTest : public e2e::LocalServersTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    image_ = dir_.path() / "stick.img";
    if (!Tool({"truncate", "-s", "16M", image_.string()}) ||
        !Tool({"mkfs.ext4", "-q", "-L", "My Stick", image_.string()})) {
      GTEST_SKIP() << "mkfs.ext4 is not available";
    }
    first_ = root_ / "My Stick";
    fs::create_directories(first_);
    if (!Tool({"mount", "-o", "loop", image_.string(), first_.string()})) GTEST_SKIP() << "loop mounts are not possible";
    mounted_ = first_;
    uuid_ = Tool({"blkid", "-s", "UUID", "-o", "value", image_.string()}).value_or("");
    for (int i = 0; i < 3; ++i) {
      fs::create_directories(first_ / "Photos" / "sub");
      std::ofstream(first_ / "Photos" / ("f" + std::to_string(i) + ".txt")) << "stick file " << i << " marzipan";
    }
    StartBackend(false, {"NUVRA_REMOVABLE_ROOTS=" + root_.string(), "TOVK_TREAT_DISK_IMAGES_AS_REMOVABLE=1",
                         std::string("ENCRYPTION_KEY=") + testing::kTestEncryptionKey});
  }
  void TearDown() override {
    LocalServersTest::TearDown();
    if (!mounted_.empty()) (void)Tool({"umount", mounted_.string()});
  }

  // The ids of the files a search finds, in id order; empty while the search
  // server cannot answer.
  std::string Found(std::string_view word) {
    const jsonobj::Value reply = Request("search.query", "[" + jsonobj::QuoteString(word) + "]");
    const jsonobj::Value* data = reply.Find("data");
    if (!data || !data->Find("hits")) return "";
    std::vector<std::string> ids;
    for (const jsonobj::Value& hit : data->Find("hits")->items()) ids.push_back(hit.Find("id")->string_value());
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::string& i : ids) out += (out.empty() ? "" : ",") + i;
    return out;
  }
  std::string Query(const std::string& sql, const db::Params& args = {}) {
    return FirstColumn(db_, backend_->db_path(), sql, args);
  }
  void Exec(const std::string& sql, const db::Params& args) {
    (void)Query("SELECT 1");
    auto r = db_.Exec(base::Context::Background(), sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  std::string Eject(const std::string& id) {
    return AnswerOf(Request("storage.eject", "[" + jsonobj::QuoteString(id) + "]"));
  }

  fs::path root_ = dir_.path() / "media";
  fs::path image_, first_, mounted_;
  std::string uuid_;
  db::DB db_;
};

TEST_F(LoopDriveTest, RealDriveComesGoesAndIsEjected) {
  ASSERT_FALSE(uuid_.empty());
  jsonobj::Value listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Ask("storage.removableVolumes");
    return listed.Find("data") && !listed.Find("data")->items().empty();
  }));
  const jsonobj::Value& drive = listed.Find("data")->items().at(0);
  EXPECT_EQ(drive.Find("mountPath")->string_value(), first_.string());
  EXPECT_EQ(drive.Find("label")->string_value(), "My Stick");
  EXPECT_EQ(drive.Find("volumeId")->string_value(), uuid_);
  EXPECT_EQ(drive.Find("kind")->string_value(), "external");
  EXPECT_GT(drive.Find("totalBytes")->number(), 8e6);
  EXPECT_GT(drive.Find("freeBytes")->number(), 0);

  // Connected: the drive's columns, online; the worker catalogues it.
  const jsonobj::Value connected = Ask(
      "storage.connect", "[{\"provider\":\"local\",\"rootPath\":" +
                             jsonobj::QuoteString((first_ / "Photos").string()) + "}]");
  ASSERT_TRUE(connected.Find("data")) << jsonobj::ToJSON(connected);
  const std::string id = connected.Find("data")->Find("location")->Find("id")->string_value();
  EXPECT_EQ(Query("SELECT volume_uuid || ' ' || volume_kind || ' ' || volume_online FROM storage_locations "
                  "WHERE id = ?", {id}),
            uuid_ + " external 1");
  ASSERT_TRUE(Eventually([&] { return Query("SELECT count(*) FROM indexed_files") == "3"; }));
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT count(*) FROM indexing_jobs WHERE status IN ('pending', 'processing')") == "0";
  }));
  const std::string indexed_at = Query("SELECT group_concat(indexed_at || content_hash) FROM indexed_files");
  const std::string jobs = Query("SELECT count(*) FROM indexing_jobs");
  // Search finds the three files.
  const std::string file_ids = Query("SELECT group_concat(id) FROM (SELECT id FROM indexed_files ORDER BY id)");
  ASSERT_TRUE(Eventually([&] { return Found("marzipan") == file_ids; })) << Found("marzipan") << " vs " << file_ids;

  // Unmounted: the "disconnected" row; a reindex ends without a job; the
  // files stay catalogued.
  ASSERT_TRUE(Tool({"umount", first_.string()}));
  mounted_.clear();
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT count(*) FROM system_logs WHERE message = 'My Stick disconnected - its files stay in your "
                 "index'") == "1";
  }));
  EXPECT_EQ(Query("SELECT volume_online FROM storage_locations WHERE id = ?", {id}), "0");
  (void)Ask("storage.reindex", "[" + jsonobj::QuoteString(id) + "]");
  ASSERT_TRUE(Eventually([&] { return Query("SELECT count(*) FROM queued_tasks") == "0"; }));
  EXPECT_EQ(Query("SELECT count(*) FROM indexing_jobs"), jobs);
  EXPECT_EQ(Query("SELECT count(*) FROM indexed_files"), "3");
  EXPECT_EQ(Found("marzipan"), file_ids);  // still found while the drive is away
  EXPECT_EQ(Eject(id), "ok");  // offline: at once

  // Mounted again elsewhere: root and paths rewritten, one full scan that
  // reads no unchanged file, the "connected" row.
  const fs::path second = root_ / "other" / "My Stick";
  fs::create_directories(second);
  ASSERT_TRUE(Tool({"mount", "-o", "loop", image_.string(), second.string()}));
  mounted_ = second;
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT provider_account_id FROM storage_locations WHERE id = ?", {id}) ==
           (second / "Photos").string();
  }));
  EXPECT_EQ(Query("SELECT count(*) FROM indexed_files WHERE storage_file_id LIKE ?", {(second / "Photos").string() + "/%"}),
            "3");
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT count(*) FROM system_logs WHERE message = 'My Stick connected - catching up on changes'") ==
           "1";
  }));
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT count(*) FROM indexing_jobs WHERE status NOT IN ('pending', 'processing')") ==
           std::to_string(std::stoi(jobs) + 1);
  })) << Query("SELECT group_concat(job_type || ' ' || status, '; ') FROM indexing_jobs") << " | "
      << Query("SELECT group_concat(payload || ' ' || coalesce(started_at, '-'), '; ') FROM queued_tasks");
  EXPECT_EQ(Query("SELECT group_concat(indexed_at || content_hash) FROM indexed_files"), indexed_at);
  // The same files are found, now under the new path.
  EXPECT_EQ(Found("marzipan"), file_ids);
  EXPECT_EQ(Query("SELECT group_concat(storage_file_id, '|') FROM (SELECT storage_file_id FROM indexed_files "
                  "ORDER BY storage_file_id)"),
            fmt::format("{0}/f0.txt|{0}/f1.txt|{0}/f2.txt", (second / "Photos").string()));

  // Busy: a program working inside the drive is named.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir((second / "Photos").c_str()) == 0) execlp("sleep", "sleep", "60", nullptr);
    _exit(1);
  }
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "sleep";
  }));
  EXPECT_EQ(Eject(id), "409 Couldn't eject My Stick: it's in use by sleep - close it and try again");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // While a job runs: refused.
  Exec("INSERT INTO indexing_jobs(id, storage_location_id, job_type, status) VALUES ('busy', ?, 'full', 'processing')",
       {id});
  EXPECT_EQ(Eject(id), "409 This drive is being scanned right now - wait for it to finish, then eject.");
  Exec("UPDATE indexing_jobs SET status = 'completed' WHERE id = 'busy'", {});

  // Idle: unmounted, offline, the "ejected" row.
  EXPECT_EQ(Eject(id), "ok");
  mounted_.clear();
  EXPECT_EQ(Query("SELECT volume_online FROM storage_locations WHERE id = ?", {id}), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM system_logs WHERE message = 'My Stick ejected - safe to remove. Its files "
                  "stay in your index'"),
            "1");
  EXPECT_EQ(Tool({"findmnt", "-n", second.string()}), std::nullopt);

  const jsonobj::Value plain =
      Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + jsonobj::QuoteString(dir_.path().string()) + "}]");
  EXPECT_EQ(Eject(plain.Find("data")->Find("location")->Find("id")->string_value()),
            "400 This location isn't on a removable drive, so there's nothing to eject.");
}

}  // namespace
}  // namespace nuvra::core
