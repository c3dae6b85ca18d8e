// Live change watching over the line protocol: the built backend with its
// worker and this build's search server, a connected local folder changed
// on disk (a word added, a tree copied in, a file deleted, a folder
// renamed), also through a root reached by a link; a folder too large to
// watch; and the watch of a folder on a stand-in removable drive across a
// refused and a successful eject. The quiet period is short so that the
// changes become one incremental job quickly; every wait is a bounded poll.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "e2e/e2e_support.h"
#include "jsonobj/writer.h"
#include "storage/fake_drives.h"

namespace nuvra::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto kBound = std::chrono::seconds(90);

void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string Quote(std::string_view s) { return jsonobj::QuoteString(s); }

class LiveWatchTest : public LocalServersTest {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"INDEXING_IDLE_MS=400", "INDEXING_MAX_WAIT_MS=20000"});
    StartBackend(false, extra);
  }

  std::string Connect(const fs::path& root) {
    const jsonobj::Value r = Ask("storage.connect", "[{\"provider\":\"local\",\"rootPath\":" + Quote(root.string()) + "}]");
    const jsonobj::Value* data = r.Find("data");
    return data && data->Find("location") ? data->Find("location")->Find("id")->string_value() : std::string();
  }
  std::string Rows(const std::string& sql) { return QueryRows(backend_->db_path(), sql); }
  // The location's jobs of a type that completed.
  int CompletedJobs(const std::string& id, const std::string& type) {
    const std::string n = Rows(fmt::format(
        "SELECT count(*) FROM indexing_jobs WHERE storage_location_id = '{}' AND job_type = '{}' AND status = "
        "'completed'",
        id, type));
    return n.empty() ? 0 : std::stoi(n);
  }
  bool Idle(const std::string& id) {
    return Rows(fmt::format("SELECT count(*) FROM indexing_jobs WHERE storage_location_id = '{}' AND status IN "
                            "('pending', 'processing')",
                            id)) == "0\n" &&
           Rows("SELECT count(*) FROM queued_tasks") == "0\n";
  }
  std::set<std::string> Catalogued(const std::string& id) {
    std::set<std::string> out;
    std::string rows =
        Rows(fmt::format("SELECT storage_file_id FROM indexed_files WHERE storage_location_id = '{}'", id));
    for (size_t at = 0; at < rows.size();) {
      const size_t nl = rows.find('\n', at);
      out.insert(rows.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // File names of the hits of a query.
  std::set<std::string> Hits(const std::string& q) {
    const std::string line = backend_->Ask(fmt::format("s{}", ++next_id_), "search.query", "[" + Quote(q) + "]",
                                           testing::Backend::Token());
    std::set<std::string> out;
    auto v = jsonobj::ParseValue(line);
    const jsonobj::Value* data = v ? v->Find("data") : nullptr;
    const jsonobj::Value* hits = data ? data->Find("hits") : nullptr;
    if (hits == nullptr) return out;
    for (const jsonobj::Value& h : hits->items()) {
      if (const jsonobj::Value* f = h.Find("filename")) out.insert(f->string_value());
    }
    return out;
  }

  // Connects the folder, lets its first scan finish, changes it and checks
  // what the incremental job made of the changes.
  void ChangesReachTheIndex(const fs::path& real, const fs::path& connected) {
    WriteFile(real / "notes.txt", "alpha beta gamma\n");
    WriteFile(real / "gone.txt", "to be deleted\n");
    WriteFile(real / "old/inner.txt", "inside the folder that is renamed\n");
    const std::string id = Connect(connected);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(PollUntil([&] { return CompletedJobs(id, "full_index") == 1 && Idle(id); }, kBound));
    ASSERT_TRUE(backend_->process().WaitForStderr("Watch established with ID: tovk-local-"));
    const fs::path c = connected;
    ASSERT_EQ(Catalogued(id), (std::set<std::string>{(c / "gone.txt").string(), (c / "notes.txt").string(),
                                                     (c / "old/inner.txt").string()}));

    testutil::TempDir src_dir;
    const fs::path src = src_dir.path() / "tree";
    for (const char* f : {"a.txt", "sub/b.txt", ".hidden.txt", ".git/config", "node_modules/m/index.js"}) {
      WriteFile(src / f, std::string("copied ") + f + "\n");
    }
    fs::create_symlink("a.txt", src / "link.txt");
    std::ofstream(real / "notes.txt", std::ios::app) << "zephyrine\n";
    ASSERT_EQ(std::system(("cp -r '" + src.string() + "' '" + real.string() + "/'").c_str()), 0);
    fs::remove(real / "gone.txt");
    fs::rename(real / "old", real / "renamed");

    const std::set<std::string> want = {(c / "notes.txt").string(), (c / "renamed/inner.txt").string(),
                                        (c / "tree/a.txt").string(), (c / "tree/sub/b.txt").string()};
    const bool caught_up = PollUntil(
        [&] { return CompletedJobs(id, "incremental") >= 1 && Idle(id) && Catalogued(id) == want; }, kBound);
    EXPECT_TRUE(caught_up) << "catalogued:\n" << Rows("SELECT storage_file_id FROM indexed_files") << "jobs:\n"
                           << Rows("SELECT job_type, status, total_files FROM indexing_jobs");
    EXPECT_EQ(CompletedJobs(id, "full_index"), 1);  // no rescan stood in for the watch
    EXPECT_TRUE(PollUntil([&] { return Hits("zephyrine") == std::set<std::string>{"notes.txt"}; }, kBound));
  }
};

TEST_F(LiveWatchTest, ChangesInAConnectedFolderReachTheIndex) {
  Start();
  const fs::path root = dir_.path() / "docs";
  fs::create_directories(root);
  ChangesReachTheIndex(root, root);
}

TEST_F(LiveWatchTest, ChangesUnderARootReachedThroughALinkReachTheIndex) {
  Start();
  const fs::path real = dir_.path() / "real-docs";
  fs::create_directories(real);
  const fs::path link = dir_.path() / "docs-link";
  fs::create_directory_symlink(real, link);
  ChangesReachTheIndex(real, link);
}

TEST_F(LiveWatchTest, AFolderWithTooManySubfoldersIsLeftToTheRescans) {
  Start();
  const fs::path root = dir_.path() / "big";
  for (int i = 0; i <= 1000; ++i) fs::create_directories(root / fmt::format("d{:04}", i));
  const std::string id = Connect(root);
  ASSERT_FALSE(id.empty());
  const std::string want = fmt::format(
      "WARN [ChangeWatcherService] Failed to watch storage location {}: Error: Failed to set up local filesystem "
      "watch: {} has more than 1000 subdirectories - skipping live change detection to avoid exhausting file "
      "handles. Periodic re-indexing still covers it.",
      id, root.string());
  EXPECT_TRUE(backend_->process().WaitForStderr(want));
  EXPECT_EQ(Rows(fmt::format("SELECT status FROM storage_locations WHERE id = '{}'", id)), "active\n");
}

TEST_F(LiveWatchTest, EjectStopsTheWatchAndARefusedEjectKeepsIt) {
  testutil::TempDir drive_dir;
  nuvra::testing::FakeDrives drives(drive_dir.path());
  drives.AddDevice({"sdb1", "8:17", "devices/pci0000:00/usb1/1-2/host6/block/sdb", true, true, "1234-ABCD", "STICK"});
  const fs::path stick = drives.root() / "STICK";
  drives.Mount("8:17", "/dev/sdb1", stick);
  // As root the stick is a file system of its own (in memory), so an eject
  // can succeed; otherwise only the refusal is shown.
  const bool real = geteuid() == 0 && mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=4m") == 0;
  struct Unmount {
    fs::path at;
    bool on;
    ~Unmount() {
      if (on) umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{stick, real};
  WriteFile(stick / "Photos/first.txt", "first\n");
  Start(drives.Env());
  ASSERT_TRUE(PollUntil([&] { return !Ask("storage.removableVolumes").Find("data")->items().empty(); }, kBound));
  const std::string id = Connect(stick / "Photos");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(PollUntil([&] { return CompletedJobs(id, "full_index") == 1 && Idle(id); }, kBound));
  ASSERT_TRUE(backend_->process().WaitForStderr("Watch established with ID: tovk-local-"));

  // A program working inside the drive keeps it busy (the stand-in drive is
  // no mount at all): the eject is refused and the watch is back, so a new
  // file is still caught.
  testutil::Subprocess holder({{"/bin/sh", "-c", "cd '" + stick.string() + "' && exec sleep 600"}, {}, {}});
  ASSERT_TRUE(PollUntil([&] { return fs::exists("/proc/" + std::to_string(holder.pid()) + "/cwd") &&
                                     fs::read_symlink("/proc/" + std::to_string(holder.pid()) + "/cwd") == stick; },
                        kBound));
  const std::string refused = backend_->Ask("e1", "storage.eject", "[" + Quote(id) + "]", testing::Backend::Token());
  EXPECT_NE(refused.find("Couldn't eject STICK"), std::string::npos) << refused;
  ASSERT_TRUE(backend_->process().WaitForStderr("Stopping watch: tovk-local-"));
  WriteFile(stick / "Photos/second.txt", "second\n");
  EXPECT_TRUE(PollUntil([&] { return Catalogued(id).contains((stick / "Photos/second.txt").string()); }, kBound))
      << Rows("SELECT job_type, status FROM indexing_jobs");
  holder.Signal(SIGKILL);
  holder.Wait();

  if (!real) GTEST_SKIP() << "a successful eject needs a mount of its own (root)";
  ASSERT_TRUE(PollUntil([&] { return Idle(id); }, kBound));
  // The backend's standard error reaches this process through a reader
  // thread of its own, after the reply may have: wait for the eject's own
  // "Stopping watch" line before reading what follows it.
  auto stops = [&] {
    const std::string log = backend_->process().Stderr();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Stopping watch: tovk-local-", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t stops_before = stops();
  const std::string ok = backend_->Ask("e2", "storage.eject", "[" + Quote(id) + "]", testing::Backend::Token());
  ASSERT_NE(ok.find("\"ok\":true"), std::string::npos) << ok;
  unmount.on = false;
  ASSERT_TRUE(PollUntil([&] { return stops() == stops_before + 1; }, kBound)) << backend_->process().Stderr();
  const std::string log = backend_->process().Stderr();
  const size_t last_stop = log.rfind("Stopping watch: tovk-local-");
  ASSERT_NE(last_stop, std::string::npos);
  EXPECT_EQ(log.find("Watch established with ID", last_stop), std::string::npos) << log.substr(last_stop);
  EXPECT_EQ(Rows(fmt::format("SELECT volume_online FROM storage_locations WHERE id = '{}'", id)), "0\n");
}

}  // namespace
}  // namespace nuvra::e2e
