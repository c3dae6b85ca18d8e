// The removable-drive monitor over a stand-in mount table and sysfs tree: a
// USB stick whose location is adopted, goes offline when unplugged (its files
// stay catalogued and no scan removes them), comes back under another mount
// path with its paths rewritten and none of its files read again, and is
// ejected with the answers the front end shows.
#include "core/storage/removable_volumes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/indexing/job/job_fixture.h"
#include "core/storage/storage_service.h"
#include "storage/fake_drives.h"

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using indexing::job_testing::JobTest;
using nuvra::testing::FakeDrives;
using testing::Exec;
using testing::QueryInt;
using testing::QueryText;

constexpr const char* kStickID = "1234-ABCD";

class RemovableVolumesTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    drives_.Apply();
    drives_.AddDevice({"sdb1", "8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/block/sdb", true,
                       true, kStickID, "STICK"});
    mount_ = drives_.root() / "STICK";
    drives_.Mount("8:17", "/dev/sdb1", mount_);
    StorageSeams& seams = app_->storage->seams();
    seams.watch = [this](const base::Context&, const db::StorageLocation& l) {
      watched_.push_back("watch " + l.id + " " + l.provider_account_id);
    };
    seams.unwatch = [this](const std::string& id, std::chrono::milliseconds) { watched_.push_back("unwatch " + id); };
    app_->volumes->seams().eject_volume = [this](const std::string& mount_path) -> Status {
      ejected_.push_back(mount_path);
      if (!eject_error_.empty()) return Fail(Error(eject_error_));
      drives_.Unmount(mount_path);
      return {};
    };
  }

  // Points the location at a folder on the stick, with two files in it.
  void PutLocationOnStick(const fs::path& root) {
    fs::create_directories(root);
    std::ofstream(root / "a.txt") << "alpha";
    std::ofstream(root / "b.txt") << "bravo";
    Exec(*app_, "UPDATE storage_locations SET provider_account_id = ? WHERE id = 'loc'", {root.string()});
  }

  // Unplugs the stick: its files go with it; keep_mount_point leaves an
  // empty folder where it was mounted.
  void Unplug(bool keep_mount_point) {
    drives_.Unmount(mount_);
    fs::rename(mount_, stash_);
    if (keep_mount_point) fs::create_directories(mount_);
  }
  void PlugIn(const fs::path& at) {
    if (fs::exists(at)) fs::remove(at);
    fs::rename(stash_, at);
    drives_.Mount("8:17", "/dev/sdb1", at, false);
  }

  std::string Column(const std::string& column) {
    return QueryText(*app_, "SELECT " + column + " FROM storage_locations WHERE id = 'loc'");
  }
  std::string Logs() {
    std::string out;
    auto rows = app_->db.Query(app_->ctx, "SELECT message FROM system_logs ORDER BY rowid");
    for (const auto& row : *rows) out += row[0].bytes() + "\n";
    return out;
  }
  int64_t QueuedFullScans() {
    return QueryInt(*app_,
                    "SELECT count(*) FROM queued_tasks WHERE json_extract(payload, '$.locationId') = 'loc' "
                    "AND json_extract(payload, '$.mode') = 'full'");
  }
  std::string EjectAnswer(const std::string& user, const std::string& id) {
    Status st = app_->volumes->Eject(app_->ctx, user, id);
    if (st) return "ok";
    const auto* http = st.error().http();
    return (http ? std::to_string(http->status) + " " : std::string()) + st.error().message();
  }

  FakeDrives drives_{app_.dir() / "system"};
  fs::path mount_;
  fs::path stash_ = app_.dir() / "unplugged";
  std::vector<std::string> watched_;
  std::vector<std::string> ejected_;
  std::string eject_error_;
};

TEST_F(RemovableVolumesTest, StickComesBackUnderANewPathWithoutItsFilesBeingReadAgain) {
  const fs::path root = mount_ / "Photos";
  PutLocationOnStick(root);
  ASSERT_TRUE(Run().has_value());
  ASSERT_EQ(Files(), 2);
  ASSERT_EQ(provider_.reads.load(), 2);
  const std::string hashes = QueryText(*app_, "SELECT group_concat(content_hash) FROM indexed_files ORDER BY filename");

  // The first scan adopts the location, without a catch-up scan.
  app_->volumes->Tick();
  EXPECT_EQ(Column("volume_uuid"), kStickID);
  EXPECT_EQ(Column("volume_mount_path"), mount_.string());
  EXPECT_EQ(Column("volume_kind"), "usb");
  EXPECT_EQ(Column("volume_online"), "1");
  EXPECT_EQ(QueuedFullScans(), 0);
  // A scan that finds it where it was changes nothing.
  app_->volumes->Tick();
  EXPECT_TRUE(watched_.empty());

  // Unplugged: its mount point goes with it, so the first missed scan
  // takes it offline.
  Unplug(false);
  app_->volumes->Tick();
  EXPECT_EQ(Column("volume_online"), "0");
  EXPECT_EQ(Logs(), "STICK disconnected - its files stay in your index\n");
  EXPECT_EQ(watched_, std::vector<std::string>{"unwatch loc"});
  // A job while it is away ends without a job and keeps every file.
  auto skipped = Run();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->JobID.empty());
  EXPECT_EQ(Files(), 2);
  EXPECT_TRUE(removed_.empty());

  // Back under "STICK 1": root and file paths rewritten, a catch-up scan.
  const fs::path moved = drives_.root() / "STICK 1";
  PlugIn(moved);
  watched_.clear();
  app_->volumes->Tick();
  const std::string new_root = (moved / "Photos").string();
  EXPECT_EQ(Column("provider_account_id"), new_root);
  EXPECT_EQ(Column("volume_mount_path"), moved.string());
  EXPECT_EQ(Column("volume_online"), "1");
  EXPECT_EQ(QueryInt(*app_, "SELECT count(*) FROM indexed_files WHERE storage_file_id LIKE ?", {new_root + "/%"}), 2);
  EXPECT_EQ(QueuedFullScans(), 1);
  EXPECT_EQ(watched_, (std::vector<std::string>{"unwatch loc", "watch loc " + new_root}));
  EXPECT_NE(Logs().find("STICK connected - catching up on changes\n"), std::string::npos) << Logs();

  // The catch-up scan reads no unchanged file.
  auto caught_up = Run();
  ASSERT_TRUE(caught_up.has_value());
  EXPECT_EQ(provider_.reads.load(), 2);
  EXPECT_EQ(Files(), 2);
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(QueryText(*app_, "SELECT group_concat(content_hash) FROM indexed_files ORDER BY filename"), hashes);
}

TEST_F(RemovableVolumesTest, KeptMountPointGoesOfflineAtTheSecondMissAndIsNeverScannedEmpty) {
  // The location's root is the mount point itself.
  PutLocationOnStick(mount_);
  ASSERT_TRUE(Run().has_value());
  ASSERT_EQ(Files(), 2);
  app_->volumes->Tick();
  ASSERT_EQ(Column("volume_online"), "1");

  Unplug(true);
  app_->volumes->Tick();
  EXPECT_EQ(Column("volume_online"), "1");
  // A scan now finds an empty folder where the drive was: it must not take
  // the empty folder for the drive, and marks the location offline itself.
  auto skipped = Run();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->JobID.empty());
  EXPECT_EQ(Files(), 2);
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(Column("volume_online"), "0");
  app_->volumes->Tick();
  EXPECT_EQ(Logs(), "");  // already offline: nothing more to say

  // Whereas with the monitor alone it is the second missed scan.
  Exec(*app_, "UPDATE storage_locations SET volume_online = 1 WHERE id = 'loc'");
  app_->volumes->Tick();
  EXPECT_EQ(Column("volume_online"), "1");
  app_->volumes->Tick();
  EXPECT_EQ(Column("volume_online"), "0");
  EXPECT_EQ(Logs(), "STICK disconnected - its files stay in your index\n");

  // Back at the same path: online, a catch-up scan, nothing rewritten.
  fs::remove(mount_);
  PlugIn(mount_);
  app_->volumes->Tick();
  EXPECT_EQ(Column("volume_online"), "1");
  EXPECT_EQ(Column("provider_account_id"), mount_.string());
  EXPECT_EQ(QueuedFullScans(), 1);
}

TEST_F(RemovableVolumesTest, ListsDrivesWithTheUsersLocationOnEach) {
  auto before = app_->volumes->List(app_->ctx, "u1");
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->empty());

  PutLocationOnStick(mount_ / "Photos");
  app_->volumes->Tick();
  auto listed = app_->volumes->List(app_->ctx, "u1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const jsonobj::Object o = ToJSON(listed->front());
  EXPECT_EQ(o.Get("attachedLocationId")->string_value(), "loc");
  EXPECT_EQ(o.Get("volumeId")->string_value(), kStickID);
  EXPECT_EQ(o.Get("label")->string_value(), "STICK");
  auto other = app_->volumes->List(app_->ctx, "u2");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_FALSE(other->front().attached_location_id.has_value());

  auto found = app_->volumes->VolumeFor((mount_ / "Photos" / "x").string());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID(), kStickID);
  EXPECT_FALSE(app_->volumes->VolumeFor(app_.dir().string()).has_value());
}

TEST_F(RemovableVolumesTest, EjectAnswersAsTheFrontEndShowsThem) {
  Exec(*app_, "INSERT INTO storage_locations(id, user_id, provider, provider_account_id) VALUES "
              "('plain', 'u1', 'local', ?)",
       {app_.dir().string()});
  EXPECT_EQ(EjectAnswer("u1", "nope"), "404 Storage location nope not found");
  EXPECT_EQ(EjectAnswer("u2", "loc"), "404 Storage location loc not found");
  EXPECT_EQ(EjectAnswer("u1", "plain"), "400 This location isn't on a removable drive, so there's nothing to eject.");

  PutLocationOnStick(mount_ / "Photos");
  app_->volumes->Tick();
  Exec(*app_, "INSERT INTO indexing_jobs(id, storage_location_id, job_type, status) VALUES ('j', 'loc', 'full', "
              "'processing')");
  EXPECT_EQ(EjectAnswer("u1", "loc"), "409 This drive is being scanned right now - wait for it to finish, then eject.");
  EXPECT_TRUE(ejected_.empty());
  Exec(*app_, "UPDATE indexing_jobs SET status = 'completed'");

  eject_error_ = "it's in use by sleep - close it and try again";
  EXPECT_EQ(EjectAnswer("u1", "loc"), "409 Couldn't eject STICK: it's in use by sleep - close it and try again");
  EXPECT_EQ(watched_, (std::vector<std::string>{"unwatch loc", "watch loc " + (mount_ / "Photos").string()}));
  EXPECT_EQ(Column("volume_online"), "1");

  eject_error_.clear();
  EXPECT_EQ(EjectAnswer("u1", "loc"), "ok");
  EXPECT_EQ(ejected_, (std::vector<std::string>{mount_.string(), mount_.string()}));
  EXPECT_EQ(Column("volume_online"), "0");
  EXPECT_EQ(Logs(), "STICK ejected - safe to remove. Its files stay in your index\n");
  EXPECT_TRUE(app_->volumes->List(app_->ctx, "u1")->empty());
  // Already offline: done at once.
  EXPECT_EQ(EjectAnswer("u1", "loc"), "ok");
  EXPECT_EQ(ejected_.size(), 2u);
}

}  // namespace
}  // namespace nuvra::core
